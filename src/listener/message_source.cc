/*
 * Chooses between a recorded log and the J1939 socket, and sends each of the loop's calls to
 * whichever one was opened. open_message_source first sets socket_fd to -1 and log to nullptr, and
 * every later call tells the two apart by whether log is null. A log lives in the single static
 * the_log. receive_from sets log_ended when it sees LOG_END, and report_source_end passes that
 * flag on, so the notice of a missing interface comes only after a whole log was read.
 */
#include "listener/message_source.h"

#include <cstdio>
#include <unistd.h>

namespace
{

// A log's state and buffer are large; there is only ever one.
log_source the_log;

} // namespace

bool open_message_source(message_source *source, const listener_settings &settings)
{
    source->socket_fd = -1;
    source->log = nullptr;
    source->timestamps = settings.timestamps;
    source->log_ended = false;

    if (settings.log_path != nullptr) {
        if (!open_log_source(&the_log, settings.log_path, settings.interface_name,
                             settings.pgn_filter))
            return false;
        // Set only once the open succeeded; open_log_source has already closed anything it opened
        // when it fails.
        source->log = &the_log;
        return true;
    }

    source->socket_fd =
        open_bus_endpoint(settings.interface_name, settings.pgn_filter, settings.timestamps);
    return source->socket_fd >= 0;
}

int32_t receive_from(message_source *source, uint8_t (&buffer)[RECEIVE_BUFFER_SIZE], uint32_t *pgn,
                     uint8_t *address, timeval *time)
{
    if (source->log != nullptr) {
        int32_t n = read_log_message(source->log, buffer, pgn, address, time);
        if (n == LOG_END)
            source->log_ended = true;
        return n;
    }
    // Without -t the receive is the plain one, so nothing the kernel is asked changes.
    if (source->timestamps)
        return receive_message_at(source->socket_fd, buffer, pgn, address, time);
    return receive_message(source->socket_fd, buffer, pgn, address);
}

const char *receive_error_prefix(const message_source &source)
{
    if (source.log != nullptr)
        return source.log->path;
    return source.timestamps ? "recvmsg" : "recvfrom";
}

int64_t lost_messages_of(const message_source &source)
{
    // A log has no receive queue and drops nothing, so it gives 0 rather than -1.
    return source.log != nullptr ? 0 : lost_messages(source.socket_fd);
}

bool close_message_source(message_source *source)
{
    if (source->log != nullptr) {
        close_log_source(source->log);
        // close_log_source reports no failure, so closing a log always counts as done.
        return true;
    }
    if (close(source->socket_fd) < 0) {
        std::perror("close");
        return false;
    }
    return true;
}

bool report_source_end(const message_source &source)
{
    return source.log != nullptr && report_log_end(source.log, source.log_ended);
}

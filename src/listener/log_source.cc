#include "listener/log_source.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "output/receive_time.h"
#include "reassembly/j1939_transport.h"

namespace
{

// Results of the steps that may read: something to go on with, the end of the file, or a read
// that failed with errno set.
constexpr int GOT = 1;
constexpr int AT_END = 0;
constexpr int FAILED = -1;

// A line of LOG_LINE_MAX bytes still has room for the CR before its newline.
constexpr std::size_t LINE_WITH_CR_MAX = LOG_LINE_MAX + 1;
// A record's data beyond any SocketCAN frame's is passed over rather than read.
constexpr std::size_t PCAP_RECORD_MAX = PCAP_RECORD_HEADER_SIZE + PCAP_FD_RECORD;
static_assert(LOG_READ_SIZE > 2 * LINE_WITH_CR_MAX, "a line must fit beside a whole read");

constexpr uint8_t UTF8_BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};

std::size_t buffered(const log_source *log)
{
    return log->end - log->start;
}

// Appends what one read gives; at the end of the file, marks it. The time of each read is
// the time of the lines that it completes and that carry none of their own.
int fill_buffer(log_source *log)
{
    if (log->start > 0) {
        std::size_t kept = buffered(log);
        std::memmove(log->buffer, log->buffer + log->start, kept);
        log->scanned -= log->start;
        log->start = 0;
        log->end = kept;
    }
    ssize_t n = read(log->fd, log->buffer + log->end, sizeof log->buffer - log->end);
    if (n < 0)
        return FAILED;
    if (n == 0) {
        log->end_of_file = true;
        return AT_END;
    }
    log->end += static_cast<std::size_t>(n);
    log->read_time = time_now();
    return GOT;
}

// Reads until at least count bytes are buffered or the file ends.
int fill_to(log_source *log, std::size_t count)
{
    while (buffered(log) < count && !log->end_of_file) {
        if (fill_buffer(log) == FAILED)
            return FAILED;
    }
    return GOT;
}

// Tells the file's format from its first bytes; GOT once it is known (log->refused for a
// capture of another kind), FAILED when a read failed or was interrupted, so that it is
// tried again on the next call.
int decide_format(log_source *log)
{
    if (fill_to(log, PCAP_MAGIC_SIZE) == FAILED)
        return FAILED;
    std::span<const uint8_t> start(log->buffer + log->start, buffered(log));
    switch (classify_log_start(start)) {
    case log_file_kind::other_capture:
        log->refused = true;
        return GOT;
    case log_file_kind::pcap:
        if (fill_to(log, PCAP_FILE_HEADER_SIZE) == FAILED)
            return FAILED;
        if (buffered(log) < PCAP_FILE_HEADER_SIZE ||
            !read_pcap_header(std::span<const uint8_t, PCAP_FILE_HEADER_SIZE>(
                                  log->buffer + log->start, PCAP_FILE_HEADER_SIZE),
                              &log->pcap)) {
            log->refused = true;
            return GOT;
        }
        log->start += PCAP_FILE_HEADER_SIZE;
        log->format = log_format::pcap;
        return GOT;
    case log_file_kind::text:
        break;
    }

    // An editor may have put the byte-order mark in front of a log it saved.
    if (start.size() >= sizeof UTF8_BYTE_ORDER_MARK &&
        std::memcmp(start.data(), UTF8_BYTE_ORDER_MARK, sizeof UTF8_BYTE_ORDER_MARK) == 0)
        log->start += sizeof UTF8_BYTE_ORDER_MARK;
    log->scanned = log->start;
    log->format = log_format::text;
    return GOT;
}

void count_unreadable(log_source *log)
{
    if (log->unreadable_lines == 0)
        log->first_unreadable = log->line_number;
    log->unreadable_lines++;
}

// The next line without its newline and the CR before it. Lines too long are counted here and
// passed over.
int next_line(log_source *log, std::string_view *line)
{
    for (;;) {
        if (log->skipping_line) {
            const void *newline = std::memchr(log->buffer + log->start, '\n', buffered(log));
            if (newline != nullptr) {
                log->start = static_cast<const uint8_t *>(newline) - log->buffer + 1;
                log->scanned = log->start;
                log->skipping_line = false;
                continue;
            }
            log->start = log->scanned = log->end;
        } else {
            const void *newline =
                std::memchr(log->buffer + log->scanned, '\n', log->end - log->scanned);
            std::size_t line_end =
                newline != nullptr ? static_cast<const uint8_t *>(newline) - log->buffer : log->end;
            if (newline != nullptr || (log->end_of_file && buffered(log) > 0)) {
                std::size_t length = line_end - log->start;
                if (length > 0 && log->buffer[line_end - 1] == '\r')
                    length--;
                *line = std::string_view(reinterpret_cast<const char *>(log->buffer) + log->start,
                                         length);
                log->start = log->scanned = newline != nullptr ? line_end + 1 : line_end;
                log->line_number++;
                if (length <= LOG_LINE_MAX)
                    return GOT;
                count_unreadable(log);
                continue;
            }
            log->scanned = log->end;
            if (buffered(log) > LINE_WITH_CR_MAX) {
                log->line_number++;
                count_unreadable(log);
                log->skipping_line = true;
                log->start = log->scanned = log->end;
            }
        }
        if (log->end_of_file)
            return AT_END;
        if (fill_buffer(log) == FAILED)
            return FAILED;
    }
}

// The next line that holds a frame; unreadable ones are counted and passed over.
int next_text_frame(log_source *log, can_frame_record *frame)
{
    for (;;) {
        std::string_view line;
        int got = next_line(log, &line);
        if (got != GOT)
            return got;
        switch (parse_log_line(line, frame)) {
        case log_line_kind::frame:
            return GOT;
        case log_line_kind::unreadable:
            count_unreadable(log);
            break;
        case log_line_kind::blank:
            break;
        }
    }
}

// The next pcap record that holds a frame. Each record counts as a line; one that the file's
// end cuts short is the last unreadable one.
int next_pcap_frame(log_source *log, can_frame_record *frame)
{
    for (;;) {
        if (log->skipping_record > 0) {
            std::size_t passed =
                buffered(log) < log->skipping_record ? buffered(log) : log->skipping_record;
            log->start += passed;
            log->skipping_record -= passed;
            if (log->skipping_record == 0)
                continue;
        } else if (buffered(log) >= PCAP_RECORD_HEADER_SIZE) {
            std::span<const uint8_t, PCAP_RECORD_HEADER_SIZE> header(log->buffer + log->start,
                                                                     PCAP_RECORD_HEADER_SIZE);
            uint64_t size = uint64_t{PCAP_RECORD_HEADER_SIZE} + pcap_record_size(log->pcap, header);
            if (size > PCAP_RECORD_MAX) {
                log->line_number++;
                count_unreadable(log);
                log->start += PCAP_RECORD_HEADER_SIZE;
                log->skipping_record = size - PCAP_RECORD_HEADER_SIZE;
                continue;
            }
            if (buffered(log) >= size) {
                std::span<const uint8_t> record(log->buffer + log->start, size);
                log->start += size;
                log->line_number++;
                if (parse_pcap_record(log->pcap, record, frame))
                    return GOT;
                count_unreadable(log);
                continue;
            }
        }

        if (log->end_of_file) {
            if (buffered(log) > 0) {
                log->line_number++;
                count_unreadable(log);
                log->start = log->end;
            }
            return AT_END;
        }
        if (fill_buffer(log) == FAILED)
            return FAILED;
    }
}

// Notes the interfaces the file holds; true for the named one. A pcap record names none, and
// is always taken.
bool of_named_interface(log_source *log, std::string_view name)
{
    if (name.empty())
        return true;
    log->frames_seen = true;
    if (name == std::string_view(log->interface_name, log->interface_length)) {
        log->named_interface_seen = true;
        return true;
    }
    for (int i = 0; i < log->interface_count; i++) {
        const seen_interface &seen = log->interfaces[i];
        if (name == std::string_view(seen.name, seen.length))
            return false;
    }
    if (log->interface_count == LOG_INTERFACES_MAX) {
        log->more_interfaces = true;
        return false;
    }
    seen_interface &added = log->interfaces[log->interface_count++];
    added.length = static_cast<uint8_t>(name.size());
    std::memcpy(added.name, name.data(), name.size());
    return false;
}

void report_other_capture(const char *path)
{
    std::fprintf(stderr, "n2k-listen: %s: not a SocketCAN pcap file\n", path);
}

} // namespace

bool open_log_source(log_source *log, const char *path, const char *interface_name,
                     int32_t pgn_filter)
{
    log->path = path;
    log->interface_name = interface_name;
    log->interface_length = std::strlen(interface_name);
    log->pgn_filter = pgn_filter;
    log->format = log_format::undecided;
    log->pcap = {};
    log->refused = false;
    log->end_of_file = false;
    log->skipping_line = false;
    log->skipping_record = 0;
    log->read_time = {};
    log->start = log->end = log->scanned = 0;
    log->line_number = 0;
    log->unreadable_lines = 0;
    log->first_unreadable = 0;
    log->frames_seen = false;
    log->named_interface_seen = false;
    log->interface_count = 0;
    log->more_interfaces = false;
    drop_transport_sessions();

    log->owns_fd = std::strcmp(path, "-") != 0;
    if (!log->owns_fd) {
        log->fd = STDIN_FILENO;
    } else {
        log->fd = open(path, O_RDONLY | O_CLOEXEC);
        if (log->fd < 0) {
            std::perror(path);
            return false;
        }
    }

    // Some systems read a directory as bytes; none of them is a log.
    struct stat status;
    if (fstat(log->fd, &status) < 0) {
        std::perror(path);
        close_log_source(log);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        std::perror(path);
        close_log_source(log);
        return false;
    }

    if (decide_format(log) == FAILED) {
        // A stop signal during the first read must not hold the listener up: the format is
        // then decided by the first read_log_message, which the stopped loop never makes.
        if (errno == EINTR)
            return true;
        std::perror(path);
        close_log_source(log);
        return false;
    }
    if (log->refused) {
        report_other_capture(path);
        close_log_source(log);
        return false;
    }
    return true;
}

int32_t read_log_message(log_source *log, uint8_t (&buffer)[RECEIVE_BUFFER_SIZE], uint32_t *pgn,
                         uint8_t *source, timeval *time)
{
    if (log->format == log_format::undecided && decide_format(log) == FAILED)
        return -1;
    if (log->refused)
        return LOG_END;

    for (;;) {
        can_frame_record frame;
        int got = log->format == log_format::pcap ? next_pcap_frame(log, &frame)
                                                  : next_text_frame(log, &frame);
        if (got == FAILED)
            return -1;
        if (got == AT_END)
            return LOG_END;

        // The J1939 layer never sees 11-bit, remote or error frames.
        if (!of_named_interface(log, frame.interface_name) || !frame.extended ||
            frame.kind != can_frame_kind::data)
            continue;
        j1939_message message;
        if (!deliver_frame(frame.id, frame.data, frame.length, &message))
            continue;
        if (log->pgn_filter != 0 && message.pgn != static_cast<uint32_t>(log->pgn_filter))
            continue;

        int32_t length =
            message.length < RECEIVE_BUFFER_SIZE ? message.length : RECEIVE_BUFFER_SIZE;
        std::memcpy(buffer, message.payload, static_cast<std::size_t>(length));
        *pgn = message.pgn;
        *source = message.source;
        *time = frame.has_time ? frame.time : log->read_time;
        return length;
    }
}

bool report_log_end(const log_source *log, bool at_end)
{
    if (log->refused) {
        report_other_capture(log->path);
        return true;
    }

    bool reported = false;
    if (log->unreadable_lines > 0) {
        std::fprintf(stderr,
                     "n2k-listen: %s: %" PRId64 " unreadable line%s, the first is line %" PRId64
                     "\n",
                     log->path, log->unreadable_lines, log->unreadable_lines == 1 ? "" : "s",
                     log->first_unreadable);
        reported = true;
    }
    if (at_end && log->frames_seen && !log->named_interface_seen) {
        std::fprintf(stderr, "n2k-listen: %s: no frames of %s; it holds ", log->path,
                     log->interface_name);
        for (int i = 0; i < log->interface_count; i++) {
            std::fprintf(stderr, "%s%.*s", i == 0 ? "" : ", ", int{log->interfaces[i].length},
                         log->interfaces[i].name);
        }
        std::fprintf(stderr, "%s\n", log->more_interfaces ? ", ..." : "");
        reported = true;
    }
    return reported;
}

void close_log_source(log_source *log)
{
    // Nothing was written to it, so a failing close loses nothing.
    if (log->owns_fd && log->fd >= 0)
        (void)close(log->fd);
    log->fd = -1;
}

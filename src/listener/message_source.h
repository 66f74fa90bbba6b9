// Where the loop's messages come from: the J1939 socket on the bus, or a recorded log whose
// frames are read as the J1939 layer would have delivered them. The loop takes both alike.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "listener/bus_endpoint.h"
#include "listener/command_line.h"
#include "listener/log_source.h"

struct message_source {
    int socket_fd;   // the bus's socket, or -1 while a log is read
    log_source *log; // the log, or nullptr on the bus
    bool timestamps; // each message comes with the time it was received
    bool log_ended;  // the whole log was read
};

// Opens the log that -r names, or else the socket on the interface. False after the
// diagnostic is written and anything opened is closed.
bool open_message_source(message_source *source, const listener_settings &settings);

// What receive_from returns once the whole log is read.
inline constexpr int32_t SOURCE_END = LOG_END;

// One message: its length with its PGN and source address, and with timestamps its time;
// -1 with errno set when the receive failed (EINTR: a signal, try again); SOURCE_END at the
// end of a log.
int32_t receive_from(message_source *source, uint8_t (&buffer)[RECEIVE_BUFFER_SIZE], uint32_t *pgn,
                     uint8_t *address, timeval *time);

// The prefix of the diagnostic for a failed receive: the call's name, or the log's path.
const char *receive_error_prefix(const message_source &source);

// The messages the socket's queue dropped, read once before closing; -1 where none can be told.
int64_t lost_messages_of(const message_source &source);

// Closes the socket or the log; false after perror("close").
bool close_message_source(message_source *source);

// After the closing line, what a log held that was not read; true when anything was written.
bool report_source_end(const message_source &source);

// Messages from a recorded log of CAN frames instead of the socket: a candump log or screen
// capture, or a SocketCAN pcap file, read from a file or standard input. The frames of one
// interface go through the J1939 layer's rules and come out as the messages a listener of the
// whole bus would have received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "listener/bus_endpoint.h"
#include "listener/can_log_format.h"

// Bytes taken per read: a few hundred lines of a log.
inline constexpr std::size_t LOG_READ_SIZE = 64 * 1024;
// A longer line is unreadable; candump's longest, a CAN FD frame on the screen, is under 300.
inline constexpr std::size_t LOG_LINE_MAX = 4096;
// The other interfaces a file may name that the end-of-file report lists; the names past them
// are told by a closing ", ...".
inline constexpr int LOG_INTERFACES_MAX = 16;

inline constexpr int32_t LOG_END = -2;

enum class log_format : uint8_t { undecided, text, pcap };

struct seen_interface {
    uint8_t length;
    char name[INTERFACE_NAME_MAX];
};

// All of a log's state, buffer included, with no memory beyond it: the caller keeps it in
// static storage.
struct log_source {
    int fd;
    bool owns_fd;     // false for standard input, which stays open
    const char *path; // as given, "-" for standard input: the prefix of every diagnostic
    const char *interface_name;
    std::size_t interface_length;
    int32_t pgn_filter;

    log_format format;
    pcap_layout pcap;
    bool refused; // a capture of another kind, found only once reading began
    bool end_of_file;
    bool skipping_line;       // the rest of a line too long to read is passed over
    uint64_t skipping_record; // bytes of a pcap record too large to read, passed over
    timeval read_time;        // of the latest read, the time of lines that carry none

    std::size_t start; // the bytes not yet taken are buffer[start, end)
    std::size_t end;
    std::size_t scanned; // up to here the line at start has no newline

    int64_t line_number; // of the latest line or record, from 1
    int64_t unreadable_lines;
    int64_t first_unreadable;

    bool frames_seen;          // readable frames of any interface
    bool named_interface_seen; // readable frames of the named one
    int interface_count;
    bool more_interfaces;
    seen_interface interfaces[LOG_INTERFACES_MAX];

    uint8_t buffer[LOG_READ_SIZE];
};

// Opens path ("-": standard input, descriptor 0, which is never closed) for the named
// interface with the -p filter (0: every PGN; otherwise only the messages of exactly that
// 32-bit PGN pattern, so -1 matches nothing). The first bytes are read here, so that a file
// that cannot be read or is a capture of another kind is refused at once. Returns false after
// writing the diagnostic to standard error: perror(path), or "not a SocketCAN pcap file".
bool open_log_source(log_source *log, const char *path, const char *interface_name,
                     int32_t pgn_filter);

// The next message: its length (0 to RECEIVE_BUFFER_SIZE) with its PGN, source address and
// time filled in; -1 with errno set (EINTR when a signal interrupted a read, after which a call
// goes on where this one stopped; anything else is a read error to report with perror(path));
// LOG_END at the end of the file. A message's time is its line's own, or else the time the
// line was read; a transport message's is its last frame's.
int32_t read_log_message(log_source *log, uint8_t (&buffer)[RECEIVE_BUFFER_SIZE], uint32_t *pgn,
                         uint8_t *source, timeval *time);

// Once reading has ended, writes what the file held that was not read: its unreadable lines
// and, when it ended at the end of the file, that none of its frames were of the named
// interface. at_end is false when a stop signal ended the reading early. True when anything
// was written.
bool report_log_end(const log_source *log, bool at_end);

void close_log_source(log_source *log);

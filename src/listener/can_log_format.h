// The recorded forms of CAN traffic that the listener reads instead of a socket: candump's log
// lines and screen lines, and the records of a SocketCAN pcap file. Each line or record becomes
// one plain frame record; nothing here reads a file or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/time.h>

inline constexpr int CLASSIC_DATA_MAX = 8;
inline constexpr int CAN_FD_DATA_MAX = 64;
// Linux's IFNAMSIZ less its NUL: no interface can have a longer name.
inline constexpr std::size_t INTERFACE_NAME_MAX = 15;

enum class can_frame_kind : uint8_t { data, remote, error };

struct can_frame_record {
    uint32_t id;   // 11 or 29 bits without the flags; of an error frame, its error classes
    bool extended; // a 29-bit identifier
    bool fd;       // a CAN FD frame, of up to 64 bytes
    can_frame_kind kind;
    uint8_t fd_flags;
    int32_t length; // of a remote frame, the length it asks for; its data are zero
    bool has_time;
    timeval time;
    // Into the line parsed; empty for a pcap record, which names no interface.
    std::string_view interface_name;
    uint8_t data[CAN_FD_DATA_MAX];
};

enum class log_line_kind : uint8_t { frame, blank, unreadable };

// One text line without its newline, in either of candump's forms, each optionally after a
// "(seconds.fraction)" time:
//   (1607120998.528012) can0 09F50374#0102030405060708    the log form, also #R, #R<len>, ##<flags>
//   (1607120998.528012)  can0  09F50374   [8]  01 02 03 04 05 06 07 08    the screen form
// Blank lines are told apart from lines that are none of the forms.
log_line_kind parse_log_line(std::string_view line, can_frame_record *frame);

inline constexpr std::size_t PCAP_MAGIC_SIZE = 4;
inline constexpr std::size_t PCAP_FILE_HEADER_SIZE = 24;
inline constexpr std::size_t PCAP_RECORD_HEADER_SIZE = 16;
// The data of a SocketCAN record: a classic frame's 16 bytes or a CAN FD frame's 72.
inline constexpr std::size_t PCAP_CLASSIC_RECORD = 16;
inline constexpr std::size_t PCAP_FD_RECORD = 72;

enum class log_file_kind : uint8_t { text, pcap, other_capture };

// From the first PCAP_MAGIC_SIZE bytes (fewer only when the file is that short): a pcap file of
// either byte order and time unit, another capture format (pcapng, modified pcap), or text.
log_file_kind classify_log_start(std::span<const uint8_t> start);

// What the pcap file header says about the records that follow.
struct pcap_layout {
    bool big_endian;  // the file's numbers, as the machine that wrote it keeps them
    bool nanoseconds; // the fraction of the record times counts nanoseconds
};

// False unless the header is one of a pcap file of SocketCAN frames (link type 227).
bool read_pcap_header(std::span<const uint8_t, PCAP_FILE_HEADER_SIZE> header, pcap_layout *layout);

// The size of the data that follows a record header, as the header gives it.
uint32_t pcap_record_size(const pcap_layout &layout,
                          std::span<const uint8_t, PCAP_RECORD_HEADER_SIZE> header);

// A whole record, header and data; false when it holds no SocketCAN frame.
bool parse_pcap_record(const pcap_layout &layout, std::span<const uint8_t> record,
                       can_frame_record *frame);

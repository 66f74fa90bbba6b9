#include "listener/can_log_format.h"

#include <array>
#include <cstring>

namespace
{

// The flags of a SocketCAN identifier, which candump's eight hex digits also carry for an
// error frame.
constexpr uint32_t EXTENDED_FLAG = 0x80000000;
constexpr uint32_t REMOTE_FLAG = 0x40000000;
constexpr uint32_t ERROR_FLAG = 0x20000000;
constexpr uint32_t EXTENDED_MASK = 0x1FFFFFFF;
constexpr uint32_t STANDARD_MASK = 0x7FF;

constexpr int STANDARD_ID_DIGITS = 3;
constexpr int EXTENDED_ID_DIGITS = 8;
// More than that would not fit a time_t; candump writes ten.
constexpr int SECONDS_DIGITS_MAX = 18;
constexpr int MICROSECOND_DIGITS = 6;

constexpr uint32_t PCAP_MAGIC_MICROSECONDS = 0xA1B2C3D4;
constexpr uint32_t PCAP_MAGIC_NANOSECONDS = 0xA1B23C4D;
constexpr uint32_t PCAP_MAGIC_MODIFIED = 0xA1B2CD34;
constexpr uint32_t PCAPNG_MAGIC = 0x0A0D0D0A;
constexpr uint32_t LINKTYPE_CAN_SOCKETCAN = 227;
// The upper bits of the link type field carry FCS information, not the type.
constexpr uint32_t LINKTYPE_MASK = 0x03FFFFFF;
constexpr std::size_t PCAP_LINKTYPE_OFFSET = 20;

// The CAN id, big-endian whatever the file's byte order, then the length and the FD flags.
constexpr std::size_t SOCKETCAN_LENGTH_OFFSET = 4;
constexpr std::size_t SOCKETCAN_FLAGS_OFFSET = 5;
constexpr std::size_t SOCKETCAN_DATA_OFFSET = 8;

constexpr std::array<int8_t, 256> make_hex_values()
{
    std::array<int8_t, 256> values{};
    for (int c = 0; c < 256; c++)
        values[c] = -1;
    for (int c = '0'; c <= '9'; c++)
        values[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; c++) {
        values[c] = static_cast<int8_t>(c - 'A' + 10);
        values[c - 'A' + 'a'] = static_cast<int8_t>(c - 'A' + 10);
    }
    return values;
}
constexpr std::array<int8_t, 256> HEX_VALUES = make_hex_values();

// A cursor over the line: every reader below looks at most at line.size() bytes.
struct cursor {
    std::string_view line;
    std::size_t at;
};

bool at_end(const cursor &c)
{
    return c.at >= c.line.size();
}

// The next byte, or NUL past the end, which no form accepts.
unsigned char peek(const cursor &c)
{
    return at_end(c) ? 0 : static_cast<unsigned char>(c.line[c.at]);
}

// isspace in the POSIX locale, without a call per byte.
bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_value(unsigned char c)
{
    return HEX_VALUES[c];
}

// Skips whitespace; true when there was some.
bool skip_space(cursor *c)
{
    std::size_t from = c->at;
    while (is_space(peek(*c)))
        c->at++;
    return c->at > from;
}

bool take(cursor *c, char expected)
{
    if (peek(*c) != static_cast<unsigned char>(expected))
        return false;
    c->at++;
    return true;
}

bool take_word(cursor *c, std::string_view word)
{
    if (c->line.substr(c->at, word.size()) != word)
        return false;
    c->at += word.size();
    return true;
}

// A token ends at whitespace or at the end of the line.
bool at_token_end(const cursor &c)
{
    return at_end(c) || is_space(peek(c));
}

bool read_byte(cursor *c, uint8_t *byte)
{
    int high = hex_value(peek(*c));
    if (high < 0)
        return false;
    c->at++;
    int low = hex_value(peek(*c));
    if (low < 0)
        return false;
    c->at++;
    *byte = static_cast<uint8_t>(high << 4 | low);
    return true;
}

// "(seconds.fraction)": a fraction finer than microseconds is cut, not rounded.
bool read_time(cursor *c, timeval *time)
{
    if (!take(c, '('))
        return false;
    int64_t seconds = 0;
    int digits = 0;
    for (; peek(*c) >= '0' && peek(*c) <= '9'; c->at++, digits++) {
        if (digits == SECONDS_DIGITS_MAX)
            return false;
        seconds = seconds * 10 + (peek(*c) - '0');
    }
    if (digits == 0 || !take(c, '.'))
        return false;

    int64_t microseconds = 0;
    digits = 0;
    for (; peek(*c) >= '0' && peek(*c) <= '9'; c->at++, digits++) {
        if (digits < MICROSECOND_DIGITS)
            microseconds = microseconds * 10 + (peek(*c) - '0');
    }
    if (digits == 0 || !take(c, ')'))
        return false;
    for (; digits < MICROSECOND_DIGITS; digits++)
        microseconds *= 10;
    time->tv_sec = static_cast<time_t>(seconds);
    time->tv_usec = static_cast<suseconds_t>(microseconds);
    return true;
}

// Three hex digits name an 11-bit frame, eight a 29-bit one or, with the error flag, an error
// frame. Anything else is none of candump's identifiers.
bool read_identifier(cursor *c, can_frame_record *frame)
{
    uint32_t value = 0;
    int digits = 0;
    for (int v; digits <= EXTENDED_ID_DIGITS && (v = hex_value(peek(*c))) >= 0; digits++) {
        value = value << 4 | static_cast<uint32_t>(v);
        c->at++;
    }
    if (digits == STANDARD_ID_DIGITS) {
        frame->id = value;
        frame->extended = false;
        frame->kind = can_frame_kind::data;
        return value <= STANDARD_MASK;
    }
    if (digits != EXTENDED_ID_DIGITS)
        return false;
    if ((value & ~EXTENDED_MASK) == ERROR_FLAG) {
        frame->id = value & EXTENDED_MASK;
        frame->extended = true;
        frame->kind = can_frame_kind::error;
        return true;
    }
    frame->id = value;
    frame->extended = true;
    frame->kind = can_frame_kind::data;
    return value <= EXTENDED_MASK;
}

void set_kind(can_frame_record *frame, can_frame_kind kind)
{
    // An error frame stays one, whatever else its line says.
    if (frame->kind != can_frame_kind::error)
        frame->kind = kind;
}

// Hex bytes, each pair optionally after a '.' as cansend also takes them.
bool read_packed_data(cursor *c, int limit, can_frame_record *frame)
{
    int count = 0;
    while (!at_token_end(*c) && peek(*c) != '_') {
        if (count > 0)
            (void)take(c, '.');
        if (count == limit || !read_byte(c, &frame->data[count]))
            return false;
        count++;
    }
    frame->length = count;
    return true;
}

// The frame after "<id>#": data bytes, "R" with an optional length for a remote frame, or
// "#<flags>" and data for CAN FD. A classic frame of eight bytes may end in "_<dlc>", the
// length code beyond eight that newer candumps write.
bool read_log_frame(cursor *c, can_frame_record *frame)
{
    if (take(c, '#')) {
        int flags = hex_value(peek(*c));
        if (flags < 0)
            return false;
        c->at++;
        frame->fd = true;
        frame->fd_flags = static_cast<uint8_t>(flags);
        return read_packed_data(c, CAN_FD_DATA_MAX, frame);
    }

    if (take(c, 'R') || take(c, 'r')) {
        set_kind(frame, can_frame_kind::remote);
        unsigned char length = peek(*c);
        if (length >= '0' && length <= '0' + CLASSIC_DATA_MAX) {
            frame->length = length - '0';
            c->at++;
        }
    } else if (!read_packed_data(c, CLASSIC_DATA_MAX, frame)) {
        return false;
    }

    if (take(c, '_')) {
        int code = hex_value(peek(*c));
        if (frame->length != CLASSIC_DATA_MAX || code <= CLASSIC_DATA_MAX)
            return false;
        c->at++;
    }
    return true;
}

// The frame after "<id>", as candump prints it on the screen: "[len]" (two digits for CAN FD)
// and that many bytes, or "remote request"; an error frame may end in "ERRORFRAME".
bool read_screen_frame(cursor *c, can_frame_record *frame)
{
    if (!take(c, '['))
        return false;
    int length = 0;
    int digits = 0;
    for (; digits < 2 && peek(*c) >= '0' && peek(*c) <= '9'; c->at++, digits++)
        length = length * 10 + (peek(*c) - '0');
    if (digits == 0 || !take(c, ']'))
        return false;
    frame->fd = digits == 2;
    if (length > (frame->fd ? CAN_FD_DATA_MAX : CLASSIC_DATA_MAX))
        return false;
    frame->length = length;

    if (!frame->fd) {
        cursor remote = *c;
        if (skip_space(&remote) && take_word(&remote, "remote request") && at_token_end(remote)) {
            set_kind(frame, can_frame_kind::remote);
            *c = remote;
            return true;
        }
    }

    for (int i = 0; i < length; i++) {
        if (!skip_space(c) || !read_byte(c, &frame->data[i]) || !at_token_end(*c))
            return false;
    }
    if (frame->kind == can_frame_kind::error) {
        cursor marker = *c;
        if (skip_space(&marker) && take_word(&marker, "ERRORFRAME"))
            *c = marker;
    }
    return true;
}

uint32_t big_endian_32(const uint8_t *bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

uint32_t file_order_32(const pcap_layout &layout, const uint8_t *bytes)
{
    if (layout.big_endian)
        return big_endian_32(bytes);
    return uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 |
           uint32_t{bytes[0]};
}

uint32_t byte_swapped(uint32_t value)
{
    return (value >> 24) | (value >> 8 & 0xFF00) | (value << 8 & 0xFF0000) | (value << 24);
}

} // namespace

log_line_kind parse_log_line(std::string_view line, can_frame_record *frame)
{
    cursor c{line, 0};
    (void)skip_space(&c);
    if (at_end(c))
        return log_line_kind::blank;

    frame->fd = false;
    frame->fd_flags = 0;
    frame->length = 0;
    frame->has_time = peek(c) == '(';
    if (frame->has_time && (!read_time(&c, &frame->time) || !skip_space(&c)))
        return log_line_kind::unreadable;

    std::size_t name_start = c.at;
    while (!at_token_end(c) && peek(c) != 0)
        c.at++;
    std::size_t name_length = c.at - name_start;
    if (name_length > INTERFACE_NAME_MAX || !skip_space(&c))
        return log_line_kind::unreadable;
    frame->interface_name = line.substr(name_start, name_length);

    if (!read_identifier(&c, frame))
        return log_line_kind::unreadable;
    std::memset(frame->data, 0, sizeof frame->data);
    if (take(&c, '#')) {
        if (!read_log_frame(&c, frame) || !at_token_end(c))
            return log_line_kind::unreadable;
        // candump -x marks the direction of each frame of its log: received or transmitted.
        cursor direction = c;
        if (skip_space(&direction) && (take(&direction, 'R') || take(&direction, 'T')) &&
            at_token_end(direction))
            c = direction;
    } else if (!skip_space(&c) || !read_screen_frame(&c, frame)) {
        return log_line_kind::unreadable;
    }

    (void)skip_space(&c);
    return at_end(c) ? log_line_kind::frame : log_line_kind::unreadable;
}

log_file_kind classify_log_start(std::span<const uint8_t> start)
{
    if (start.size() < PCAP_MAGIC_SIZE)
        return log_file_kind::text;
    uint32_t magic = big_endian_32(start.data());
    for (uint32_t pcap : {PCAP_MAGIC_MICROSECONDS, PCAP_MAGIC_NANOSECONDS}) {
        if (magic == pcap || magic == byte_swapped(pcap))
            return log_file_kind::pcap;
    }
    if (magic == PCAPNG_MAGIC || magic == PCAP_MAGIC_MODIFIED ||
        magic == byte_swapped(PCAP_MAGIC_MODIFIED))
        return log_file_kind::other_capture;
    return log_file_kind::text;
}

bool read_pcap_header(std::span<const uint8_t, PCAP_FILE_HEADER_SIZE> header, pcap_layout *layout)
{
    // The magic number is written in the byte order of every other number of the file.
    uint32_t magic = big_endian_32(header.data());
    if (magic == PCAP_MAGIC_MICROSECONDS || magic == PCAP_MAGIC_NANOSECONDS) {
        layout->big_endian = true;
        layout->nanoseconds = magic == PCAP_MAGIC_NANOSECONDS;
    } else if (magic == byte_swapped(PCAP_MAGIC_MICROSECONDS) ||
               magic == byte_swapped(PCAP_MAGIC_NANOSECONDS)) {
        layout->big_endian = false;
        layout->nanoseconds = magic == byte_swapped(PCAP_MAGIC_NANOSECONDS);
    } else {
        return false;
    }
    uint32_t link_type = file_order_32(*layout, header.data() + PCAP_LINKTYPE_OFFSET);
    return (link_type & LINKTYPE_MASK) == LINKTYPE_CAN_SOCKETCAN;
}

uint32_t pcap_record_size(const pcap_layout &layout,
                          std::span<const uint8_t, PCAP_RECORD_HEADER_SIZE> header)
{
    return file_order_32(layout, header.data() + 8);
}

bool parse_pcap_record(const pcap_layout &layout, std::span<const uint8_t> record,
                       can_frame_record *frame)
{
    if (record.size() < PCAP_RECORD_HEADER_SIZE)
        return false;
    const uint8_t *header = record.data();
    uint32_t seconds = file_order_32(layout, header);
    uint32_t fraction = file_order_32(layout, header + 4);
    uint32_t captured = file_order_32(layout, header + 8);
    uint32_t original = file_order_32(layout, header + 12);
    std::span<const uint8_t> data = record.subspan(PCAP_RECORD_HEADER_SIZE);

    // A record cut to a snapshot length lost part of its frame.
    if (captured != data.size() || original != captured)
        return false;
    if (data.size() != PCAP_CLASSIC_RECORD && data.size() != PCAP_FD_RECORD)
        return false;
    if (fraction >= (layout.nanoseconds ? 1000000000u : 1000000u))
        return false;

    uint32_t id = big_endian_32(data.data());
    int length = data[SOCKETCAN_LENGTH_OFFSET];
    frame->fd = data.size() == PCAP_FD_RECORD;
    if (length > (frame->fd ? CAN_FD_DATA_MAX : CLASSIC_DATA_MAX))
        return false;

    frame->extended = (id & EXTENDED_FLAG) != 0;
    if (id & ERROR_FLAG) {
        // Its identifier bits are the error classes, whatever the extended flag says.
        frame->kind = can_frame_kind::error;
        frame->id = id & EXTENDED_MASK;
    } else {
        frame->kind = (id & REMOTE_FLAG) ? can_frame_kind::remote : can_frame_kind::data;
        frame->id = id & (frame->extended ? EXTENDED_MASK : STANDARD_MASK);
        if (!frame->extended && (id & EXTENDED_MASK) > STANDARD_MASK)
            return false;
    }
    frame->fd_flags = frame->fd ? data[SOCKETCAN_FLAGS_OFFSET] : 0;
    frame->length = length;
    std::memset(frame->data, 0, sizeof frame->data);
    if (frame->kind != can_frame_kind::remote)
        std::memcpy(frame->data, data.data() + SOCKETCAN_DATA_OFFSET, length);

    frame->has_time = true;
    frame->time.tv_sec = static_cast<time_t>(seconds);
    frame->time.tv_usec = static_cast<suseconds_t>(layout.nanoseconds ? fraction / 1000 : fraction);
    frame->interface_name = {};
    return true;
}

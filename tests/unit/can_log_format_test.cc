/*
 * Checks listener/can_log_format against hand-written candump lines and hand-built pcap bytes.
 * Text lines, in log form and screen form, go through parse_log_line; each expected result is a
 * frame_case that expect_frame compares field by field, and blank and unreadable lines must be
 * reported as such. For pcap, put_32, pcap_header and pcap_record lay out file headers and records
 * in either byte order. classify_log_start, read_pcap_header, pcap_record_size and
 * parse_pcap_record must read these back. A pcap_layout carries the byte order and the fraction
 * unit to the record functions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "listener/can_log_format.h"

namespace
{

// One input line and the frame it must parse to; seconds and microseconds are checked only when
// has_time is set.
struct frame_case {
    const char *line;
    const char *name;
    uint32_t id;
    bool extended;
    can_frame_kind kind;
    bool fd;
    std::vector<uint8_t> data; // of a remote frame, only its length counts
    bool has_time;
    int64_t seconds;
    int64_t microseconds;
};

constexpr can_frame_kind DATA = can_frame_kind::data;
constexpr can_frame_kind REMOTE = can_frame_kind::remote;
constexpr can_frame_kind ERROR = can_frame_kind::error;

const std::vector<uint8_t> EIGHT = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> ZEROS(8, 0);

// Not the same as handed_on's counting: byte i is i*17 cut to 8 bits, so counting(12) is 00 11 22
// ... BB, and byte 16 wraps to 0x10 (272 - 256).
std::vector<uint8_t> counting(int count)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; i++)
        bytes.push_back(static_cast<uint8_t>(i * 17));
    return bytes;
}

// Two uppercase hex digits per byte, joined by separator; piece holds the two digits and the NUL
// snprintf adds. {0x00, 0x11} with "." gives "00.11".
std::string hex_of(const std::vector<uint8_t> &bytes, const char *separator)
{
    std::string text;
    char piece[3];
    for (std::size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[i]);
        if (i > 0)
            text += separator;
        text += piece;
    }
    return text;
}

void expect_frame(const frame_case &c, const std::string &line)
{
    // Failures name the line, since every case table runs through this one function.
    SCOPED_TRACE(line);
    can_frame_record frame;
    // Stops unless the line is a frame, so no field of an unfilled record is read.
    ASSERT_EQ(parse_log_line(line, &frame), log_line_kind::frame);
    EXPECT_EQ(frame.interface_name, c.name);
    EXPECT_EQ(frame.id, c.id);
    EXPECT_EQ(frame.extended, c.extended);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.fd, c.fd);
    // Lengths must agree before the bytes are copied out for comparison.
    ASSERT_EQ(frame.length, static_cast<int32_t>(c.data.size()));
    // A remote frame's length is the length it asks for; its bytes carry nothing to compare.
    if (c.kind != REMOTE) {
        EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + frame.length), c.data);
    }
    EXPECT_EQ(frame.has_time, c.has_time);
    if (c.has_time) {
        EXPECT_EQ(frame.time.tv_sec, c.seconds);
        EXPECT_EQ(frame.time.tv_usec, c.microseconds);
    }
}

} // namespace

TEST(CanLogFormat, LogLines)
{
    // The fraction is read as decimal digits after the point, so "(1.5)" is 1 s and 500000
    // microseconds, and nine digits keep only the first six. Log-form ids of eight digits are
    // extended; ids of three digits are not. "#R8" asks for eight bytes, giving length 8. After
    // "##" one hex digit of flags comes before the data, so "##5" followed by 20 hex digits is ten
    // bytes. The error frame 20000080 yields id 0x80. Fifteen letters is the longest name
    // accepted.
    const frame_case cases[] = {
        {"(1607120998.528012) can0 09F50374#0102030405060708", "can0", 0x09F50374, true, DATA,
         false, EIGHT, true, 1607120998, 528012},
        // Either case of hex digits; no time at all, as cansend writes frames.
        {"can0 18eaff45#0aBc", "can0", 0x18EAFF45, true, DATA, false, {0x0A, 0xBC}, false, 0, 0},
        {"(0000000001.000001) vcan1 18EAFF45#",
         "vcan1",
         0x18EAFF45,
         true,
         DATA,
         false,
         {},
         true,
         1,
         1},
        {"(1.5) can0 123#11", "can0", 0x123, false, DATA, false, {0x11}, true, 1, 500000},
        {"(1.5) can0 7FF#", "can0", 0x7FF, false, DATA, false, {}, true, 1, 500000},
        // Finer times are cut, never rounded.
        {"(1607120998.999999999) can0 123#",
         "can0",
         0x123,
         false,
         DATA,
         false,
         {},
         true,
         1607120998,
         999999},
        // Remote frames, with and without the length they ask for.
        {"(1.000000) can0 09F50374#R", "can0", 0x09F50374, true, REMOTE, false, {}, true, 1, 0},
        {"(1.000000) can0 09F50374#R8", "can0", 0x09F50374, true, REMOTE, false, ZEROS, true, 1, 0},
        {"(1.000000) can0 123#r3", "can0", 0x123, false, REMOTE, false, {0, 0, 0}, true, 1, 0},
        // CAN FD: flags, then up to 64 bytes.
        {"(1.000000) can0 09F50374##1", "can0", 0x09F50374, true, DATA, true, {}, true, 1, 0},
        {"(1.000000) can0 09F50374##501020304050607080910",
         "can0",
         0x09F50374,
         true,
         DATA,
         true,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10},
         true,
         1,
         0},
        // An error frame: the error flag in the identifier.
        {"(1.000000) can0 20000080#0000000000000000", "can0", 0x80, true, ERROR, false, ZEROS, true,
         1, 0},
        // cansend's separators, the length code of newer candumps, candump -x's direction.
        {"can0 123#11.22.33", "can0", 0x123, false, DATA, false, {0x11, 0x22, 0x33}, false, 0, 0},
        {"can0 09F50374#0102030405060708_C", "can0", 0x09F50374, true, DATA, false, EIGHT, false, 0,
         0},
        {"(1.000000) can0 09F50374#0102 R",
         "can0",
         0x09F50374,
         true,
         DATA,
         false,
         {1, 2},
         true,
         1,
         0},
        {"(1.000000) can0 09F50374#0102 T",
         "can0",
         0x09F50374,
         true,
         DATA,
         false,
         {1, 2},
         true,
         1,
         0},
        // candump pads the names of several interfaces to one width; CR, tabs, trailing blanks.
        {"(1.000000)  can0 09F50374#01\r", "can0", 0x09F50374, true, DATA, false, {1}, true, 1, 0},
        {"\t(1.000000)\tslcan0\t09F50374#01  ",
         "slcan0",
         0x09F50374,
         true,
         DATA,
         false,
         {1},
         true,
         1,
         0},
        {"(1.000000) abcdefghijklmno 123#",
         "abcdefghijklmno",
         0x123,
         false,
         DATA,
         false,
         {},
         true,
         1,
         0},
    };
    // Each case is parsed from its own line; LongestFrames reuses expect_frame with other lines.
    for (const frame_case &c : cases)
        expect_frame(c, c.line);
}

TEST(CanLogFormat, ScreenLines)
{
    // A bracketed length above 8 means CAN FD, and a two-digit length such as [08] marks FD even
    // at eight bytes. "remote request" gives a remote frame of the bracketed length. ERRORFRAME
    // gives an error frame whose id loses the error bit, so 20000004 becomes 0x4.
    const frame_case cases[] = {
        {"  can0  09F50374   [8]  01 02 03 04 05 06 07 08", "can0", 0x09F50374, true, DATA, false,
         EIGHT, false, 0, 0},
        {" (1607120998.528012)  can0  09F50374   [8]  01 02 03 04 05 06 07 08", "can0", 0x09F50374,
         true, DATA, false, EIGHT, true, 1607120998, 528012},
        // candump -td and -tz: times from zero, taken as they are.
        {" (000.000123)  vcan1  18eaff45   [3]  00 ee 00",
         "vcan1",
         0x18EAFF45,
         true,
         DATA,
         false,
         {0x00, 0xEE, 0x00},
         true,
         0,
         123},
        {"  can0  123   [0]", "can0", 0x123, false, DATA, false, {}, false, 0, 0},
        {"  can0  123   [2]  remote request",
         "can0",
         0x123,
         false,
         REMOTE,
         false,
         {0, 0},
         false,
         0,
         0},
        {"  can0  20000004   [8]  00 00 00 00 00 00 00 00   ERRORFRAME", "can0", 0x4, true, ERROR,
         false, ZEROS, false, 0, 0},
        {"  can0  09F50374  [12]  00 11 22 33 44 55 66 77 88 99 AA BB", "can0", 0x09F50374, true,
         DATA, true, counting(12), false, 0, 0},
        {"  can0  09F50374  [08]  01 02 03 04 05 06 07 08\r", "can0", 0x09F50374, true, DATA, true,
         EIGHT, false, 0, 0},
    };
    for (const frame_case &c : cases)
        expect_frame(c, c.line);
}

TEST(CanLogFormat, LongestFrames)
{
    // 64 bytes, written three ways: log form without separators, log form with dots, and screen
    // form with spaces; the 0 after ## is the flags digit.
    std::vector<uint8_t> bytes = counting(64);
    frame_case log{"", "can0", 0x09F50374, true, DATA, true, bytes, true, 1, 0};
    expect_frame(log, "(1.000000) can0 09F50374##0" + hex_of(bytes, ""));
    expect_frame(log, "(1.000000) can0 09F50374##0" + hex_of(bytes, "."));
    expect_frame(log, "(1.000000)  can0  09F50374  [64]  " + hex_of(bytes, " "));

    can_frame_record frame;
    // A 65th byte makes the same log line unreadable.
    bytes.push_back(0);
    EXPECT_EQ(parse_log_line("can0 09F50374##0" + hex_of(bytes, ""), &frame),
              log_line_kind::unreadable);
}

TEST(CanLogFormat, BlankLines)
{
    can_frame_record frame;
    // Whitespace of any kind, CR, vertical tab and form feed included, is blank rather than
    // unreadable.
    for (const char *line : {"", " ", "\r", " \t \r", "\v\f"})
        EXPECT_EQ(parse_log_line(line, &frame), log_line_kind::blank) << '"' << line << '"';
}

TEST(CanLogFormat, UnreadableLines)
{
    // A time needs digits on both sides of its point. The last three lines are built with an
    // explicit length, so their NUL bytes stay in the string instead of ending the literal.
    const std::string cases[] = {
        // Cut short where a killed candump may leave a line.
        "(1607120998.52",
        "(1607120998.528012)",
        "(1607120998.528012) can0",
        "(1607120998.528012) can0 09F503",
        "(1607120998.528012) can0 09F50374#01020",
        "  can0  09F50374   [8]  01 02 03",
        "  can0  09F50374   [8",
        // Bad hex.
        "can0 09F5037G#01",
        "can0 09F50374#0G",
        "can0 09F50374#01 02",
        "  can0  09F50374   [2]  01 0X",
        "  can0  09F50374   [2]  010 02",
        // Data that does not match its length; more than 8 bytes in a classic frame.
        "  can0  09F50374   [2]  01",
        "  can0  09F50374   [2]  01 02 03",
        "  can0  09F50374   [9]  01 02 03 04 05 06 07 08 09",
        "  can0  09F50374  [65]",
        "  can0  09F50374  [123]",
        "can0 09F50374#010203040506070809",
        "can0 09F50374#R9",
        // Identifiers of no frame: neither 3 nor 8 digits, beyond 11 bits, other flags.
        "can0 1234#00",
        "can0 12#00",
        "can0 800#00",
        "can0 123456789#00",
        "can0 49F50374#00",
        "can0 A0000000#00",
        "  can0  1234   [0]",
        // A name longer than any interface's, no name, no separators.
        "(1.000000) abcdefghijklmnop 123#",
        "(1.000000) 123#",
        "(1.000000)can0 123#",
        "can0123#",
        // Malformed times and flags, and anything after the frame.
        "(1607120998) can0 123#",
        "(.5) can0 123#",
        "(1.) can0 123#",
        "(1.5 can0 123#",
        "(1234567890123456789.0) can0 123#",
        "can0 09F50374##",
        "can0 09F50374##G01",
        "can0 09F50374#01_C",
        "can0 09F50374#0102030405060708_5",
        "can0 09F50374#0102030405060708_",
        "can0 09F50374#.01",
        "can0 09F50374#01.",
        "can0 09F50374#01..02",
        "can0 09F50374#01 X",
        "can0 09F50374#01 RT",
        "  can0  123   [2]  remote request  01",
        "  can0  09F50374   [1]  01   ERRORFRAME",
        "  can0  09F50374  [08]  remote request",
        "can0 09F50374 #01",
        // A NUL byte, in the name and in the frame.
        std::string("can\0 123#00", 11),
        std::string("can0 123#00\0", 12),
        std::string("\0", 1),
    };
    for (const std::string &line : cases) {
        // A fresh record for each line, so nothing is left over from the previous one.
        can_frame_record frame;
        EXPECT_EQ(parse_log_line(line, &frame), log_line_kind::unreadable) << '"' << line << '"';
    }
}

namespace
{

// Writes value as four bytes in the chosen order: 0xA1B2C3D4 comes out A1 B2 C3 D4 big-endian and
// D4 C3 B2 A1 little-endian, the first two starts FileStarts lists.
void put_32(std::vector<uint8_t> &out, uint32_t value, bool big_endian)
{
    for (int i = 0; i < 4; i++) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// A 24-byte pcap file header in the file's byte order: the magic (0xA1B23C4D for nanosecond
// fractions, 0xA1B2C3D4 for microseconds), version 2.4, two zero words, snapshot length 262144 and
// the link type. With the default link type 227, read_pcap_header accepts it.
std::vector<uint8_t> pcap_header(bool big_endian, bool nanoseconds, uint32_t link_type = 227)
{
    std::vector<uint8_t> out;
    put_32(out, nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, big_endian);
    out.push_back(big_endian ? 0 : 2); // version 2.4, as two 16-bit numbers
    out.push_back(big_endian ? 2 : 0);
    out.push_back(big_endian ? 0 : 4);
    out.push_back(big_endian ? 4 : 0);
    put_32(out, 0, big_endian);
    put_32(out, 0, big_endian);
    put_32(out, 262144, big_endian);
    put_32(out, link_type, big_endian);
    return out;
}

// A record as tcpdump writes it: the CAN id big-endian whatever the file's order.
std::vector<uint8_t> pcap_record(bool big_endian, uint32_t seconds, uint32_t fraction,
                                 uint32_t can_id, const std::vector<uint8_t> &data, bool fd,
                                 uint8_t fd_flags = 0)
{
    // 16 bytes for a classic frame and 72 for CAN FD: four of id, one of length, one of flags, two
    // zero, then 8 or 64 data bytes. Both the captured and the original length are set to this
    // size.
    uint32_t size = fd ? 72 : 16;
    std::vector<uint8_t> out;
    put_32(out, seconds, big_endian);
    put_32(out, fraction, big_endian);
    put_32(out, size, big_endian);
    put_32(out, size, big_endian);
    put_32(out, can_id, true);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.push_back(fd_flags);
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    // Pads the data with zeros up to the frame size, or cuts data longer than that; the length
    // byte still holds data.size().
    out.resize(PCAP_RECORD_HEADER_SIZE + size);
    return out;
}

} // namespace

TEST(CanLogFormat, FileStarts)
{
    // Four bytes, in either byte order and in both microsecond and nanosecond forms, make pcap.
    // Two other starts are other_capture. Fewer than four bytes, even a pcap prefix, count as
    // text, and so does empty input.
    struct start_case {
        std::vector<uint8_t> bytes;
        log_file_kind kind;
    } cases[] = {
        {{0xD4, 0xC3, 0xB2, 0xA1}, log_file_kind::pcap},
        {{0xA1, 0xB2, 0xC3, 0xD4}, log_file_kind::pcap},
        {{0x4D, 0x3C, 0xB2, 0xA1}, log_file_kind::pcap},
        {{0xA1, 0xB2, 0x3C, 0x4D}, log_file_kind::pcap},
        {{0x0A, 0x0D, 0x0D, 0x0A}, log_file_kind::other_capture},
        {{0x34, 0xCD, 0xB2, 0xA1}, log_file_kind::other_capture},
        {{'(', '1', '6', '0'}, log_file_kind::text},
        {{0xD4, 0xC3, 0xB2}, log_file_kind::text},
        {{}, log_file_kind::text},
    };
    for (const start_case &c : cases)
        EXPECT_EQ(classify_log_start(c.bytes), c.kind);
}

TEST(CanLogFormat, PcapHeaders)
{
    for (bool big_endian : {false, true}) {
        for (bool nanoseconds : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "big-endian " << big_endian << ", nanoseconds " << nanoseconds);
            // Preset to the opposite values, so passing shows read_pcap_header sets both fields.
            pcap_layout layout{!big_endian, !nanoseconds};
            std::vector<uint8_t> header = pcap_header(big_endian, nanoseconds);
            ASSERT_TRUE(read_pcap_header(std::span<const uint8_t, 24>(header.data(), 24), &layout));
            EXPECT_EQ(layout.big_endian, big_endian);
            EXPECT_EQ(layout.nanoseconds, nanoseconds);

            // Ethernet, and Linux cooked captures of tcpdump -i any, are not frames.
            for (uint32_t other : {1u, 113u, 228u}) {
                header = pcap_header(big_endian, nanoseconds, other);
                EXPECT_FALSE(
                    read_pcap_header(std::span<const uint8_t, 24>(header.data(), 24), &layout));
            }
            // The bits above the link type carry the FCS length, which CAN never has anyway.
            header = pcap_header(big_endian, nanoseconds, 227 | 0x10000000);
            EXPECT_TRUE(read_pcap_header(std::span<const uint8_t, 24>(header.data(), 24), &layout));
        }
    }
}

TEST(CanLogFormat, PcapRecords)
{
    // The high bits of can_id are flags that the parser strips from id: 0x80000000 marks extended,
    // 0x40000000 remote, 0x20000000 error. So 0xC9F50374 is an extended remote frame with id
    // 0x09F50374, and 0x20000080 is an error frame with id 0x80 that is not extended.
    struct record_case {
        uint32_t can_id;
        std::vector<uint8_t> data;
        bool fd;
        uint32_t id;
        bool extended;
        can_frame_kind kind;
    } cases[] = {
        {0x89F50374, EIGHT, false, 0x09F50374, true, DATA},
        {0x98EAFF45, {0x00, 0xEE, 0x00}, false, 0x18EAFF45, true, DATA},
        {0x00000123, {0x11}, false, 0x123, false, DATA},
        {0xC9F50374, {0, 0, 0, 0}, false, 0x09F50374, true, REMOTE},
        {0x40000123, {}, false, 0x123, false, REMOTE},
        {0x20000080, ZEROS, false, 0x80, false, ERROR},
        {0x89F50374, counting(64), true, 0x09F50374, true, DATA},
        {0x89F50374, counting(12), true, 0x09F50374, true, DATA},
        {0x89F50374, {}, false, 0x09F50374, true, DATA},
    };
    for (bool big_endian : {false, true}) {
        for (bool nanoseconds : {false, true}) {
            pcap_layout layout{big_endian, nanoseconds};
            // 528012999 nanoseconds must come out as 528012 microseconds, cut like the microsecond
            // fraction 528012.
            uint32_t fraction = nanoseconds ? 528012999 : 528012;
            for (const record_case &c : cases) {
                SCOPED_TRACE(testing::Message() << std::hex << c.can_id << ", big-endian "
                                                << big_endian << ", nanoseconds " << nanoseconds);
                std::vector<uint8_t> record =
                    pcap_record(big_endian, 1607120998, fraction, c.can_id, c.data, c.fd, 5);
                // The size read from the record header is the 16 or 72 bytes that follow it.
                ASSERT_EQ(pcap_record_size(layout, std::span<const uint8_t, 16>(record.data(), 16)),
                          record.size() - 16);
                can_frame_record frame;
                ASSERT_TRUE(parse_pcap_record(layout, record, &frame));
                EXPECT_EQ(frame.id, c.id);
                EXPECT_EQ(frame.extended, c.extended);
                EXPECT_EQ(frame.kind, c.kind);
                EXPECT_EQ(frame.fd, c.fd);
                EXPECT_EQ(frame.fd_flags, c.fd ? 5 : 0);
                ASSERT_EQ(frame.length, static_cast<int32_t>(c.data.size()));
                EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + frame.length), c.data);
                // A pcap record carries no interface name.
                EXPECT_TRUE(frame.interface_name.empty());
                EXPECT_TRUE(frame.has_time);
                EXPECT_EQ(frame.time.tv_sec, 1607120998);
                EXPECT_EQ(frame.time.tv_usec, 528012);
            }
        }
    }
}

TEST(CanLogFormat, UnreadablePcapRecords)
{
    pcap_layout layout{false, false};
    can_frame_record frame;
    // A sound record first, so each failure below comes from the one change made to a copy of it.
    std::vector<uint8_t> good = pcap_record(false, 1, 0, 0x89F50374, EIGHT, false);
    ASSERT_TRUE(parse_pcap_record(layout, good, &frame));

    // Cut short by the end of the file, or by a snapshot length.
    EXPECT_FALSE(
        parse_pcap_record(layout, std::span<const uint8_t>(good.data(), good.size() - 1), &frame));
    EXPECT_FALSE(parse_pcap_record(layout, std::span<const uint8_t>(good.data(), 10), &frame));
    std::vector<uint8_t> snapped = good;
    // Byte 12 is the low byte of the little-endian original length; 72 against 16 captured means
    // the record was cut.
    snapped[12] = 72;
    EXPECT_FALSE(parse_pcap_record(layout, snapped, &frame));

    // Neither a classic nor a CAN FD frame's size.
    std::vector<uint8_t> odd = good;
    // One byte added and both lengths set to 17, matching the record's real size but neither 16
    // nor 72.
    odd.push_back(0);
    odd[8] = odd[12] = 17;
    EXPECT_FALSE(parse_pcap_record(layout, odd, &frame));

    // More than a classic frame holds, or than CAN FD does; a time past its second.
    std::vector<uint8_t> long_classic = pcap_record(false, 1, 0, 0x89F50374, counting(9), false);
    long_classic.resize(32);
    EXPECT_FALSE(parse_pcap_record(layout, long_classic, &frame));
    std::vector<uint8_t> long_fd = pcap_record(false, 1, 0, 0x89F50374, EIGHT, true);
    // Offset 20 is the length byte, just after the 16-byte record header and the four-byte id.
    long_fd[16 + 4] = 65;
    EXPECT_FALSE(parse_pcap_record(layout, long_fd, &frame));
    // A microsecond fraction of 1000000 is a whole second; in the nanosecond layout 999999999 is
    // the largest fraction accepted.
    EXPECT_FALSE(parse_pcap_record(layout, pcap_record(false, 1, 1000000, 0x89F50374, EIGHT, false),
                                   &frame));
    pcap_layout nanoseconds{false, true};
    EXPECT_TRUE(parse_pcap_record(
        nanoseconds, pcap_record(false, 1, 999999999, 0x89F50374, EIGHT, false), &frame));
    EXPECT_FALSE(parse_pcap_record(
        nanoseconds, pcap_record(false, 1, 1000000000, 0x89F50374, EIGHT, false), &frame));

    // An 11-bit identifier with bits beyond its 11.
    EXPECT_FALSE(
        parse_pcap_record(layout, pcap_record(false, 1, 0, 0x00000800, {}, false), &frame));
}

/*
 * Tests the log source that the listener reads in place of a live bus. open_log_source opens a
 * file, or standard input when the path is "-"; read_log_message returns one message at a time
 * with its PGN, source and time until LOG_END; report_log_end writes to standard error what the
 * log held that could not be used; close_log_source closes it. Helpers build the same frames as
 * candump log lines, candump screen lines and SocketCAN pcap files in both byte orders and time
 * units. They write them to a per-process temporary file and read it through the one static
 * log_source, closing it after each read. What the calls write to standard error is captured and
 * compared in full.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "listener/log_source.h"
#include "test_files.h"

namespace
{

// As the listener keeps it: in static storage.
log_source the_log;

// One message as read_log_message returns it. Equality compares the time field by field, since
// timeval has no operator==.
struct message {
    uint32_t pgn;
    uint8_t source;
    std::vector<uint8_t> payload;
    timeval time;

    bool operator==(const message &other) const
    {
        return pgn == other.pgn && source == other.source && payload == other.payload &&
               time.tv_sec == other.time.tv_sec && time.tv_usec == other.time.tv_usec;
    }
};

// Lets gtest print a message that fails to match, showing its payload's size rather than its
// bytes.
std::ostream &operator<<(std::ostream &out, const message &m)
{
    out << "{pgn " << m.pgn << ", source " << int{m.source} << ", " << m.payload.size()
        << " bytes, time " << m.time.tv_sec << "." << m.time.tv_usec << "}";
    return out;
}

// Builds an expected message from a time in seconds and microseconds.
message at(int64_t seconds, int64_t microseconds, uint32_t pgn, uint8_t source,
           std::vector<uint8_t> payload)
{
    return {pgn, source, std::move(payload), {seconds, static_cast<suseconds_t>(microseconds)}};
}

// What a call wrote to standard error.
std::string capture_stderr(const std::function<void()> &body)
{
    // Flushing first keeps anything already buffered out of the capture, and flushing again after
    // the body moves what the body buffered into the file before descriptor 2 is put back.
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    // Descriptor 2 itself is pointed at the temporary file, so writes that go around stdio are
    // captured too.
    int saved = dup(2);
    if (file == nullptr || saved < 0 || dup2(fileno(file), 2) < 0)
        throw std::runtime_error("cannot capture standard error");
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // The file was written through its own descriptor, so it is read back from the start.
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// CTest runs each test as a process of its own, several at once: the name holds the process.
std::string temp_path(const std::string &name)
{
    return testing::TempDir() + "log_source_test_" + std::to_string(getpid()) + "_" + name;
}

struct log_result {
    bool opened = false;
    std::vector<message> messages;
    std::string errors; // of open and of the end-of-file report
    // What report_log_end returned; in these tests it is true exactly when it wrote a report.
    bool reported = false;
};

// Reads a log that is already open to its end, as the listener's loop does.
void read_to_end(log_result *result, bool at_end)
{
    // read_log_message fills at most RECEIVE_BUFFER_SIZE bytes here and returns their count, or
    // LOG_END once the log is done; any other negative return fails the test.
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    for (;;) {
        uint32_t pgn;
        uint8_t source;
        timeval time;
        int32_t n = read_log_message(&the_log, buffer, &pgn, &source, &time);
        if (n == LOG_END)
            break;
        ASSERT_GE(n, 0) << "errno " << errno;
        ASSERT_LE(n, RECEIVE_BUFFER_SIZE);
        result->messages.push_back({pgn, source, std::vector<uint8_t>(buffer, buffer + n), time});
    }
    // at_end tells report_log_end that the log was read to its end. The report comes after the
    // last read, and the log is closed last.
    result->errors += capture_stderr([&] { result->reported = report_log_end(&the_log, at_end); });
    close_log_source(&the_log);
}

log_result read_path(const std::string &path, const char *interface_name = "can0",
                     int32_t pgn_filter = 0)
{
    log_result result;
    // Errors from opening, such as a missing file, are captured on their own; a log that does not
    // open is neither read nor closed.
    result.errors = capture_stderr([&] {
        result.opened = open_log_source(&the_log, path.c_str(), interface_name, pgn_filter);
    });
    if (result.opened)
        read_to_end(&result, true);
    return result;
}

log_result read_text(const std::string &text, const char *interface_name = "can0",
                     int32_t pgn_filter = 0)
{
    // Every call uses the same per-process path, which tests rebuild with temp_path to name it in
    // expected reports, and the file is removed afterwards.
    std::string path = temp_path("log");
    write_file(path, text);
    log_result result = read_path(path, interface_name, pgn_filter);
    std::remove(path.c_str());
    return result;
}

std::string as_text(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

void put_32(std::vector<uint8_t> &out, uint32_t value, bool big_endian)
{
    for (int i = 0; i < 4; i++) {
        // Writes the four bytes most significant first for big-endian and least significant first
        // otherwise.
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

std::vector<uint8_t> pcap_header(bool big_endian, bool nanoseconds, uint32_t link_type = 227)
{
    // A 24-byte pcap header. The magic selects microsecond or nanosecond times, the version reads
    // 2.4 in either byte order, and the snapshot length is 262144. Link type 227 is the one the
    // reader accepts; type 1 is refused below.
    std::vector<uint8_t> out;
    put_32(out, nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, big_endian);
    put_32(out, big_endian ? 0x00020004 : 0x00040002, big_endian);
    put_32(out, 0, big_endian);
    put_32(out, 0, big_endian);
    put_32(out, 262144, big_endian);
    put_32(out, link_type, big_endian);
    return out;
}

struct frame {
    int64_t seconds;
    int64_t microseconds;
    uint32_t can_id; // with SocketCAN's flags: 0x80000000 extended, 0x40000000 remote
    std::vector<uint8_t> data;
    bool fd = false;
};

void put_pcap_record(std::vector<uint8_t> &out, bool big_endian, bool nanoseconds, const frame &f)
{
    // A classic frame takes 16 bytes and a CAN FD frame 72.
    uint32_t size = f.fd ? 72 : 16;
    put_32(out, static_cast<uint32_t>(f.seconds), big_endian);
    // Nanosecond files get 999 extra nanoseconds, which the reader must drop: 528012 microseconds
    // is written as 528012999 and must come back as 528012.
    put_32(out, static_cast<uint32_t>(nanoseconds ? f.microseconds * 1000 + 999 : f.microseconds),
           big_endian);
    put_32(out, size, big_endian);
    put_32(out, size, big_endian);
    // The CAN ID is written big-endian whatever the file's byte order; a length byte and three
    // zero bytes follow before the data.
    put_32(out, f.can_id, true);
    // from points just past the ID, so resizing to from + size - 4 makes the frame exactly size
    // bytes. For the 12-byte FD frame, 16 bytes written after the ID are padded to 68.
    std::size_t from = out.size();
    out.push_back(static_cast<uint8_t>(f.data.size()));
    out.insert(out.end(), 3, 0);
    out.insert(out.end(), f.data.begin(), f.data.end());
    out.resize(from + size - 4, 0);
}

std::vector<uint8_t> pcap_file(bool big_endian, bool nanoseconds, const std::vector<frame> &frames)
{
    std::vector<uint8_t> out = pcap_header(big_endian, nanoseconds);
    for (const frame &f : frames)
        put_pcap_record(out, big_endian, nanoseconds, f);
    return out;
}

std::string hex(const std::vector<uint8_t> &bytes, const char *separator)
{
    std::string text;
    char piece[3];
    for (std::size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[i]);
        text += (i > 0 ? separator : "") + std::string(piece);
    }
    return text;
}

std::string time_text(const frame &f)
{
    char text[40];
    // Ten-digit zero-padded seconds and six-digit microseconds in parentheses, as in
    // (1607120998.528012).
    std::snprintf(text, sizeof text, "(%010lld.%06lld)", static_cast<long long>(f.seconds),
                  static_cast<long long>(f.microseconds));
    return text;
}

std::string id_text(const frame &f)
{
    char text[16];
    // Extended IDs print as eight hex digits of their 29 bits, 11-bit IDs as three.
    if (f.can_id & 0x80000000)
        std::snprintf(text, sizeof text, "%08X", f.can_id & 0x1FFFFFFF);
    else
        std::snprintf(text, sizeof text, "%03X", f.can_id & 0x7FF);
    return text;
}

// The frames as candump -l writes them, and as candump -ta prints them.
std::string log_lines(const std::vector<frame> &frames, const char *interface_name = "can0")
{
    std::string text;
    for (const frame &f : frames) {
        text += time_text(f) + " " + interface_name + " " + id_text(f) + "#";
        // A remote frame prints R and its length; an FD frame gets a second # and flags digit 0
        // before its data, so its 12 bytes read ##0 and then 24 hex digits.
        if (f.can_id & 0x40000000)
            text += "R" + std::to_string(f.data.size());
        else
            text += (f.fd ? "#0" : "") + hex(f.data, "");
        text += "\n";
    }
    return text;
}

std::string screen_lines(const std::vector<frame> &frames, bool timed)
{
    std::string text;
    for (const frame &f : frames) {
        char length[8];
        // FD lengths are bracketed two digits wide, classic ones one digit.
        std::snprintf(length, sizeof length, f.fd ? "[%02zu]" : "[%zu]", f.data.size());
        // Untimed lines leave out the time but keep the leading spaces, and extended IDs take one
        // space less before the length on FD frames.
        text += (timed ? " " + time_text(f) + " " : std::string(" ")) + " can0  " + id_text(f) +
                (f.can_id & 0x80000000 ? (f.fd ? "  " : "   ") : "  ") + length + " ";
        if (f.can_id & 0x40000000)
            text += " remote request";
        else if (!f.data.empty())
            text += " " + hex(f.data, " ");
        text += "\n";
    }
    return text;
}

const std::vector<uint8_t> EIGHT = {1, 2, 3, 4, 5, 6, 7, 8};

// PDU2 and PDU1 messages, a CAN FD frame, and what the J1939 layer never hands on: 11-bit,
// remote and error frames.
const std::vector<frame> MIXED = {
    {1607120998, 528012, 0x89F50374, EIGHT},
    {1607120998, 530000, 0x00000123, {0x11, 0x22}},
    {1607120998, 531000, 0x98EAFF45, {0x00, 0xEE, 0x00}},
    {1607120998, 532000, 0xC9F50374, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1607120998, 533000, 0x98EA2345, {0x14, 0xF0, 0x01}},
    {1607120999, 0, 0x8DF80503, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true},
    {1607120999, 1, 0x99F11422, {}},
};

// By the J1939 ID layout: 0x09F50374 has PDU format 0xF5, which is 240 or more, so the PGN keeps
// its low byte, 0x1F503 = 128259, from source 0x74. 0x18EAFF45 and 0x18EA2345 have format 0xEA,
// below 240, so the destination byte is dropped and both give 0xEA00 = 59904. The 11-bit and
// remote frames give no message. The FD frame keeps all 12 bytes, and the empty frame gives an
// empty message.
const std::vector<message> MIXED_MESSAGES = {
    at(1607120998, 528012, 128259, 0x74, EIGHT),
    at(1607120998, 531000, 59904, 0x45, {0x00, 0xEE, 0x00}),
    at(1607120998, 533000, 59904, 0x45, {0x14, 0xF0, 0x01}),
    at(1607120999, 0, 129029, 0x03, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
    at(1607120999, 1, 127252, 0x22, {}),
};

} // namespace

TEST(LogSource, EachFormatGivesTheSameMessages)
{
    // Every format, including each pcap byte order and time unit, must give the same messages. A
    // CR before the newline, a missing final newline and a leading UTF-8 byte-order mark are all
    // accepted.
    struct format_case {
        const char *name;
        std::string content;
        std::vector<message> expected;
    } cases[] = {
        {"log", log_lines(MIXED), MIXED_MESSAGES},
        {"screen with times", screen_lines(MIXED, true), MIXED_MESSAGES},
        {"pcap, little-endian, microseconds", as_text(pcap_file(false, false, MIXED)),
         MIXED_MESSAGES},
        {"pcap, big-endian, microseconds", as_text(pcap_file(true, false, MIXED)), MIXED_MESSAGES},
        {"pcap, little-endian, nanoseconds", as_text(pcap_file(false, true, MIXED)),
         MIXED_MESSAGES},
        {"pcap, big-endian, nanoseconds", as_text(pcap_file(true, true, MIXED)), MIXED_MESSAGES},
        {"log, CRLF",
         "(1607120998.528012) can0 09F50374#0102030405060708\r\n",
         {MIXED_MESSAGES[0]}},
        {"log, no newline at the end",
         "(1607120998.528012) can0 09F50374#0102030405060708",
         {MIXED_MESSAGES[0]}},
        {"log, byte-order mark",
         "\xEF\xBB\xBF(1607120998.528012) can0 09F50374#0102030405060708\n",
         {MIXED_MESSAGES[0]}},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_result result = read_text(c.content);
        ASSERT_TRUE(result.opened) << result.errors;
        EXPECT_EQ(result.messages, c.expected);
        EXPECT_EQ(result.errors, "");
        // A clean read reports nothing, so report_log_end returns false.
        EXPECT_FALSE(result.reported);
    }
}

TEST(LogSource, ScreenLinesWithoutTimesTakeTheTimeOfReading)
{
    timeval before;
    gettimeofday(&before, nullptr);
    // Screen lines without times take the clock at the moment they are read, so each time must
    // fall between the two clock readings taken around the read.
    log_result result = read_text(screen_lines(MIXED, false));
    timeval after;
    gettimeofday(&after, nullptr);

    ASSERT_EQ(result.messages.size(), MIXED_MESSAGES.size());
    for (std::size_t i = 0; i < result.messages.size(); i++) {
        message m = result.messages[i];
        const timeval &t = m.time;
        EXPECT_TRUE(t.tv_sec > before.tv_sec ||
                    (t.tv_sec == before.tv_sec && t.tv_usec >= before.tv_usec));
        EXPECT_TRUE(t.tv_sec < after.tv_sec ||
                    (t.tv_sec == after.tv_sec && t.tv_usec <= after.tv_usec));
        EXPECT_LT(t.tv_usec, 1000000);
        // With its time replaced by the expected one, each message must match in every other
        // field.
        m.time = MIXED_MESSAGES[i].time;
        EXPECT_EQ(m, MIXED_MESSAGES[i]);
    }
}

TEST(LogSource, OnlyTheNamedInterface)
{
    // Interface names must match in full: vcan1, can00 and can are passed over, which leaves only
    // the can0 line, message 1 of MIXED_MESSAGES.
    std::string text = log_lines({MIXED[0]}, "vcan1") + log_lines({MIXED[2]}, "can0") +
                       log_lines({MIXED[4]}, "can00") + log_lines({MIXED[0]}, "can");
    log_result result = read_text(text);
    EXPECT_EQ(result.messages, std::vector<message>{MIXED_MESSAGES[1]});
    EXPECT_EQ(result.errors, "");

    // A pcap file names no interface: all of its frames are taken.
    result = read_text(as_text(pcap_file(false, false, MIXED)), "vcan7");
    EXPECT_EQ(result.messages, MIXED_MESSAGES);
    EXPECT_EQ(result.errors, "");
}

TEST(LogSource, NoFramesOfTheNamedInterface)
{
    // The same path read_text uses, built here only to name it in the expected report.
    std::string path = temp_path("log");
    std::string text = log_lines({MIXED[0]}, "slcan0") + log_lines({MIXED[1]}, "vcan1") +
                       log_lines({MIXED[2]}, "slcan0") + "can0 garbage\n";
    log_result result = read_text(text);
    EXPECT_TRUE(result.messages.empty());
    EXPECT_TRUE(result.reported);
    EXPECT_EQ(result.errors, "n2k-listen: " + path +
                                 ": 1 unreadable line, the first is line 4\n"
                                 "n2k-listen: " +
                                 path + ": no frames of can0; it holds slcan0, vcan1\n");

    // Frames of the named interface that the J1939 layer skips are frames all the same.
    result = read_text(log_lines({MIXED[1]}, "can0") + log_lines({MIXED[0]}, "vcan1"));
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.errors, "");

    // Past the names it has room for, the list says there are more.
    text.clear();
    // Names past LOG_INTERFACES_MAX are not listed; the report ends with ", ..." instead.
    for (int i = 0; i < LOG_INTERFACES_MAX + 2; i++)
        text += log_lines({MIXED[0]}, ("vcan" + std::to_string(i)).c_str());
    result = read_text(text);
    std::string expected = "n2k-listen: " + path + ": no frames of can0; it holds vcan0";
    for (int i = 1; i < LOG_INTERFACES_MAX; i++)
        expected += ", vcan" + std::to_string(i);
    EXPECT_EQ(result.errors, expected + ", ...\n");
    std::remove(path.c_str());
}

TEST(LogSource, PgnFilter)
{
    // A filter of 0 takes every message; any other value passes only messages of exactly that PGN,
    // so 59905 and -1 match none.
    struct filter_case {
        int32_t filter;
        std::vector<message> expected;
    } cases[] = {
        {0, MIXED_MESSAGES},
        {59904, {MIXED_MESSAGES[1], MIXED_MESSAGES[2]}},
        {128259, {MIXED_MESSAGES[0]}},
        {59905, {}},
        {-1, {}},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(read_text(log_lines(MIXED), "can0", c.filter).messages, c.expected);
    }
}

TEST(LogSource, TransportBroadcastHasItsLastFramesTime)
{
    // A BAM of 9 bytes of PGN 65259 from 0x80, then its two TP.DT frames, between other traffic.
    std::string text = "(0000000010.000000) can0 1CECFF80#20090002FFEBFE00\n"
                       "(0000000010.050000) can0 09F50374#0102030405060708\n"
                       "(0000000010.100000) can0 1CEBFF80#0141424344454647\n"
                       "(0000000010.150000) can0 1CEBFF80#024849FFFFFFFFFF\n";
    // The reassembled message comes after the frame sent between its parts and carries the time of
    // its last TP.DT frame, 10.15 s, not the time of the announcement.
    log_result result = read_text(text);
    EXPECT_EQ(result.messages, (std::vector<message>{
                                   at(10, 50000, 128259, 0x74, EIGHT),
                                   at(10, 150000, 65259, 0x80,
                                      {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49}),
                               }));

    // The -p filter applies to the message, not to the frames that carry it.
    result = read_text(text, "can0", 65259);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].pgn, 65259u);
}

TEST(LogSource, UnreadableLines)
{
    const std::string good = "(1607120998.528012) can0 09F50374#0102030405060708";
    // longest is exactly LOG_LINE_MAX characters, padded with trailing spaces, and must still read
    // as a frame.
    std::string longest = good + std::string(LOG_LINE_MAX - good.size(), ' ');
    // Blank lines are never unreadable but still count for line numbers. A NUL byte, more than 8
    // data bytes in a classic frame, or data that does not match its stated length makes a line
    // unreadable. A CR at the end is not counted against LOG_LINE_MAX, but one character more, a
    // space or a CR and a space, is. In the across-reads case, LOG_READ_SIZE - LOG_LINE_MAX - 1
    // newlines, the line and its CR fill exactly LOG_READ_SIZE bytes, so the LF arrives in the
    // next read.
    struct unreadable_case {
        const char *name;
        std::string content;
        std::size_t messages;
        const char *report; // after the path
    } cases[] = {
        {"cut short at the end", good + "\n" + good.substr(0, 30), 1,
         ": 1 unreadable line, the first is line 2\n"},
        {"cut short with its newline", good.substr(0, 30) + "\n" + good + "\n", 1,
         ": 1 unreadable line, the first is line 1\n"},
        {"bad hex, blank lines counted",
         "\n\n" + good + "\ncan0 09F50374#0G\n\n  \n" + good + "\n(1.0) vcan1 123#X\n", 2,
         ": 2 unreadable lines, the first is line 4\n"},
        {"data not matching its length", "  can0  09F50374   [8]  01 02\n" + good + "\n", 1,
         ": 1 unreadable line, the first is line 1\n"},
        {"more than 8 bytes", good + "09\n" + good + "\n", 1,
         ": 1 unreadable line, the first is line 1\n"},
        {"a NUL byte", good + "\n" + good + std::string(1, '\0') + "\n" + good + "\n", 2,
         ": 1 unreadable line, the first is line 2\n"},
        {"the longest line", longest + "\n" + longest + "\r\n" + longest, 3, ""},
        // The longest line with its CR, cut after the CR by the end of a read.
        {"the longest line across reads",
         std::string(LOG_READ_SIZE - LOG_LINE_MAX - 1, '\n') + longest + "\r\n" + good + "\n", 2,
         ""},
        {"a line too long", longest + " \n" + good + "\n" + longest + "\r \r\n" + good + "\n", 2,
         ": 2 unreadable lines, the first is line 1\n"},
        {"a line far too long", std::string(3 * LOG_READ_SIZE, 'x') + "\n" + good + "\n", 1,
         ": 1 unreadable line, the first is line 1\n"},
        {"a line far too long at the end", good + "\n" + std::string(3 * LOG_READ_SIZE, 'x'), 1,
         ": 1 unreadable line, the first is line 2\n"},
        {"only unreadable lines", "hello\nworld\n", 0,
         ": 2 unreadable lines, the first is line 1\n"},
    };
    std::string path = temp_path("log");
    for (const unreadable_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_result result = read_text(c.content);
        EXPECT_EQ(result.messages.size(), c.messages);
        EXPECT_EQ(result.errors, *c.report ? "n2k-listen: " + path + c.report : "");
        // report_log_end returns true in each case that writes a report and false in each that
        // does not.
        EXPECT_EQ(result.reported, *c.report != '\0');
    }
    std::remove(path.c_str());
}

TEST(LogSource, ManyReadsWorth)
{
    // Lines of changing lengths across many reads, none lost or read twice.
    std::string text;
    std::vector<message> expected;
    for (int i = 0; i < 20000; i++) {
        // Each line holds i % 9 data bytes, 0 to 8, so line lengths keep changing across read
        // boundaries.
        std::vector<uint8_t> data(i % 9, static_cast<uint8_t>(i));
        uint8_t source = static_cast<uint8_t>(i % 250);
        // The source, i % 250, becomes the ID's low byte, and times climb by one second per line.
        frame f{1000000 + i, i % 1000000, 0x89F50300u | source, data};
        // Every third line is a screen line and the rest are log lines in the same file; every
        // seventh is followed by a blank line.
        text += (i % 3 == 0 ? screen_lines({f}, true) : log_lines({f})) + (i % 7 ? "" : "\n");
        expected.push_back(at(1000000 + i, i % 1000000, 128259, source, data));
    }
    log_result result = read_text(text);
    EXPECT_EQ(result.messages, expected);
    EXPECT_EQ(result.errors, "");
}

TEST(LogSource, PcapRecordsThatCannotBeRead)
{
    std::string path = temp_path("log");
    std::vector<uint8_t> file = pcap_file(false, false, {MIXED[0]});

    // A record of a size no frame has, between two good ones, is passed over alone.
    std::vector<uint8_t> odd = file;
    put_32(odd, 1, false);
    put_32(odd, 0, false);
    put_32(odd, 20, false);
    put_32(odd, 20, false);
    odd.insert(odd.end(), 20, 0);
    put_pcap_record(odd, false, false, MIXED[2]);
    log_result result = read_text(as_text(odd));
    EXPECT_EQ(result.messages, (std::vector<message>{MIXED_MESSAGES[0], MIXED_MESSAGES[1]}));
    EXPECT_EQ(result.errors, "n2k-listen: " + path + ": 1 unreadable line, the first is line 2\n");

    // A file cut short ends with one unreadable record, wherever the cut is.
    std::vector<uint8_t> whole = pcap_file(true, true, {MIXED[0], MIXED[2]});
    // The header is 24 bytes and each classic record 32, so the cuts fall one byte into the second
    // record, just after its 16-byte record header, and one byte before its end.
    for (std::size_t cut : {24u + 32u + 1u, 24u + 32u + 16u, 24u + 32u + 31u}) {
        SCOPED_TRACE(cut);
        result = read_text(as_text(std::vector<uint8_t>(whole.begin(), whole.begin() + cut)));
        EXPECT_EQ(result.messages, std::vector<message>{MIXED_MESSAGES[0]});
        EXPECT_EQ(result.errors,
                  "n2k-listen: " + path + ": 1 unreadable line, the first is line 2\n");
    }

    // One larger than any frame's is passed over whole, however the reads cut it.
    for (std::size_t padding : {0u, 200000u}) {
        SCOPED_TRACE(padding);
        // padding / 32 11-bit frames, 6,250 of them for 200000, give no messages but each counts
        // as a line, so the large record is line padding / 32 + 2.
        std::vector<uint8_t> large =
            pcap_file(false, false, std::vector<frame>(padding / 32, MIXED[1]));
        put_pcap_record(large, false, false, MIXED[0]);
        put_32(large, 1, false);
        put_32(large, 0, false);
        put_32(large, 100000, false);
        put_32(large, 100000, false);
        large.insert(large.end(), 100000, 0xFF);
        put_pcap_record(large, false, false, MIXED[2]);
        result = read_text(as_text(large));
        EXPECT_EQ(result.messages, (std::vector<message>{MIXED_MESSAGES[0], MIXED_MESSAGES[1]}));
        EXPECT_EQ(result.errors, "n2k-listen: " + path + ": 1 unreadable line, the first is line " +
                                     std::to_string(padding / 32 + 2) + "\n");
    }

    // A record that claims to be huge takes the rest of the file with it.
    std::vector<uint8_t> huge = file;
    put_32(huge, 1, false);
    put_32(huge, 0, false);
    // 0x7FFFFFFF as the record's length reaches past the end of the file, so the good record
    // written after it is never read.
    put_32(huge, 0x7FFFFFFF, false);
    put_32(huge, 0x7FFFFFFF, false);
    put_pcap_record(huge, false, false, MIXED[2]);
    result = read_text(as_text(huge));
    EXPECT_EQ(result.messages, std::vector<message>{MIXED_MESSAGES[0]});
    EXPECT_EQ(result.errors, "n2k-listen: " + path + ": 1 unreadable line, the first is line 2\n");

    // The header alone: a capture of no frames.
    result = read_text(as_text(pcap_header(false, false)));
    EXPECT_TRUE(result.opened);
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.errors, "");
    std::remove(path.c_str());
}

TEST(LogSource, EmptyFile)
{
    log_result result = read_text("");
    EXPECT_TRUE(result.opened);
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.errors, "");
    EXPECT_FALSE(result.reported);

    // Lines that are empty or hold only a CR or spaces are neither messages nor unreadable.
    result = read_text("\n\r\n  \n");
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.errors, "");
}

TEST(LogSource, FilesThatCannotBeRead)
{
    std::string missing = temp_path("missing");
    std::remove(missing.c_str());
    std::string directory = temp_path("directory");
    mkdir(directory.c_str(), 0700);
    std::string ethernet = temp_path("ethernet");
    write_file(ethernet, as_text(pcap_header(false, false, 1)));
    std::string pcapng = temp_path("pcapng");
    write_file(pcapng, std::string("\x0A\x0D\x0D\x0A\x1C\0\0\0\x4D\x3C\x2B\x1A", 12));
    std::string short_header = temp_path("short");
    write_file(short_header, as_text(pcap_header(true, false)).substr(0, 20));

    // System errors print the path and the system's message with no program prefix. Files that
    // open but are not SocketCAN pcap captures get the n2k-listen prefix: link type 1, the twelve
    // bytes written to the pcapng file, and a header cut to 20 of its 24 bytes.
    struct refusal_case {
        std::string path;
        std::string errors;
    } cases[] = {
        {missing, missing + ": No such file or directory\n"},
        {directory, directory + ": Is a directory\n"},
        {ethernet, "n2k-listen: " + ethernet + ": not a SocketCAN pcap file\n"},
        {pcapng, "n2k-listen: " + pcapng + ": not a SocketCAN pcap file\n"},
        {short_header, "n2k-listen: " + short_header + ": not a SocketCAN pcap file\n"},
    };
    for (const refusal_case &c : cases) {
        log_result result = read_path(c.path);
        EXPECT_FALSE(result.opened);
        EXPECT_EQ(result.errors, c.errors);
    }

    // Root is not held back by permission bits, so the locked-file case runs only for other users.
    if (geteuid() != 0) {
        std::string locked = temp_path("locked");
        write_file(locked, log_lines(MIXED));
        chmod(locked.c_str(), 0);
        log_result result = read_path(locked);
        EXPECT_FALSE(result.opened);
        EXPECT_EQ(result.errors, locked + ": Permission denied\n");
        std::remove(locked.c_str());
    }
    for (const std::string &made : {directory, ethernet, pcapng, short_header})
        std::remove(made.c_str());
}

TEST(LogSource, StoppedEarlyReportsOnlyUnreadableLines)
{
    std::string path = temp_path("log");
    write_file(path, "bad\n" + log_lines(MIXED, "vcan1"));
    // Every frame in the file is on vcan1, so the first read already returns LOG_END.
    ASSERT_TRUE(open_log_source(&the_log, path.c_str(), "can0", 0));
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    uint32_t pgn;
    uint8_t source;
    timeval time;
    ASSERT_EQ(read_log_message(&the_log, buffer, &pgn, &source, &time), LOG_END);
    // With at_end false, only the unreadable line is reported, not the missing can0 frames that a
    // read to the end would add.
    std::string errors = capture_stderr([] { EXPECT_TRUE(report_log_end(&the_log, false)); });
    close_log_source(&the_log);
    EXPECT_EQ(errors, "n2k-listen: " + path + ": 1 unreadable line, the first is line 1\n");
    std::remove(path.c_str());
}

namespace
{

// Runs body with a pipe as standard input; body gets the pipe's writing end, and closes it.
void with_standard_input(const std::function<void(int)> &body)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    // The pipe's read end becomes descriptor 0 and its own copy is closed, so once body closes the
    // writer, reading descriptor 0 reaches end of file.
    ASSERT_EQ(dup2(ends[0], 0), 0);
    close(ends[0]);
    body(ends[1]);
    // Standard input is put back, and the saved copy closed, after body returns.
    dup2(saved, 0);
    close(saved);
}

void write_all(int fd, const std::string &text)
{
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A handler that does nothing, so SIGALRM interrupts a blocking call without ending the process.
void ignore_signal(int) {}

} // namespace

TEST(LogSource, StandardInput)
{
    with_standard_input([](int writer) {
        // The first line is unreadable, so the report names "-" as the path.
        write_all(writer, "bad\n" + log_lines(MIXED));
        close(writer);
        log_result result;
        result.errors =
            capture_stderr([&] { result.opened = open_log_source(&the_log, "-", "can0", 0); });
        ASSERT_TRUE(result.opened);
        read_to_end(&result, true);
        EXPECT_EQ(result.messages, MIXED_MESSAGES);
        EXPECT_EQ(result.errors, "n2k-listen: -: 1 unreadable line, the first is line 1\n");
        // Standard input stays open.
        EXPECT_GE(fcntl(0, F_GETFD), 0);
    });
}

TEST(LogSource, SignalDuringTheFirstRead)
{
    // Nothing has arrived yet when a signal comes: open must not wait on, and the first read
    // decides the format once the bytes are there.
    struct sigaction action {
    };
    // sa_flags stays zero, so SA_RESTART is not set and a read interrupted by the signal fails
    // with EINTR instead of resuming.
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);

    with_standard_input([](int writer) {
        // Again and again, in case the first one came before the read began.
        itimerval timer{};
        // Fires first after 20 ms and then every 20 ms.
        timer.it_value.tv_usec = 20000;
        timer.it_interval.tv_usec = 20000;
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        bool opened = open_log_source(&the_log, "-", "can0", 0);
        // The timer is stopped before any bytes are written, so the reads below run without
        // signals.
        timer = {};
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        ASSERT_TRUE(opened);

        uint8_t buffer[RECEIVE_BUFFER_SIZE];
        uint32_t pgn;
        uint8_t source;
        timeval time;
        // The pcap header arrives in two writes, 10 bytes and then the rest, so the format is
        // decided from more than one read.
        write_all(writer, as_text(pcap_file(true, false, MIXED)).substr(0, 10));
        write_all(writer, as_text(pcap_file(true, false, MIXED)).substr(10));
        close(writer);
        // The first message is the 8 bytes of PGN 128259, and the remaining ones follow without
        // errors.
        ASSERT_EQ(read_log_message(&the_log, buffer, &pgn, &source, &time), 8);
        EXPECT_EQ(pgn, 128259u);
        log_result rest;
        read_to_end(&rest, true);
        EXPECT_EQ(rest.messages.size(), MIXED_MESSAGES.size() - 1);
        EXPECT_EQ(rest.errors, "");
    });
    sigaction(SIGALRM, &previous, nullptr);
}

TEST(LogSource, ReadErrors)
{
    // A descriptor 0 that cannot be read: the first read fails in open.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    std::string path = temp_path("write-only");
    write_file(path, "");
    // Opened for writing only, so reading from descriptor 0 fails with EBADF.
    FILE *write_only = std::fopen(path.c_str(), "w");
    ASSERT_NE(write_only, nullptr);
    ASSERT_EQ(dup2(fileno(write_only), 0), 0);
    std::string errors =
        capture_stderr([] { EXPECT_FALSE(open_log_source(&the_log, "-", "can0", 0)); });
    // A system error prints "-" and the system's message, with no program prefix.
    EXPECT_EQ(errors, "-: Bad file descriptor\n");
    // Standard input is put back before the write-only file is closed and removed.
    dup2(saved, 0);
    close(saved);
    std::fclose(write_only);
    std::remove(path.c_str());
}

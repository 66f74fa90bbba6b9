// Reading a recorded log with -r: the formats, what is skipped and told, and the end of the file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "listener_process.h"
#include "test_files.h"

namespace
{

// A temporary file for one test, removed with it.
struct temporary_file {
    std::string path;

    // Each file gets a directory of its own, so its name can be one the listener looks for, such
    // as the description file's, without clashing with another test's.
    explicit temporary_file(const std::string &text, const char *name = "capture.log")
    {
        char dir_template[] = "/tmp/n2k-log-XXXXXX";
        if (mkdtemp(dir_template) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = std::string(dir_template) + "/" + name;
        write_file(path, text);
    }
    // Removes the file, then its directory: everything in path up to its last slash.
    ~temporary_file()
    {
        std::remove(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
};

// Reads the file as can0's recorded traffic, with any further options after it.
run_result run_log(const std::string &path, std::vector<std::string> more_args = {})
{
    run_options options;
    options.args = {"can0", "-r", path};
    options.args.insert(options.args.end(), more_args.begin(), more_args.end());
    return run_listener(options);
}

// What the listener prints around its messages: the can0 banner, the messages, then the closing
// line.
std::string described(const char *file)
{
    return std::string(BANNER_CAN0) + file + CLOSING;
}

// One frame, in each of the forms the listener reads.
struct frame {
    uint32_t seconds;
    uint32_t micros;
    const char *interface_name;
    uint32_t id; // 29 bits with the extended flag, or 11 bits
    // The SocketCAN flags the frame is written with; flexible makes it a CAN FD frame.
    bool extended;
    bool remote;
    bool error;
    bool flexible;
    std::vector<uint8_t> data;
};

// Two upper-case hex digits per byte, joined by between.
std::string hex(const std::vector<uint8_t> &data, const char *between)
{
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < data.size(); i++) {
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        text += (i > 0 ? between : "") + std::string(pair);
    }
    return text;
}

// An error frame is written with the error flag added and always with 8 digits; otherwise a 29-bit
// identifier gets 8 digits and an 11-bit one 3. For example MIXED's error frame, id 4, is written
// 20000004.
std::string id_text(const frame &f)
{
    char text[16];
    uint32_t id = f.id | (f.error ? 0x20000000u : 0);
    std::snprintf(text, sizeof text, f.extended || f.error ? "%08X" : "%03X", id);
    return text;
}

std::string time_text(const frame &f)
{
    char text[32];
    // Ten digits of seconds and six of microseconds, zero-padded, in parentheses.
    std::snprintf(text, sizeof text, "(%010u.%06u)", f.seconds, f.micros);
    return text;
}

// candump -l: "(time) can0 09F50374#0102"
std::string log_line(const frame &f)
{
    std::string line = time_text(f) + " " + f.interface_name + " " + id_text(f) + "#";
    // A remote frame is "R", followed by its length only when data is given.
    if (f.remote)
        return line + "R" + (f.data.empty() ? "" : std::to_string(f.data.size())) + "\n";
    if (f.flexible)
        return line + "#0" + hex(f.data, "") + "\n";
    return line + hex(f.data, "") + "\n";
}

// candump -ta: " (time)  can0  09F50374   [2]  01 02"
std::string screen_line(const frame &f)
{
    char length[8];
    // A CAN FD length takes two digits, as [16]; a classic one is written as is, as [2].
    std::snprintf(length, sizeof length, f.flexible ? "[%02zu]" : "[%zu]", f.data.size());
    std::string line = " " + time_text(f) + "  " + f.interface_name + "  " + id_text(f) +
                       (f.extended || f.error ? "   " : "   ") + length;
    if (f.remote)
        return line + "  remote request\n";
    // An empty frame ends right after its length.
    return line + (f.data.empty() ? "" : "  " + hex(f.data, " ")) + "\n";
}

// Writes the four bytes most significant first when big_endian, least significant first otherwise.
void put32(std::string &out, uint32_t value, bool big_endian)
{
    for (int i = 0; i < 4; i++) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        out += static_cast<char>(value >> shift & 0xFF);
    }
}

void put16(std::string &out, uint16_t value, bool big_endian)
{
    out += static_cast<char>(big_endian ? value >> 8 : value & 0xFF);
    out += static_cast<char>(big_endian ? value & 0xFF : value >> 8);
}

// As tcpdump writes a SocketCAN capture: link type 227, the CAN id big-endian whatever the
// file's byte order.
std::string pcap_file(const std::vector<frame> &frames, bool big_endian, bool nanoseconds)
{
    std::string out;
    // The pcap file header: the magic number, whose second form marks nanosecond timestamps and
    // whose byte order gives the file's, then version 2.4, zero time zone and accuracy, a snapshot
    // length of 262144 and the link type.
    put32(out, nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, big_endian);
    put16(out, 2, big_endian);
    put16(out, 4, big_endian);
    put32(out, 0, big_endian);
    put32(out, 0, big_endian);
    put32(out, 262144, big_endian);
    put32(out, 227, big_endian);
    for (const frame &f : frames) {
        // Each record holds a SocketCAN frame: the 4-byte identifier with its flags, a length
        // byte, a flags byte, two reserved bytes and the data zero-padded to 8 bytes, or to 64 for
        // CAN FD.
        std::size_t size = f.flexible ? 72 : 16;
        put32(out, f.seconds, big_endian);
        // The extra 999 nanoseconds must be cut off, not rounded, to give back the microseconds
        // the other forms print; for example 528012 becomes 528012999.
        put32(out, nanoseconds ? f.micros * 1000 + 999 : f.micros, big_endian);
        // Captured and original length are both the whole record.
        put32(out, static_cast<uint32_t>(size), big_endian);
        put32(out, static_cast<uint32_t>(size), big_endian);
        uint32_t id = f.id | (f.extended ? 0x80000000u : 0) | (f.remote ? 0x40000000u : 0) |
                      (f.error ? 0x20000000u : 0);
        // The identifier is big-endian whatever the file's order.
        put32(out, id, true);
        out += static_cast<char>(f.data.size());
        // 0x04 in the flags byte marks a CAN FD frame.
        out += static_cast<char>(f.flexible ? 0x04 : 0);
        out += '\0';
        out += '\0';
        std::string data(f.data.begin(), f.data.end());
        data.resize(size - 8, '\0');
        out += data;
    }
    return out;
}

// Every kind of frame: PDU2 and PDU1 (to one node and to all), an empty one, 11-bit, remote,
// error and CAN FD frames.
const std::vector<frame> MIXED = {
    {1607120998, 528012, "can0", 0x09F50374, true, false, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
    {1607120998, 600000, "can0", 0x18EA2345, true, false, false, false, {0x00, 0xEE, 0x00}},
    {1607120998, 700001, "can0", 0x18EAFF45, true, false, false, false, {}},
    {1607120998, 800000, "can0", 0x123, false, false, false, false, {1, 2}},
    {1607120998, 900000, "can0", 0x09F50374, true, true, false, false, {}},
    {1607120999, 0, "can0", 0x00000004, false, false, true, false, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1607120999,
     100000,
     "can0",
     0x0DF80503,
     true,
     false,
     false,
     true,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {1607120999, 999999, "can0", 0x09F11223, true, false, false, false, {0xFF}},
};

// Five of MIXED's eight frames make messages; the 11-bit, remote and error frames make none. The
// identifier gives source and PGN: 0x09F50374 has source 0x74 = 116 and PGN 0x09F503 & 0x3FFFF =
// 0x1F503 = 128259, while 0x18EA2345 is PDU1, so its low byte 0x23 is a destination and the PGN is
// 0xEA00 = 59904, from source 69. The 16-byte CAN FD frame comes out whole, being longer than 8
// bytes.
const char MIXED_PRINTED[] =
    "(1607120998.528012) PGN: 128259  SRC: 116  LEN: 8    DATA: 01 02 03 04 05 06 07 08 \n"
    "(1607120998.600000) PGN: 59904   SRC: 69   LEN: 3    DATA: 00 EE 00 \n"
    "(1607120998.700001) PGN: 59904   SRC: 69   LEN: 0    DATA: \n"
    "(1607120999.100000) PGN: 129029  SRC: 3    LEN: 16   DATA: 00 01 02 03 04 05 06 07 08 09 "
    "0A 0B 0C 0D 0E 0F \n"
    "(1607120999.999999) PGN: 127250  SRC: 35   LEN: 1    DATA: FF \n";

} // namespace

// One sequence of frames, written in each of the four file forms, must print exactly MIXED_PRINTED
// with the times -t adds, with no error and exit status 0.
TEST(RecordedLog, EachFormatGivesTheSameMessages)
{
    std::string log, screen;
    for (const frame &f : MIXED) {
        log += log_line(f);
        screen += screen_line(f);
    }
    struct {
        const char *what;
        std::string file;
    } formats[] = {
        {"candump -l", log},
        {"candump -ta", screen},
        {"pcap, little-endian, microseconds", pcap_file(MIXED, false, false)},
        {"pcap, big-endian, nanoseconds cut", pcap_file(MIXED, true, true)},
    };
    for (const auto &format : formats) {
        SCOPED_TRACE(format.what);
        // A fresh file per form, removed at the end of its pass.
        temporary_file file(format.file);
        run_result r = run_log(file.path, {"-t"});
        EXPECT_EQ(r.out, described(MIXED_PRINTED));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_status, 0);
    }
}

TEST(RecordedLog, TheSameMessagesAsTheBusDelivers)
{
    // The same capture is fed once through the simulated bus and once read as a log, first raw and
    // then with -j and the shipped description file, and the two outputs must match byte for byte.
    std::string capture = read_file(N2K_SOURCE_DIR "/captures/demo.log");
    temporary_file file(capture);
    for (std::vector<std::string> mode :
         {std::vector<std::string>{}, {"-j", "-c", N2K_SOURCE_DIR "/share/n2k-devices.conf"}}) {
        run_options live;
        live.args = {"can0"};
        live.args.insert(live.args.end(), mode.begin(), mode.end());
        live.feed = capture.c_str();
        run_result from_bus = run_listener(live);
        run_result from_log = run_log(file.path, mode);

        // Over 10000 bytes of output shows that the capture made messages, so the outputs are not
        // equal merely by both being empty.
        EXPECT_GT(from_bus.out.size(), 10000u);
        EXPECT_EQ(from_log.out, from_bus.out);
        EXPECT_EQ(from_log.err, "");
        EXPECT_EQ(from_log.exit_status, 0);
        // Nothing reaches the bus while a log is read.
        EXPECT_EQ(log_lines(from_log.log, "socket"), std::vector<std::string>{});
    }
}

// Each -p value runs against the same log as an unfiltered run. 59904 keeps both messages of that
// PGN, the one to node 0x23 and the one to all; 0 is expected to print as much as no filter, and
// -1 nothing between the banner and the closing line.
TEST(RecordedLog, PgnFilterKeepsOnlyItsMessages)
{
    std::string log;
    for (const frame &f : MIXED)
        log += log_line(f);
    temporary_file file(log);
    struct {
        const char *pgn;
        const char *printed;
    } cases[] = {
        {"59904", "PGN: 59904   SRC: 69   LEN: 3    DATA: 00 EE 00 \n"
                  "PGN: 59904   SRC: 69   LEN: 0    DATA: \n"},
        {"127250", "PGN: 127250  SRC: 35   LEN: 1    DATA: FF \n"},
        {"0", nullptr},
        {"-1", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pgn);
        run_result every = run_log(file.path);
        run_result r = run_log(file.path, {"-p", c.pgn});
        // A printed of nullptr stands for the unfiltered output.
        EXPECT_EQ(r.out, c.printed != nullptr ? described(c.printed) : every.out);
        EXPECT_EQ(r.exit_status, 0);
    }
}

// A fast packet and a broadcast, two frames each, are interleaved with each other and with a
// single-frame message, and each must come out once its last frame arrives, stamped with that
// frame's time.
TEST(RecordedLog, FastPacketsAndBroadcastsSpreadOverTheLog)
{
    // The description file marks 129029 as a fast packet and gives 65240 one field; 127250 is not
    // described, so it prints with no description and no fields.
    const char description[] = "[PGN_129029]\nname = Fix\nfast_packet = yes\n"
                               "field_1 = sid, u, 0, 8, 1, 0,\nfield_2 = last, u, 9, 8, 1, 0,\n"
                               "[PGN_65240]\nname = Commanded\nfield_1 = eighth, u, 7, 8, 1, 0,\n";
    temporary_file descriptions(description, "n2k-devices.conf");
    // 0DF80503 is PGN 129029 from source 3. Its first frame holds counter 0x20, length 0x0A and
    // six bytes 07 01 02 03 04 05; the second, counter 0x21, adds seven, of which the 10 - 6 = 4
    // needed are 06 07 08 09, so the expected sid 7 and last 9 are the payload's first and tenth
    // bytes.
    temporary_file file("(1.000001) can0 0DF80503#200A070102030405\n"
                        "(1.000002) can0 09F11223#00\n"
                        "(1.000003) can0 1CECFF45#20090002FFD8FE00\n"
                        "(1.000004) can0 0DF80503#2106070809AAFFFF\n"
                        "(1.000005) can0 1CEBFF45#0101020304050607\n"
                        "(1.000006) can0 1CEBFF45#0208FFFFFFFFFFFF\n");
    // 1CECFF45 is a TP.CM from source 69 to 255: control 0x20 (32, the announcement), size 0x0009,
    // 2 packets, the unused byte and PGN 0x00FED8 = 65240. The TP.DT frames 1CEBFF45 bring packet
    // 1, bytes 01 to 07, and packet 2, 08 FF and padding, so the expected eighth, 8, is the eighth
    // of the 9 bytes.
    run_result r = run_log(file.path, {"-j", "-t", "-c", descriptions.path});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // The order is that of completion: 127250 at 1.000002, the fast packet at its second frame at
    // 1.000004, the broadcast at its last data frame at 1.000006.
    EXPECT_EQ(r.out, described("{\n"
                               "  \"timestamp\": \"1970-01-01T00:00:01.000002Z\",\n"
                               "  \"pgn\": 127250,\n"
                               "  \"sourceAddress\": 35,\n"
                               "  \"payloadLength\": 1,\n"
                               "  \"fields\": {\n"
                               "\n"
                               "  }\n"
                               "}\n"
                               "{\n"
                               "  \"timestamp\": \"1970-01-01T00:00:01.000004Z\",\n"
                               "  \"pgn\": 129029,\n"
                               "  \"description\": \"Fix\",\n"
                               "  \"sourceAddress\": 3,\n"
                               "  \"payloadLength\": 10,\n"
                               "  \"fields\": {\n"
                               "    \"sid\": 7.0000,\n"
                               "    \"last\": 9.0000\n"
                               "  }\n"
                               "}\n"
                               "{\n"
                               "  \"timestamp\": \"1970-01-01T00:00:01.000006Z\",\n"
                               "  \"pgn\": 65240,\n"
                               "  \"description\": \"Commanded\",\n"
                               "  \"sourceAddress\": 69,\n"
                               "  \"payloadLength\": 9,\n"
                               "  \"fields\": {\n"
                               "    \"eighth\": 8.0000\n"
                               "  }\n"
                               "}\n"));
}

TEST(RecordedLog, UnreadableLinesAreSkippedCountedAndTold)
{
    // 4100 hex digits take the line past 4 KiB.
    std::string too_long = "(1.0) can0 09F50374#" + std::string(4100, '0') + "\n";
    // The NUL sits inside the identifier.
    std::string with_nul = "(1.3) can0 09F1" + std::string(1, '\0') + "1223#01\n";
    std::string text = std::string("(1.0) can0 09F11223#01\n") +
                       "(1.1) can0 09F11223#0G\n" +                 // 2: bad hex
                       "  can0  09F11223   [3]  01 02\n" +          // 3: short of its [len]
                       "(1.2) can0 09F11223#010203040506070809\n" + // 4: nine bytes, classic
                       "\n" + with_nul +                            // 6: a NUL byte
                       "\r\n" + too_long +                          // 8: over 4 KiB
                       "(1.4) can0 09f11223#0a\r\n" +               // lower case and a CR
                       "(1.5) can0 09F1122";                        // 10: cut short
    temporary_file file(text);
    run_result r = run_log(file.path);
    EXPECT_EQ(r.out, described("PGN: 127250  SRC: 35   LEN: 1    DATA: 01 \n"
                               "PGN: 127250  SRC: 35   LEN: 1    DATA: 0A \n"));
    EXPECT_EQ(r.err, "n2k-listen: " + file.path + ": 6 unreadable lines, the first is line 2\n");
    EXPECT_EQ(r.exit_status, 1);

    // A last line without its newline whose data has an odd number of digits is unreadable, and a
    // single such line is told in the singular.
    temporary_file one("(1.0) can0 09F11223#01\n(1.1) can0 09F11223#0");
    r = run_log(one.path);
    EXPECT_EQ(r.err, "n2k-listen: " + one.path + ": 1 unreadable line, the first is line 2\n");
    EXPECT_EQ(r.exit_status, 1);

    // A whole last line without its newline is read.
    temporary_file whole("(1.0) can0 09F11223#01");
    r = run_log(whole.path);
    EXPECT_EQ(r.out, described("PGN: 127250  SRC: 35   LEN: 1    DATA: 01 \n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

// Frames of other interfaces are skipped and not counted as unreadable; when none is of can0, the
// interfaces the file does hold are told, each once and in the order first seen. The unreadable
// can00 line is not among them.
TEST(RecordedLog, AFileWithoutFramesOfTheInterfaceSaysWhatItHolds)
{
    temporary_file file("(1.0) slcan0 09F11223#01\n"
                        "(1.1) vcan1 123#01\n"
                        "(1.2) slcan0 09F11223#02\n"
                        "(1.3) can00 09F11223#ZZ\n");
    run_result r = run_log(file.path);
    EXPECT_EQ(r.out, described(""));
    EXPECT_EQ(r.err, "n2k-listen: " + file.path + ": 1 unreadable line, the first is line 4\n" +
                         "n2k-listen: " + file.path +
                         ": no frames of can0; it holds slcan0, vcan1\n");
    EXPECT_EQ(r.exit_status, 1);

    // An 11-bit frame of the interface is a frame of it, though it makes no message.
    temporary_file eleven("(1.0) can0 123#01\n(1.1) can1 09F11223#01\n");
    // The can1 frame is skipped without a word, since can0 has a frame.
    r = run_log(eleven.path);
    EXPECT_EQ(r.out, described(""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

// An empty file is a log without frames: banner, closing line and no complaint. A file that cannot
// be read stops the listener before its banner, with exit status 1 and no socket opened on the
// bus.
TEST(RecordedLog, EmptyMissingAndUnreadableFiles)
{
    temporary_file empty("");
    run_result r = run_log(empty.path);
    EXPECT_EQ(r.out, described(""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);

    struct {
        std::string path;
        std::string err;
    } cases[] = {
        {"/nonexistent/candump.log", "/nonexistent/candump.log: No such file or directory\n"},
        {"/", "/: Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        r = run_log(c.path);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(log_lines(r.log, "socket"), std::vector<std::string>{});
    }

    // A pcapng file starts with the section header block type 0A 0D 0D 0A; it is told apart from
    // the SocketCAN pcap form and refused.
    std::string pcapng = std::string("\x0A\x0D\x0D\x0A", 4) + std::string(24, '\0');
    temporary_file other(pcapng);
    r = run_log(other.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "n2k-listen: " + other.path + ": not a SocketCAN pcap file\n");
    EXPECT_EQ(r.exit_status, 1);
}

// -r - reads standard input, which the error names as "-".
TEST(RecordedLog, StandardInputUntilItEnds)
{
    temporary_file file("(1.0) can0 09F11223#01\nnot a frame\n");
    run_options options;
    options.args = {"can0", "-r", "-"};
    // A regular file as standard input ends like any file.
    options.stdin_path = file.path.c_str();
    run_result r = run_listener(options);
    EXPECT_EQ(r.out, described("PGN: 127250  SRC: 35   LEN: 1    DATA: 01 \n"));
    EXPECT_EQ(r.err, "n2k-listen: -: 1 unreadable line, the first is line 2\n");
    EXPECT_EQ(r.exit_status, 1);
}

// Standard input is a FIFO that run_listener opens for reading and writing, so the listener holds
// a writing end itself and its read never reaches end of file; only the signal can end the run.
// Each signal ends it after printing what was read, with status 0, or 1 when an unreadable line
// was told.
TEST(RecordedLog, AStopSignalWhileAPipeWaits)
{
    struct {
        int signal;
        std::string written;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {SIGTERM, "(1.0) can0 09F11223#01\n", "PGN: 127250  SRC: 35   LEN: 1    DATA: 01 \n", "",
         0},
        {SIGINT, "", "", "", 0},
        // What was read is told; that the rest held no frame of the interface cannot be.
        {SIGHUP, "garbage\n(1.0) vcan0 09F11223#01\n", "",
         "n2k-listen: -: 1 unreadable line, the first is line 1\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signal);
        char dir_template[] = "/tmp/n2k-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        std::string fifo = std::string(dir_template) + "/pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

        run_options options;
        options.args = {"can0", "-r", "-"};
        options.stdin_path = fifo.c_str();
        options.while_running = [&](pid_t pid, const std::string &) {
            // Opening the FIFO for writing does not block, as the listener already holds it open
            // for reading.
            int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, c.written.data(), c.written.size()),
                      static_cast<ssize_t>(c.written.size()));
            // Blocked in a read of the empty pipe, whose other end the listener holds too.
            ASSERT_TRUE(wait_for_syscall(pid, {0}));
            // A second check 50 ms later makes sure the read is where the listener stays, not a
            // passing call, before the signal is sent.
            usleep(50000);
            ASSERT_TRUE(wait_for_syscall(pid, {0}));
            kill(pid, c.signal);
            // Closing this writer cannot end the read, as the listener still holds a writing end
            // of its own.
            close(writer);
        };
        run_result r = run_listener(options);
        EXPECT_EQ(r.out, described(c.out.c_str()));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_status, c.status);
        // The FIFO and its directory are removed by hand, as no temporary_file holds them.
        std::remove(fifo.c_str());
        rmdir(dir_template);
    }
}

// Reads arbitrary bytes as a recorded log, text or pcap, through a memory file, and hands every
// message on as the listener does: to the raw writer, and through the fast-packet reassembly to
// the JSON writer with its time. Checks that each message stays within its bounds, that each raw
// line is one line, that each JSON object parses and carries the message, and that the end-of-file
// report says what the counts say.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "descriptions/description_loader.h"
#include "descriptions/pgn_table.h"
#include "listener/log_source.h"
#include "output/json_record.h"
#include "output/raw_line.h"
#include "reassembly/fast_packet.h"
#include "reassembly/j1939_transport.h"

namespace
{

// Shared by the input loop and check_report: each input opens it, reads it to the end, has its
// report checked, and closes it, so the counts check_report reads are always those of the current
// input.
log_source the_log;

// Aborts rather than returns, so the fuzzing engine records the input as a crash, with the reason
// and the offending text on standard error.
[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// Every memory file is needed for the harness to run at all, so failing to create one aborts
// instead of skipping the input.
int memory_file(const char *name)
{
    int fd = memfd_create(name, 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

// Truncating alone would leave the offset where it was; the rewind makes the next write start at
// byte 0 instead of leaving a hole of zeros before it.
void empty_file(int fd)
{
    if (ftruncate(fd, 0) < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        std::perror("emptying a memory file");
        std::abort();
    }
}

// Takes the size by seeking to the end, then reads from offset 0 with pread, which does not move
// the offset; an empty file gives an empty string.
std::string contents(int fd)
{
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        std::perror("lseek");
        std::abort();
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    if (pread(fd, text.data(), text.size(), 0) != size) {
        std::perror("pread");
        std::abort();
    }
    return text;
}

// Standard output goes to a memory file, emptied before every message.
void start_capture()
{
    // Static, so standard output is redirected once and stays on the memory file for the whole
    // process.
    static int capture = -1;
    if (capture >= 0)
        return;
    capture = memory_file("log_source_output");
    if (dup2(capture, 1) < 0) {
        std::perror("dup2");
        std::abort();
    }
}

std::string take_output()
{
    // The flush is needed because printed text may still sit in stdio's buffer and would otherwise
    // be missing from the file or turn up under a later message.
    if (std::fflush(stdout) != 0) {
        std::perror("fflush");
        std::abort();
    }
    std::string text = contents(1);
    empty_file(1);
    return text;
}

void load_descriptions_once()
{
    // The lambda runs once per process; clearing the table first means the loader sees only these
    // three descriptions.
    static bool loaded = [] {
        static char text[] = "[PGN_128259]\nname = Speed\n"
                             "field_1 = sid, u, 0, 8, 1, 0,\n"
                             "field_2 = speed, u, 1, 16, 0.01, 0, m/s\n"
                             "[PGN_129029]\nname = GNSS Position\nfast_packet = yes\n"
                             "field_1 = sid, u, 0, 8, 1, 0,\n"
                             "field_2 = latitude, s, 7, 64, 1e-16, 0, deg\n"
                             "[PGN_65259]\nname = Component Identification\n"
                             "field_1 = make, u, 0, 40, 1, 0,\n";
        clear_table();
        // The size leaves out the terminating NUL, so the loader reads only the text.
        FILE *file = fmemopen(text, sizeof text - 1, "r");
        if (file == nullptr || load_descriptions_from(file) != load_status::ok)
            std::abort();
        std::fclose(file);
        return true;
    }();
    (void)loaded;
}

void check_raw_line(const std::string &line, int32_t length)
{
    // Needs a "PGN: " prefix, a first newline that is the last character, and at least three
    // characters per payload byte: a length of 8 needs at least 24.
    if (line.rfind("PGN: ", 0) != 0 || line.find('\n') != line.size() - 1 ||
        line.size() < static_cast<std::size_t>(3 * length))
        fail("the raw line is not one line of the message", line);
}

void check_json_record(const std::string &text, uint32_t pgn, uint8_t source, int32_t length)
{
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        fail(error.what(), text);
    }
    // A missing key reads as null through operator[], so it compares unequal and fails the same
    // way as a wrong value.
    if (!object.is_object() || object["pgn"] != pgn || object["sourceAddress"] != source ||
        object["payloadLength"] != length || !object["timestamp"].is_string())
        fail("the object does not carry the message", text);
}

// Standard error goes to a memory file around the reader's own diagnostics: the engine needs
// it for its own.
int diagnostics = -1;

// The memory file is created on first use and emptied on each call, so the returned text is only
// what the body wrote; standard error is restored from its duplicate even when the body writes
// nothing.
std::string with_diagnostics_captured(const std::function<void()> &body)
{
    if (diagnostics < 0)
        diagnostics = memory_file("log_source_diagnostics");
    empty_file(diagnostics);
    int saved = dup(2);
    if (saved < 0 || dup2(diagnostics, 2) < 0) {
        std::perror("redirecting standard error");
        std::abort();
    }
    body();
    if (dup2(saved, 2) < 0 || close(saved) < 0) {
        std::perror("restoring standard error");
        std::abort();
    }
    return contents(diagnostics);
}

void check_report()
{
    bool reported = false;
    std::string text =
        with_diagnostics_captured([&] { reported = report_log_end(&the_log, true); });
    std::string expected;
    if (the_log.unreadable_lines > 0) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "n2k-listen: log: %" PRId64 " unreadable line%s, the first is line %" PRId64
                      "\n",
                      the_log.unreadable_lines, the_log.unreadable_lines == 1 ? "" : "s",
                      the_log.first_unreadable);
        expected = line;
    }
    // first_unreadable is 0 exactly when no line was unreadable, and otherwise lies between 1 and
    // line_number; the count never exceeds line_number.
    if (the_log.first_unreadable < 0 || the_log.first_unreadable > the_log.line_number ||
        the_log.unreadable_lines > the_log.line_number ||
        (the_log.unreadable_lines > 0) != (the_log.first_unreadable > 0))
        fail("the counts of lines disagree", text);
    if (text.compare(0, expected.size(), expected) != 0)
        fail("the report of unreadable lines is wrong", text);
    std::string rest = text.substr(expected.size());
    // The interfaces line must follow the unreadable-line report exactly when frames were seen but
    // none from can0.
    bool none_of_can0 = the_log.frames_seen && !the_log.named_interface_seen;
    if (none_of_can0 != (rest.rfind("n2k-listen: log: no frames of can0; it holds ", 0) == 0))
        fail("the report of the interfaces is wrong", text);
    if (reported != !text.empty())
        fail("the report's result disagrees with what it wrote", text);
}

} // namespace

// Input: the log's bytes, as a file would hold them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static int log_file = memory_file("log");
    static char path[64];
    // Names the memory file by a /proc path, built once, because open_log_source takes a path
    // rather than a descriptor.
    static bool named = [] {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", log_file);
        return true;
    }();
    (void)named;
    load_descriptions_once();
    start_capture();
    // Runs before each input, so a fast-packet message left unfinished by the previous input
    // cannot be completed by frames of this one.
    drop_unfinished_messages();

    empty_file(log_file);
    // An empty input leaves the file empty; writing at offset 0 needs no seek after the
    // truncation.
    if (size > 0 && pwrite(log_file, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("pwrite");
        std::abort();
    }

    // The report names the file as given: here, "log".
    bool opened = false;
    // The only refusal accepted is the pcap one naming this path; any other diagnostic means a
    // memory file was rejected for a reason no byte content should cause.
    std::string refusal =
        with_diagnostics_captured([&] { opened = open_log_source(&the_log, path, "can0", 0); });
    if (!opened) {
        if (refusal != std::string("n2k-listen: ") + path + ": not a SocketCAN pcap file\n")
            fail("a memory file was refused for another reason", refusal);
        return 0;
    }
    the_log.path = "log";

    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    for (;;) {
        uint32_t pgn;
        uint8_t source;
        timeval time;
        // LOG_END ends the input; any other negative result is a read error, and errno explains
        // it.
        int32_t n = read_log_message(&the_log, buffer, &pgn, &source, &time);
        if (n == LOG_END)
            break;
        if (n < 0)
            fail("a memory file could not be read", std::strerror(errno));
        if (n > J1939_TRANSPORT_MAX_LENGTH)
            fail("a message is longer than any the J1939 layer hands on", std::to_string(n));
        if (source == 255 || time.tv_usec < 0 || time.tv_usec >= 1000000)
            fail("a message came with a source or time no frame has", std::to_string(pgn));

        print_raw_line(pgn, source, n, buffer);
        check_raw_line(take_output(), n);

        assembled_message message;
        // A JSON record is printed only when the reassembly yields a message, and it is checked
        // against the assembled length rather than n.
        if (assemble_message(pgn, source, n, buffer, &message)) {
            print_json_record_at(&time, message.entry, pgn, source, message.length,
                                 message.payload);
            check_json_record(take_output(), pgn, source, message.length);
        }
    }
    // Checked once per input, after the last message has been read.
    check_report();
    close_log_source(&the_log);
    return 0;
}

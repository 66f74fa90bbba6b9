/*
 * Checks three entry points of listener/command_line: how parse_pgn_filter reads a number, how
 * answer_help_or_version handles --help and --version, and how parse_command_line fills
 * listener_settings. The last two get an argv built from strings and ended by nullptr, as a real
 * main's argv is, and capture_stdout collects what help and version print.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stdout.h"
#include "listener/command_line.h"

TEST(PgnFilter, ReadsAsAtoiAndSaturates)
{
    // Read as atoi would read it: leading blanks and a sign are allowed, digits run up to the
    // first other character, and no digits gives 0; values out of range clamp, so 2147483648 gives
    // INT32_MAX and -4294967296 gives INT32_MIN.
    struct {
        const char *text;
        int32_t filter;
    } cases[] = {
        {"127488", 127488},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"-j", 0},
        {"12abc", 12},
        {"  42", 42},
        {"+7", 7},
        {"-1", -1},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"4294967296", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-4294967296", INT32_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_pgn_filter(c.text), c.filter) << '"' << c.text << '"';
}

TEST(HelpAndVersion, OnlyAsTheSoleArgument)
{
    // The usage begins with argv[0] as given, here ./n2k-listen.
    const std::string usage = "Usage: ./n2k-listen <interface> [options]\n"
                              "  -p <pgn>      Filter by a specific PGN (decimal)\n"
                              "  -c <config>   Path to n2k-devices.conf file\n"
                              "  -j            Output in JSON format (requires -c)\n"
                              "  -t            Print the time each message was received\n"
                              "  -r <file>     Read the interface's frames from a candump log "
                              "or pcap file\n"
                              "                (- for standard input) instead of the bus\n\n";
    // Status 0 means the answer was printed; -1 means nothing was printed, which happens unless
    // --help or --version is exactly the only argument.
    struct {
        std::vector<std::string> args; // after the program name
        int status;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, usage},
        {{"--version"}, 0, "n2k-listen " N2K_VERSION "\n"},
        {{}, -1, ""},
        {{"can0"}, -1, ""},
        {{"--help", "can0"}, -1, ""},
        {{"can0", "--version"}, -1, ""},
        {{"--version", "--help"}, -1, ""},
        {{"-h"}, -1, ""},
        {{"--helpx"}, -1, ""},
        {{"--hel"}, -1, ""},
        {{"-version"}, -1, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"./n2k-listen"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // argv points into words, which must outlive it; the trailing nullptr matches a real argv.
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        int status = 0;
        std::string out = capture_stdout(
            [&] { status = answer_help_or_version(static_cast<int>(words.size()), argv.data()); });
        EXPECT_EQ(status, c.status) << words.size() << " words, " << words.back();
        EXPECT_EQ(out, c.out) << words.back();
    }
}

TEST(CommandLine, TimestampsAndRecordedLogs)
{
    // -r takes the rest of its own word or else the next word, even one like -t, and a later -r
    // replaces an earlier one. Flags combine, as in -tj. After the stray word extra, the -t is not
    // applied.
    struct {
        std::vector<std::string> args; // after the program name
        bool timestamps;
        const char *log_path;
        bool json_mode;
    } cases[] = {
        {{"can0"}, false, nullptr, false},
        {{"can0", "-t"}, true, nullptr, false},
        {{"can0", "-r", "bus.log"}, false, "bus.log", false},
        {{"can0", "-rbus.log", "-tj"}, true, "bus.log", true},
        {{"can0", "-r", "-", "-r", "later.log"}, false, "later.log", false},
        {{"can0", "-r", "-t"}, false, "-t", false},
        {{"can0", "-j", "extra", "-t"}, false, nullptr, true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"n2k-listen"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);

        // Value-initialised, so any field no option sets stays false or null.
        listener_settings settings{};
        ASSERT_TRUE(parse_command_line(static_cast<int>(words.size()), argv.data(), &settings));
        EXPECT_EQ(settings.timestamps, c.timestamps) << words.size();
        // A null log_path is compared as an empty string.
        EXPECT_EQ(settings.log_path == nullptr ? "" : std::string(settings.log_path),
                  c.log_path == nullptr ? "" : std::string(c.log_path));
        EXPECT_EQ(settings.json_mode, c.json_mode);
    }
}

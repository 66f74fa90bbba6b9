// -t on the simulated bus: each message with the time the kernel stamped it with on arrival.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listener_process.h"
#include "test_files.h"

namespace
{

// Times far from now: a listener that printed the time it read a message would not print these.
const char FEED[] = "(1700000000.000001) can0 09F11223#01\n"
                    "(1700000000.250000) can0 0DF80503#200A070102030405\n"
                    "(1700000001.999999) can0 18EA2345#00EE00\n"
                    "(1700000002.500000) can0 0DF80503#2106070809AAFFFF\n";

const char DESCRIPTION[] = "[PGN_129029]\nname = Fix\nfast_packet = yes\n"
                           "field_1 = sid, u, 0, 8, 1, 0,\n";

run_result run_with(std::vector<std::string> args)
{
    run_options options;
    options.args = std::move(args);
    options.feed = FEED;
    return run_listener(options);
}

} // namespace

TEST(Timestamps, RawLinesBeginWithTheKernelsTime)
{
    run_result r = run_with({"can0", "-t"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(BANNER_CAN0) +
                         "(1700000000.000001) PGN: 127250  SRC: 35   LEN: 1    DATA: 01 \n"
                         "(1700000000.250000) PGN: 129029  SRC: 3    LEN: 8    DATA: 20 0A 07 "
                         "01 02 03 04 05 \n"
                         "(1700000001.999999) PGN: 59904   SRC: 69   LEN: 3    DATA: 00 EE 00 \n"
                         "(1700000002.500000) PGN: 129029  SRC: 3    LEN: 8    DATA: 21 06 07 "
                         "08 09 AA FF FF \n" +
                         CLOSING);
}

TEST(Timestamps, JsonObjectsBeginWithTheirTimeAndAFastPacketHasItsLastFrames)
{
    char path[] = "/tmp/n2k-timestamps-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_file(path, DESCRIPTION);
    run_result r = run_with({"can0", "-j", "-t", "-p", "129029", "-c", path});
    std::remove(path);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(BANNER_CAN0) +
                         "{\n"
                         "  \"timestamp\": \"2023-11-14T22:13:22.500000Z\",\n"
                         "  \"pgn\": 129029,\n"
                         "  \"description\": \"Fix\",\n"
                         "  \"sourceAddress\": 3,\n"
                         "  \"payloadLength\": 10,\n"
                         "  \"fields\": {\n"
                         "    \"sid\": 7.0000\n"
                         "  }\n"
                         "}\n" +
                         CLOSING);
}

// The kernel is asked for times only with -t; without it every call is the one it always was.
TEST(Timestamps, AskedOfTheKernelOnlyWithTheOption)
{
    run_result plain = run_with({"can0"});
    EXPECT_EQ(log_lines(plain.log, "setsockopt 1 29 "), std::vector<std::string>{});
    EXPECT_EQ(log_lines(plain.log, "recvmsg"), std::vector<std::string>{});
    EXPECT_FALSE(log_lines(plain.log, "recvfrom").empty());

    run_result timed = run_with({"can0", "-t"});
    EXPECT_EQ(log_lines(timed.log, "setsockopt 1 29 "),
              std::vector<std::string>{"setsockopt 1 29 01000000 -> 0"});
    EXPECT_EQ(log_lines(timed.log, "recvfrom"), std::vector<std::string>{});
    std::vector<std::string> receives = log_lines(timed.log, "recvmsg");
    ASSERT_FALSE(receives.empty());
    for (const std::string &line : receives)
        EXPECT_EQ(line.find("MSG_CTRUNC"), std::string::npos) << line;
    // Set before bind, like the other options.
    EXPECT_LT(timed.log.find("setsockopt 1 29 "), timed.log.find("bind"));
}

// A failed receive is told by the call that failed, which with -t is recvmsg.
TEST(Timestamps, AFailedReceiveNamesItsCall)
{
    for (bool timed : {false, true}) {
        run_options options;
        options.args = {"can0"};
        if (timed)
            options.args.push_back("-t");
        options.feed = "(1.0) can0 09F11223#01\n!error EIO\n";
        run_result r = run_listener(options);
        EXPECT_EQ(r.err,
                  timed ? "recvmsg: Input/output error\n" : "recvfrom: Input/output error\n");
        EXPECT_EQ(r.exit_status, 1);
    }
}

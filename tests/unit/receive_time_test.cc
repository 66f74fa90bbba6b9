/*
 * Checks the two receive-time formatters: append_log_time writes a candump-style "(seconds.micros)
 * " prefix, and append_timestamp_line writes a JSON "timestamp" member in RFC 3339 UTC with six
 * fractional digits. Each helper fills a stack buffer of the header's maximum size and builds the
 * string from the length the append call returns, so no terminator is needed. Calendar dates for a
 * spread of seconds are checked against what gmtime_r and strftime produce.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "output/receive_time.h"

namespace
{

std::string log_time(time_t seconds, suseconds_t micros)
{
    char text[LOG_TIME_MAX];
    timeval time = {seconds, micros};
    return std::string(text, append_log_time(text, time));
}

std::string timestamp_line(time_t seconds, suseconds_t micros)
{
    char text[TIMESTAMP_LINE_MAX];
    timeval time = {seconds, micros};
    return std::string(text, append_timestamp_line(text, time));
}

// What gmtime and strftime make of the same second.
std::string c_library_date(time_t seconds)
{
    // The tm is zeroed before gmtime_r fills it, and the format matches the date and time part
    // before the fraction and Z.
    tm broken{};
    char text[64];
    gmtime_r(&seconds, &broken);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &broken);
    return text;
}

} // namespace

TEST(ReceiveTime, AsCandumpsLogWritesIt)
{
    EXPECT_EQ(log_time(1797108480, 123456), "(1797108480.123456) ");
    // Seconds are zero-padded to ten digits, and microseconds to six.
    EXPECT_EQ(log_time(0, 0), "(0000000000.000000) ");
    EXPECT_EQ(log_time(42, 7), "(0000000042.000007) ");
    // Eleven digits of seconds are written whole, so ten is a minimum width, not a cap.
    EXPECT_EQ(log_time(12345678901, 999999), "(12345678901.999999) ");
    // A microsecond count past a second is carried into the seconds.
    EXPECT_EQ(log_time(1, 1500000), "(0000000002.500000) ");
}

TEST(ReceiveTime, Rfc3339InUtc)
{
    // The seconds 1797108480 are 2026-12-12T20:48:00 in UTC, followed by the six-digit
    // microseconds and Z.
    EXPECT_EQ(timestamp_line(1797108480, 123456),
              "  \"timestamp\": \"2026-12-12T20:48:00.123456Z\",\n");
    EXPECT_EQ(timestamp_line(0, 0), "  \"timestamp\": \"1970-01-01T00:00:00.000000Z\",\n");

    // Month ends, leap days and centuries, checked against the C library.
    const time_t seconds[] = {951782399,  951782400,  951868800,    1078012800, 4107542400,
                              4102444799, 2147483647, 253402300799, 1709164800, 1709251199};
    for (time_t s : seconds) {
        // 999999 microseconds are used so that the fraction never rolls over into the next second
        // and moves the date being compared.
        std::string line = timestamp_line(s, 999999);
        EXPECT_EQ(line, "  \"timestamp\": \"" + c_library_date(s) + ".999999Z\",\n") << s;
    }
}

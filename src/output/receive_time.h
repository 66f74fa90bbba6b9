// When a message was received, as the writers print it with -t.
#pragma once

#include <cstddef>
#include <sys/time.h>

// "(1797108480.123456) ", as candump's log writes a frame's time: seconds since the epoch
// zero-padded to ten digits, six digits of microseconds.
inline constexpr std::size_t LOG_TIME_MAX = sizeof "(-9223372036854775808.123456) ";
char *append_log_time(char *out, const timeval &time);

// "  \"timestamp\": \"2026-12-12T20:48:00.123456Z\",\n": UTC in RFC 3339 with six digits.
inline constexpr std::size_t TIMESTAMP_LINE_MAX =
    sizeof "  \"timestamp\": \"-292277022657-01-27T08:29:52.123456Z\",\n";
char *append_timestamp_line(char *out, const timeval &time);

// The time now, cut to the microsecond: the time of a message that comes without one.
timeval time_now();

/*
 * Formats a receive time two ways, as the candump-style "(seconds.micros) " prefix of raw lines
 * and as the RFC 3339 UTC "timestamp" member of JSON records, and reads the realtime clock for
 * messages that carry no time. Both writers first normalise the timeval so the microseconds lie in
 * 0 to 999,999, then write with the zero-padding helpers. The timestamp splits the seconds into
 * whole days and a second of the day, and turns the days into a calendar date.
 */
#include "output/receive_time.h"

#include <cstdint>
#include <ctime>

#include "output/text_format.h"

namespace
{

// value in exactly `digits` digits, zero-padded.
char *append_zero_padded(char *out, uint64_t value, int digits)
{
    // Filled from the last digit back; digits past `digits` are not written, so callers pass
    // values that fit, e.g. 7 in two digits gives "07".
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// At least `digits` digits, zero-padded, as "%0*lld" prints; a negative number gets its sign
// in front of the padding.
char *append_at_least(char *out, int64_t value, int digits)
{
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *out++ = '-';
        // Negating in unsigned arithmetic gives the magnitude even of INT64_MIN; the sign takes
        // one place of the width, so -5 at ten digits is "-000000005".
        magnitude = 0 - magnitude;
        digits--;
    }
    int needed = 1;
    for (uint64_t rest = magnitude / 10; rest > 0; rest /= 10)
        needed++;
    return append_zero_padded(out, magnitude, needed > digits ? needed : digits);
}

// A microsecond count outside 0 to 999,999 is carried into the seconds, as the kernel would
// have written it.
void normalise(const timeval &time, int64_t *seconds, int64_t *micros)
{
    *seconds = time.tv_sec;
    *micros = time.tv_usec;
    *seconds += *micros / 1000000;
    *micros %= 1000000;
    // C++ remainders keep the dividend's sign: tv_sec 10, tv_usec -250000 becomes 9 s and 750000
    // µs.
    if (*micros < 0) {
        *micros += 1000000;
        *seconds -= 1;
    }
}

struct civil_date {
    int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01, in whole 400-year eras.
civil_date date_of_day(int64_t days)
{
    // Days are counted from 0000-03-01, so a leap day ends its year; era uses floor division for
    // negative days. Day 0: era 4, day_of_era 135080, year_of_era 369, day_of_year 306, shifted
    // month 10, giving 1970-01-01.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    uint64_t day_of_era = static_cast<uint64_t>(days - era * 146097);
    uint64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    uint64_t shifted_month = (5 * day_of_year + 2) / 153;
    unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    unsigned month =
        static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

} // namespace

char *append_log_time(char *out, const timeval &time)
{
    int64_t seconds, micros;
    normalise(time, &seconds, &micros);

    *out++ = '(';
    out = append_at_least(out, seconds, 10);
    *out++ = '.';
    out = append_zero_padded(out, static_cast<uint64_t>(micros), 6);
    return append_text(out, ") ");
}

char *append_timestamp_line(char *out, const timeval &time)
{
    int64_t seconds, micros;
    normalise(time, &seconds, &micros);

    int64_t days = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    // Floor the split too: second -1 is day -1 at second 86399, 1969-12-31T23:59:59.
    if (second_of_day < 0) {
        second_of_day += 86400;
        days -= 1;
    }
    civil_date date = date_of_day(days);

    out = append_text(out, "  \"timestamp\": \"");
    out = append_at_least(out, date.year, 4);
    *out++ = '-';
    out = append_zero_padded(out, date.month, 2);
    *out++ = '-';
    out = append_zero_padded(out, date.day, 2);
    *out++ = 'T';
    out = append_zero_padded(out, static_cast<uint64_t>(second_of_day / 3600), 2);
    *out++ = ':';
    out = append_zero_padded(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
    *out++ = ':';
    out = append_zero_padded(out, static_cast<uint64_t>(second_of_day % 60), 2);
    *out++ = '.';
    out = append_zero_padded(out, static_cast<uint64_t>(micros), 6);
    return append_text(out, "Z\",\n");
}

timeval time_now()
{
    timespec now;
    // Cannot fail for CLOCK_REALTIME with a valid pointer.
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return {now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

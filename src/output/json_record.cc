#include "output/json_record.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "descriptions/lookup_table.h"
#include "descriptions/pgn_table.h"
#include "output/field_decoder.h"
#include "output/output_stream.h"
#include "output/receive_time.h"
#include "output/text_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{

constexpr std::size_t TEXT_MAX = (NAME_SIZE - 1) * ESCAPE_GROWTH;
constexpr std::size_t HEAD_MAX = TIMESTAMP_LINE_MAX +
                                 sizeof "{\n  \"pgn\": 4294967295,\n  \"description\": \"\",\n"
                                        "  \"sourceAddress\": 255,\n"
                                        "  \"payloadLength\": -2147483648,\n  \"fields\": {\n" +
                                 TEXT_MAX;
constexpr std::size_t KEY_MAX = sizeof ",\n    \"\": " + TEXT_MAX;
constexpr std::size_t LABEL_MAX = 2 + TEXT_MAX;
// A number, or a label of a lookup: what all but texts and flags print.
constexpr std::size_t FIELD_MAX = KEY_MAX + (LABEL_MAX > FIXED4_MAX ? LABEL_MAX : FIXED4_MAX);
constexpr std::size_t TAIL_MAX = sizeof "\n  }\n}\n";
// Room for the record of any message whose fields are numbers and names, and beside it for the
// widest text or flags field; a record with more than that is written in parts.
constexpr std::size_t FLAGS_MAX = 2 + 64 * (LABEL_MAX + 2);
constexpr std::size_t TEXT_VALUE_MAX = 2 + TEXT_MAX_BITS / 8 * ESCAPE_GROWTH;
constexpr std::size_t WIDEST_FIELD_MAX =
    KEY_MAX + (FLAGS_MAX > TEXT_VALUE_MAX ? FLAGS_MAX : TEXT_VALUE_MAX);
constexpr std::size_t RECORD_MAX = HEAD_MAX + MAX_FIELDS * FIELD_MAX + WIDEST_FIELD_MAX + TAIL_MAX;

// A literal whose length is known here copies in a few moves, without a call.
template <std::size_t N> char *append_literal(char *out, const char (&text)[N])
{
    std::memcpy(out, text, N - 1);
    return out + (N - 1);
}

// Descriptions and field names are whole NAME_SIZE arrays, so they are read a block at a time:
// a block without a byte to escape and without the terminating NUL is copied as it is. In the
// first block that has one, the bytes before it are copied too, and the rest of the text goes
// byte by byte. Each block is written whole either way: the record has room for every text
// escaped, six bytes for each byte, so a block never reaches past it. Inlined: it runs for
// every text of every record, and for a short name a call costs about as much as the copy.
#if defined(__SSE2__)

// Sixteen bytes at a time; SSE2 is part of every x86-64 processor.
[[gnu::always_inline]] inline char *append_stored_text(char *out, const char (&text)[NAME_SIZE])
{
    static_assert(NAME_SIZE % 16 == 0, "names are read in whole blocks");
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i backslashes = _mm_set1_epi8('\\');

    for (int at = 0; at < NAME_SIZE; at += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
        // A byte is at most 0x1F (NUL included) when the larger of it and 0x1F is 0x1F.
        __m128i special = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_max_epu8(block, controls), controls),
            _mm_or_si128(_mm_cmpeq_epi8(block, quotes), _mm_cmpeq_epi8(block, backslashes)));
        unsigned flagged = static_cast<unsigned>(_mm_movemask_epi8(special));

        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
        if (flagged == 0) {
            out += 16;
            continue;
        }

        int plain = std::countr_zero(flagged);
        out += plain;
        if (text[at + plain] == '\0')
            return out;
        return append_json_escaped(out, text + at + plain);
    }
    // Every stored text has its NUL within the array; without one, the array's end is the end.
    return out;
}

#else

// Eight bytes at a time in a 64-bit word.
[[gnu::always_inline]] inline char *append_stored_text(char *out, const char (&text)[NAME_SIZE])
{
    constexpr uint64_t ONES = 0x0101010101010101;
    constexpr uint64_t HIGH_BITS = 0x8080808080808080;
    static_assert(NAME_SIZE % 8 == 0, "names are read in whole words");

    for (int at = 0; at < NAME_SIZE; at += 8) {
        uint64_t word;
        std::memcpy(&word, text + at, sizeof word);
        uint64_t quotes = word ^ (ONES * '"');
        uint64_t backslashes = word ^ (ONES * '\\');
        // A high bit is set in the byte of the first byte below 0x20 (NUL included), quote or
        // backslash, and maybe in later ones; never in an earlier one, so on a little-endian
        // machine the lowest flagged byte is the first in memory.
        uint64_t flagged = (((word - ONES * 0x20) & ~word) | ((quotes - ONES) & ~quotes) |
                            ((backslashes - ONES) & ~backslashes)) &
                           HIGH_BITS;

        std::memcpy(out, &word, sizeof word);
        if (flagged == 0) {
            out += sizeof word;
            continue;
        }

        int plain = 0;
        if constexpr (std::endian::native == std::endian::little)
            plain = std::countr_zero(flagged) / 8;
        out += plain;
        if (text[at + plain] == '\0')
            return out;
        return append_json_escaped(out, text + at + plain);
    }
    return out;
}

#endif

// The room a text or flags field may take, its key included; 0 for any other field, which
// always has room.
std::size_t wide_field_room(const field_spec &field)
{
    if (field.type == 'a')
        return KEY_MAX + 2 + static_cast<std::size_t>(field.length / 8) * ESCAPE_GROWTH;
    if (field.type == 'u' && field.lookup == field_lookup::flags)
        return KEY_MAX + 2 + static_cast<std::size_t>(field.length) * (LABEL_MAX + 2);
    return 0;
}

char *append_label(char *out, const lookup_label &label)
{
    *out++ = '"';
    out = append_stored_text(out, label.label);
    *out++ = '"';
    return out;
}

// A fixed-length text: the padding at its end (NUL, 0xFF, '@' and blanks) is not part of it.
char *append_text_value(char *out, const uint8_t *payload, const field_spec &field)
{
    const uint8_t *text = payload + field.start;
    std::size_t n = static_cast<std::size_t>(field.length / 8);
    while (n > 0 &&
           (text[n - 1] == 0x00 || text[n - 1] == 0xFF || text[n - 1] == '@' || text[n - 1] == ' '))
        n--;
    if (n == 0)
        return append_literal(out, "null");

    *out++ = '"';
    out = append_json_bytes(out, text, n);
    *out++ = '"';
    return out;
}

// The labels of the set bits, from bit 0 up; a bit without one is its position.
char *append_flags_value(char *out, uint64_t raw, const field_spec &field, bool not_available)
{
    uint64_t ones = field.length == 64 ? ~uint64_t{0} : (uint64_t{1} << field.length) - 1;
    bool all_ones = raw == ones;
    if (not_available && field.length >= 2 && all_ones)
        return append_literal(out, "null");

    *out++ = '[';
    bool first = true;
    for (int bit = 0; bit < field.length; bit++) {
        if ((raw >> bit & 1) == 0)
            continue;
        if (!first)
            out = append_literal(out, ", ");
        first = false;
        const lookup_label *label = find_lookup_label(field.lookup_table, uint64_t(bit));
        out = label != nullptr ? append_label(out, *label)
                               : append_unsigned(out, static_cast<uint32_t>(bit));
    }
    *out++ = ']';
    return out;
}

// JSON has no numbers for infinities and NaN, and a field the decoder cannot read has no value.
char *append_value(char *out, const uint8_t *payload, const field_spec &field, bool not_available)
{
    if (field.type == 'a')
        return append_text_value(out, payload, field);
    if (field.type != 's' && field.type != 'u')
        return append_literal(out, "null");

    uint64_t raw = read_raw_value(payload, field);
    if (field.type == 'u' && field.lookup == field_lookup::flags)
        return append_flags_value(out, raw, field, not_available);
    if (field.type == 'u' && field.lookup == field_lookup::names) {
        const lookup_label *label = find_lookup_label(field.lookup_table, raw);
        if (label != nullptr)
            return append_label(out, *label);
    }
    if (not_available && is_not_available(raw, field))
        return append_literal(out, "null");

    double value = scale_raw_value(raw, field);
    if (!std::isfinite(value))
        return append_literal(out, "null");
    return append_fixed4(out, value);
}

// The buffer a record is put together in. It always has room for every field of a record but
// texts and flags, and the tail: before a text or flags field, what the buffer holds is written
// out when that field would leave less than that.
struct record_buffer {
    char *start;
    char *end;
};

char *make_room(const record_buffer &record, char *out, std::size_t needed)
{
    if (static_cast<std::size_t>(record.end - out) >= needed)
        return out;
    emit_output(record.start, static_cast<std::size_t>(out - record.start));
    return record.start;
}

char *append_fields(const record_buffer &record, char *out, const pgn_entry &entry, int32_t length,
                    const uint8_t *payload)
{
    bool first = true;

    for (int i = 0; i < entry.field_count && i < MAX_FIELDS; i++) {
        const field_spec &field = entry.fields[i];
        if (!field_fits(field, length))
            continue;

        std::size_t wide = wide_field_room(field);
        if (wide > 0)
            out = make_room(record, out, wide + MAX_FIELDS * FIELD_MAX + TAIL_MAX);
        if (!first)
            out = append_literal(out, ",\n");
        first = false;

        out = append_literal(out, "    \"");
        out = append_stored_text(out, field.name);
        out = append_literal(out, "\": ");
        out = append_value(out, payload, field, entry.not_available_null);
    }
    return out;
}

} // namespace

void print_json_record(uint32_t pgn, uint8_t source, int32_t length, const uint8_t *payload)
{
    print_json_record_of(find_entry(pgn), pgn, source, length, payload);
}

void print_json_record_of(const pgn_entry *entry, uint32_t pgn, uint8_t source, int32_t length,
                          const uint8_t *payload)
{
    print_json_record_at(nullptr, entry, pgn, source, length, payload);
}

void print_json_record_at(const timeval *time, const pgn_entry *entry, uint32_t pgn, uint8_t source,
                          int32_t length, const uint8_t *payload)
{
    char record[RECORD_MAX];
    char *out = record;
    const record_buffer buffer = {record, record + sizeof record};

    out = append_literal(out, "{\n");
    if (time != nullptr)
        out = append_timestamp_line(out, *time);
    out = append_literal(out, "  \"pgn\": ");
    out = append_unsigned(out, pgn);
    out = append_literal(out, ",\n");
    if (entry != nullptr) {
        out = append_literal(out, "  \"description\": \"");
        out = append_stored_text(out, entry->description);
        out = append_literal(out, "\",\n");
    }
    out = append_literal(out, "  \"sourceAddress\": ");
    out = append_unsigned(out, source);
    out = append_literal(out, ",\n  \"payloadLength\": ");
    out = append_signed(out, length);
    out = append_literal(out, ",\n  \"fields\": {\n");
    if (entry != nullptr)
        out = append_fields(buffer, out, *entry, length, payload);
    out = append_literal(out, "\n  }\n}\n");

    emit_output(record, static_cast<std::size_t>(out - record));
}

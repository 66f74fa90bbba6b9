// Cuts one described field out of a payload and scales it.
#pragma once

#include <cstdint>
#include <optional>

#include "descriptions/pgn_table.h"

// A text field ('a') is whole bytes from a whole byte: 8 to TEXT_MAX_BITS bits.
inline constexpr int32_t TEXT_MAX_BITS = 32768;

// Whether the field lies wholly inside a payload of length bytes and is one the decoder can
// read: a number with its start not negative, start bit from 0 to 7, length from 0 to 64 with
// start bit and length together at most 64; a text as above.
bool field_fits(const field_spec &field, int32_t length);

// Whole bytes, least significant first. The usual widths are spelt out, which compilers turn
// into one load each where the machine is little-endian.
inline uint64_t read_little_endian(const uint8_t *bytes, int count)
{
    switch (count) {
    case 1:
        return bytes[0];
    case 2:
        return uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8;
    case 4:
        return uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 |
               uint64_t{bytes[3]} << 24;
    case 8:
        return uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 | uint64_t{bytes[2]} << 16 |
               uint64_t{bytes[3]} << 24 | uint64_t{bytes[4]} << 32 | uint64_t{bytes[5]} << 40 |
               uint64_t{bytes[6]} << 48 | uint64_t{bytes[7]} << 56;
    default:
        break;
    }

    uint64_t raw = 0;
    for (int i = 0; i < count; i++)
        raw |= uint64_t{bytes[i]} << (8 * i);
    return raw;
}

// The integer that the field's bits form, before scale and offset: for 's' sign-extended to 64
// bits, for any other type the bits alone. The field must fit. Inline, like the two below: the
// JSON writer runs them for every field it prints.
inline uint64_t read_raw_value(const uint8_t *payload, const field_spec &field)
{
    uint64_t raw =
        read_little_endian(payload + field.start, (field.start_bit + field.length + 7) / 8);

    // Bits below the start bit and above the length belong to the fields packed beside it.
    raw >>= field.start_bit;
    if (field.length < 64)
        raw &= (uint64_t{1} << field.length) - 1;

    if (field.type == 's' && field.length > 0 && field.length < 64 &&
        (raw >> (field.length - 1) & 1))
        raw |= ~uint64_t{0} << field.length;
    return raw;
}

// The raw value of an 's' or 'u' field, scaled and offset.
inline double scale_raw_value(uint64_t raw, const field_spec &field)
{
    double value = field.type == 's' ? static_cast<double>(static_cast<int64_t>(raw))
                                     : static_cast<double>(raw);

    // A separate multiply and add: a fused multiply-add would round the sum differently.
    double scaled = value * field.scale;
    return scaled + field.offset;
}

// Whether an 's' or 'u' raw value is one of the codes at the top of the field's range that
// stand for "not available", "error" and "reserved": three of them for 8 bits or more, two for
// 4 to 7, one for 2 or 3, none for a single bit. For 's' only the top of the positive range.
inline bool is_not_available(uint64_t raw, const field_spec &field)
{
    int32_t n = field.length;
    uint64_t codes = n >= 8 ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0;
    if (codes == 0 || n > 64)
        return false;

    if (field.type == 's') {
        int64_t largest = n == 64 ? INT64_MAX : (int64_t{1} << (n - 1)) - 1;
        return static_cast<int64_t>(raw) > largest - static_cast<int64_t>(codes);
    }
    uint64_t largest = n == 64 ? UINT64_MAX : (uint64_t{1} << n) - 1;
    return raw > largest - codes;
}

// The scaled value, or nothing when the type is neither 's' nor 'u'. The field must fit.
std::optional<double> decode_field(const uint8_t *payload, const field_spec &field);

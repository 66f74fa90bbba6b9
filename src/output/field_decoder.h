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

// The integer that the field's bits form, before scale and offset: for 's' sign-extended to 64
// bits, for any other type the bits alone. The field must fit.
uint64_t read_raw_value(const uint8_t *payload, const field_spec &field);

// The raw value of an 's' or 'u' field, scaled and offset. Inline: it runs for every field
// printed, and costs less than a call.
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
bool is_not_available(uint64_t raw, const field_spec &field);

// The scaled value, or nothing when the type is neither 's' nor 'u'. The field must fit.
std::optional<double> decode_field(const uint8_t *payload, const field_spec &field);

#include "output/field_decoder.h"

bool field_fits(const field_spec &field, int32_t length)
{
    if (field.type == 'a') {
        if (field.start < 0 || field.start_bit != 0 || field.length < 8 ||
            field.length > TEXT_MAX_BITS || field.length % 8 != 0)
            return false;
        return int64_t{field.start} * 8 + field.length <= int64_t{length} * 8;
    }

    if (field.start < 0 || field.length < 0 || field.length > 64)
        return false;
    // The value is cut out of at most 64 bits read from its first byte on.
    if (field.start_bit < 0 || field.start_bit > 7 || field.start_bit + field.length > 64)
        return false;

    // In 64 bits neither side can overflow for any 32-bit start and length.
    int64_t end_bit = int64_t{field.start} * 8 + field.start_bit + field.length;
    return end_bit <= int64_t{length} * 8;
}

std::optional<double> decode_field(const uint8_t *payload, const field_spec &field)
{
    if (field.type != 's' && field.type != 'u')
        return std::nullopt;
    return scale_raw_value(read_raw_value(payload, field), field);
}

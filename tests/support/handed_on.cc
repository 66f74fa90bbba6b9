/*
 * Formats a message a reassembly unit hands on as one line of text, and builds the counting
 * payloads the tests feed it, so expected and actual results compare as strings.
 */
#include "handed_on.h"

#include <cstdio>

namespace
{

std::string hex_bytes(const uint8_t *bytes, int32_t length)
{
    std::string text;
    for (int32_t i = 0; i < length; i++) {
        // Room for a space, two hex digits and the NUL.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        text += hex;
    }
    return text;
}

} // namespace

std::string handed_on(std::size_t frame, uint32_t pgn, uint8_t source, int32_t length,
                      const uint8_t *payload)
{
    return "after frame " + std::to_string(frame) + ": " + std::to_string(pgn) + " " +
           std::to_string(source) + " " + std::to_string(length) + ":" + hex_bytes(payload, length);
}

std::vector<uint8_t> counting(int length)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < length; i++)
        bytes.push_back(static_cast<uint8_t>(i + 1));
    return bytes;
}

std::string counting_text(int length)
{
    std::vector<uint8_t> bytes = counting(length);
    return hex_bytes(bytes.data(), length);
}

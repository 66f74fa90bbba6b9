// How the reassembly tests write down the messages a unit hands on, and the payloads they feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "after frame <i>: <pgn> <source> <length>: <bytes>", each byte as " %02X".
std::string handed_on(std::size_t frame, uint32_t pgn, uint8_t source, int32_t length,
                      const uint8_t *payload);

// Bytes counting up from 1 (wrapping after 255), and the same as handed_on writes them.
std::vector<uint8_t> counting(int length);
std::string counting_text(int length);

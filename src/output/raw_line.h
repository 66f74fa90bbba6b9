// One text line per message, in raw mode.
#pragma once

#include <cstdint>
#include <sys/time.h>

void print_raw_line(uint32_t pgn, uint8_t source, int32_t length, const uint8_t *payload);

// The same line, beginning with the time the message was received as candump's log writes it
// (none: nullptr).
void print_raw_line_at(const timeval *time, uint32_t pgn, uint8_t source, int32_t length,
                       const uint8_t *payload);

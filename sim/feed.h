// Recorded bus traffic for one simulated interface, read once into compact items so that a
// receive costs no more than a lookup and a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum feed_item_kind : uint8_t {
    ITEM_BYTES,   // payload taken from the feed's byte pool
    ITEM_PATTERN, // generated payload: byte i is i % 256
    ITEM_ERROR,   // the receive fails with the errno in `length`
    ITEM_WAIT,    // nothing more arrives
    ITEM_END,     // the capture is over
};

struct feed_item {
    // The frame's receive time in microseconds since the epoch, as its line gives it; a directive
    // has the time of the frame before it, or 0.
    int64_t time_us;
    uint64_t offset; // into feed::bytes, for ITEM_BYTES
    uint32_t length; // payload length, or the errno of ITEM_ERROR
    uint32_t pgn;
    uint8_t kind;
    uint8_t source;
    uint8_t destination; // 0xFF for every PDU2 message
    uint8_t priority;    // 0 to 7, from the identifier
};

// Kept to 32 bytes: the items of a capture of a million messages take 32 MB.
static_assert(sizeof(feed_item) == 32);

// Always ends with ITEM_WAIT or ITEM_END: whatever follows either in the capture is never seen.
struct feed {
    std::vector<feed_item> items;
    std::vector<uint8_t> bytes;
    int64_t start_us = 0; // the time of the capture's first frame, whatever its interface
};

// How long after the start of the capture a paced feed delivers the item; never before the start,
// however the clock of the capture jumped.
int64_t pacing_offset_us(const feed &traffic, const feed_item &item);

struct j1939_id_fields {
    uint32_t pgn;
    uint8_t source;
    uint8_t destination;
    uint8_t priority;
};

// Splits a 29-bit identifier by the PDU1/PDU2 rule.
j1939_id_fields split_j1939_id(uint32_t id);

// Keeps the J1939 messages of `interface_name` and every directive. On a line it cannot read,
// returns false with `error` naming the line.
bool parse_feed(std::string_view text, std::string_view interface_name, feed &out,
                std::string &error);

bool load_feed(const char *path, std::string_view interface_name, feed &out, std::string &error);

// The errno of a name such as "EINTR", or 0 for a name the C library does not know.
int errno_from_name(std::string_view name);

// "EINTR" for EINTR; the decimal number for an errno without a name.
std::string errno_name(int error);

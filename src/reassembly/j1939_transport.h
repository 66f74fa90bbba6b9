// The kernel's J1939 layer between the CAN frames of a bus and a listener that sees all of it:
// what a recorded log of frames must go through to come out as the live listener's messages.
// Each frame is one message, except the transport protocol's frames sent to every node: a
// broadcast announcement (BAM) and its data frames come out as the one message they carry.
#pragma once

#include <cstdint>

// The longest message a broadcast can carry: 255 data frames of 7 bytes.
inline constexpr int J1939_TRANSPORT_MAX_LENGTH = 1785;

// A message as the J1939 layer hands it on.
struct j1939_message {
    uint32_t pgn;
    uint8_t source;
    int32_t length;
    const uint8_t *payload;
};

// Takes one 29-bit data frame: its identifier and 0 to 64 bytes of data (a CAN FD frame is a
// message of up to 64 bytes). True when the frame makes a message that the J1939 layer hands
// to a listener of the whole bus; its payload stays valid until the next call.
bool deliver_frame(uint32_t id, const uint8_t *data, int32_t length, j1939_message *out);

// Forgets every transport session in progress.
void drop_transport_sessions();

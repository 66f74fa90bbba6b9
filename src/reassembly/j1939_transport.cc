#include "reassembly/j1939_transport.h"

#include <cstring>

namespace
{

constexpr uint32_t PGN_MASK = 0x3FFFF;
constexpr uint8_t GLOBAL_ADDRESS = 255;

// The transport protocol's connection management (TP.CM) and data transfer (TP.DT), and the
// extended transport's pair (ETP.CM, ETP.DT), which has no broadcast form.
constexpr uint32_t TP_CM_PGN = 60416;
constexpr uint32_t TP_DT_PGN = 60160;
constexpr uint32_t ETP_CM_PGN = 51200;
constexpr uint32_t ETP_DT_PGN = 50944;

// A TP.CM frame: control byte, size (little-endian), packet count, a byte a broadcast leaves
// unused, and the PGN of the message carried (little-endian). A TP.DT frame: its packet number,
// counted from 1, and 7 bytes of the message, the last frame padded.
constexpr int TP_FRAME_SIZE = 8;
constexpr uint8_t BROADCAST_ANNOUNCE = 32;
constexpr int BYTES_PER_PACKET = 7;
constexpr int MIN_BROADCAST_LENGTH = 9;

// Only what is sent to 255 is reassembled, so a session is known by its sender alone.
constexpr int SENDERS = 256;

struct broadcast_session {
    bool open;
    uint32_t pgn;
    int32_t length;
    int packets;
    int next_packet;
};

// The payloads apart from the sessions, so that forgetting every session clears a few
// kilobytes rather than half a megabyte.
broadcast_session sessions[SENDERS];
uint8_t payloads[SENDERS][J1939_TRANSPORT_MAX_LENGTH];

// The PDU format (the PGN's second byte) tells whether its low byte is a destination.
bool is_pdu1(uint32_t pgn)
{
    return (pgn & 0xFF00) < 0xF000;
}

// The announced PGN loses a PDU1 destination byte but keeps bits above the 18 a PGN has: the
// kernel hands the three announced bytes on as they are, and so the live listener prints them.
uint32_t announced_pgn(const uint8_t *frame)
{
    uint32_t pgn = uint32_t{frame[5]} | uint32_t{frame[6]} << 8 | uint32_t{frame[7]} << 16;
    return is_pdu1(pgn) ? pgn & 0xFFFF00 : pgn;
}

// Any TP.CM to 255 ends the sender's broadcast in progress; only a sound announcement opens
// the next one. A size outside what a broadcast can carry, or a packet count that does not
// fit the size, makes the transfer impossible to place, so none of it is delivered.
void take_announcement(broadcast_session &session, const uint8_t *frame)
{
    session.open = false;
    if (frame[0] != BROADCAST_ANNOUNCE)
        return;
    int32_t length = frame[1] | frame[2] << 8;
    if (length < MIN_BROADCAST_LENGTH || length > J1939_TRANSPORT_MAX_LENGTH ||
        frame[3] != (length + BYTES_PER_PACKET - 1) / BYTES_PER_PACKET)
        return;

    session.open = true;
    session.pgn = announced_pgn(frame);
    session.length = length;
    session.packets = frame[3];
    session.next_packet = 1;
}

// A TP.DT continues the broadcast only as its next packet; any other breaks it off, as there
// is no telling what the missing or repeated bytes were. The last packet completes it.
bool take_data(broadcast_session &session, uint8_t *payload, uint8_t source, const uint8_t *frame,
               j1939_message *out)
{
    if (!session.open)
        return false;
    if (frame[0] != session.next_packet) {
        session.open = false;
        return false;
    }

    // The last packet's padding lands past the announced size, where 255 packets of 7 bytes
    // always have room.
    std::memcpy(payload + (session.next_packet - 1) * BYTES_PER_PACKET, frame + 1,
                BYTES_PER_PACKET);
    if (session.next_packet++ < session.packets)
        return false;

    session.open = false;
    *out = {session.pgn, source, session.length, payload};
    return true;
}

// Transport frames sent to 255 never reach a listener themselves. A frame too short to hold
// the fields of one also breaks off its sender's broadcast. The extended transport is only
// ever between two nodes: the kernel swallows its frames to 255 and reassembles none of them.
bool take_transport_frame(uint32_t pgn, uint8_t source, const uint8_t *data, int32_t length,
                          j1939_message *out)
{
    if (pgn == ETP_CM_PGN || pgn == ETP_DT_PGN)
        return false;

    broadcast_session &session = sessions[source];
    if (length < TP_FRAME_SIZE) {
        session.open = false;
        return false;
    }
    if (pgn == TP_CM_PGN) {
        take_announcement(session, data);
        return false;
    }
    return take_data(session, payloads[source], source, data, out);
}

bool is_transport(uint32_t pgn)
{
    return pgn == TP_CM_PGN || pgn == TP_DT_PGN || pgn == ETP_CM_PGN || pgn == ETP_DT_PGN;
}

} // namespace

bool deliver_frame(uint32_t id, const uint8_t *data, int32_t length, j1939_message *out)
{
    // The flags a CAN identifier may carry above its 29 bits fall outside both fields.
    uint8_t source = static_cast<uint8_t>(id);
    // 255 is every node's address and no node's own: the kernel drops a frame sent from it.
    if (source == GLOBAL_ADDRESS)
        return false;

    uint32_t pgn = id >> 8 & PGN_MASK;
    uint8_t destination = GLOBAL_ADDRESS;
    if (is_pdu1(pgn)) {
        destination = static_cast<uint8_t>(pgn);
        pgn &= PGN_MASK & ~uint32_t{0xFF};
    }

    // A session addressed to one node is reassembled only by that node; to anyone else on the
    // bus its frames are messages like any other.
    if (destination == GLOBAL_ADDRESS && is_transport(pgn))
        return take_transport_frame(pgn, source, data, length, out);

    *out = {pgn, source, length, data};
    return true;
}

void drop_transport_sessions()
{
    std::memset(sessions, 0, sizeof sessions);
}

/*
 * Checks the J1939 transport layer by passing frames, each an identifier with its bytes, to
 * deliver_frame and comparing what it hands back, formatted by handed_on, with each case's
 * expected lines. Plain frames become messages of the PGN and source taken from their identifier.
 * Broadcast announcements and data packets sent to 255 are gathered per sender into one message,
 * while transport frames to a single node pass through as they are. Sessions persist between
 * calls, so SetUp and check clear them with drop_transport_sessions. The helpers cm_to, dt_to,
 * announce, packet and broadcast build the frames a sender would cut.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "handed_on.h"
#include "reassembly/j1939_transport.h"

namespace
{

constexpr uint8_t SENDER = 0x45;       // 69
constexpr uint8_t OTHER_SENDER = 0x46; // 70
// A single destination, for sessions between two nodes that the transport layer only passes
// through.
constexpr uint8_t NODE = 0x23;         // 35

// id may carry bits above the 29 of an identifier; bytes may be shorter than 8 or, for CAN FD,
// longer.
struct frame {
    uint32_t id;
    std::vector<uint8_t> bytes;
};

// Each message handed on, as "after frame <i>: <pgn> <source> <length>: <bytes>".
std::vector<std::string> deliver(const std::vector<frame> &frames)
{
    std::vector<std::string> delivered;
    for (std::size_t i = 0; i < frames.size(); i++) {
        const frame &f = frames[i];
        j1939_message message{};
        // A false return means the frame was absorbed into a broadcast session or dropped.
        if (!deliver_frame(f.id, f.bytes.data(), static_cast<int32_t>(f.bytes.size()), &message))
            continue;
        // The PGN and source come from deliver_frame's result rather than the frame, because a
        // finished broadcast reports the announced PGN.
        delivered.push_back(
            handed_on(i, message.pgn, message.source, message.length, message.payload));
    }
    return delivered;
}

// Transport frames at the priority senders give them, to 255 or to one node.
uint32_t cm_to(uint8_t destination, uint8_t source)
{
    // 0x1CEC0000 is priority 7 with PDU format 0xEC, which is PGN 60416. The destination fills the
    // PDU specific byte and the source the low byte, so cm_to(255, 0x45) is 0x1CECFF45.
    return 0x1CEC0000u | uint32_t{destination} << 8 | source;
}

uint32_t dt_to(uint8_t destination, uint8_t source)
{
    // Same layout with PDU format 0xEB, PGN 60160, which carries the numbered data packets.
    return 0x1CEB0000u | uint32_t{destination} << 8 | source;
}

frame announce(uint8_t source, int size, int packets, uint32_t pgn)
{
    // Control byte 32 announces a broadcast. Bytes 1 and 2 hold the size low byte first, byte 3
    // the packet count, byte 4 is unused, and bytes 5 to 7 hold the PGN low byte first.
    // announce(SENDER, 9, 2, 65240) gives 20 09 00 02 FF D8 FE 00.
    return {cm_to(255, source),
            {32, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
             static_cast<uint8_t>(packets), 0xFF, static_cast<uint8_t>(pgn),
             static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)}};
}

frame packet(uint8_t source, std::vector<uint8_t> bytes)
{
    // Byte 0 of the given bytes is the packet's sequence number, which the caller supplies.
    return {dt_to(255, source), bytes};
}

// A broadcast as a sender cuts it: the announcement, then the packets, the last padded.
std::vector<frame> broadcast(uint8_t source, uint32_t pgn, const std::vector<uint8_t> &payload)
{
    int size = static_cast<int>(payload.size());
    // Seven payload bytes per packet, rounded up: 9 bytes take (9 + 6) / 7 = 2 packets.
    int packets = (size + 6) / 7;
    std::vector<frame> frames = {announce(source, size, packets, pgn)};
    for (int p = 0; p < packets; p++) {
        // Packets are numbered from 1, so the announcement is frame 0 and packet p is frame p.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(p + 1)};
        for (int b = 0; b < 7; b++) {
            std::size_t at = static_cast<std::size_t>(p * 7 + b);
            // Bytes past the payload are padded with 0xFF, so every packet is 8 bytes long.
            bytes.push_back(at < payload.size() ? payload[at] : 0xFF);
        }
        frames.push_back(packet(source, bytes));
    }
    return frames;
}

std::vector<frame> joined(std::initializer_list<std::vector<frame>> parts)
{
    std::vector<frame> frames;
    for (const std::vector<frame> &part : parts)
        frames.insert(frames.end(), part.begin(), part.end());
    return frames;
}

struct frame_case {
    const char *what;
    std::vector<frame> frames;
    std::vector<std::string> delivered;
};

class J1939Transport : public testing::Test
{
  protected:
    void SetUp() override
    {
        drop_transport_sessions();
    }

    void check(const std::vector<frame_case> &cases)
    {
        for (const frame_case &c : cases) {
            SCOPED_TRACE(c.what);
            // Each case starts with no session, so a broadcast one case leaves open cannot swallow
            // the next case's frames.
            drop_transport_sessions();
            EXPECT_EQ(deliver(c.frames), c.delivered);
        }
    }
};

} // namespace

TEST_F(J1939Transport, FramesAreMessagesOfTheirPgnAndSource)
{
    // 0x09F50374 has data page 1, PDU format 0xF5 and PDU specific 0x03, giving PGN 0x1F503 =
    // 128259 from source 0x74 = 116. PDU format 0xEA is below 240, so its PDU specific byte is a
    // destination and is cleared, giving 0xEA00 = 59904. Bit 25 set in 0x1AEA2345 gives 0x2EA00 =
    // 190976. The data page bit makes 0x1DECFF45 PGN 125952, so it is not transport.
    check({
        {"PDU2: the PDU specific byte is part of the PGN",
         {{0x09F50374, {1, 2, 3, 4, 5, 6, 7, 8}}},
         {"after frame 0: 128259 116 8: 01 02 03 04 05 06 07 08"}},
        {"PDU1: the destination is cleared, to one node or to all",
         {{0x18EA2345, {0x00, 0xEE, 0x00}}, {0x18EAFF45, {0x14, 0xF0, 0x01}}},
         {"after frame 0: 59904 69 3: 00 EE 00", "after frame 1: 59904 69 3: 14 F0 01"}},
        {"the data page and extended data page bits belong to the PGN, the priority does not",
         {{0x19EA2345, {1}}, {0x1AEA2345, {2}}, {0x01F50374, {3}}},
         {"after frame 0: 125440 69 1: 01", "after frame 1: 190976 69 1: 02",
          "after frame 2: 128259 116 1: 03"}},
        {"bits above the 29 of an identifier are not part of it",
         {{0x80000000u | 0x09F50374, {9}}},
         {"after frame 0: 128259 116 1: 09"}},
        {"an empty frame is a message", {{0x18EAFF45, {}}}, {"after frame 0: 59904 69 0:"}},
        {"a CAN FD frame is a message of all its bytes",
         {{0x09F50374, counting(64)}},
         {"after frame 0: 128259 116 64:" + counting_text(64)}},
        {"nothing is from 255, not even a broadcast",
         {{0x18EEFFFF, {1, 2, 3, 4, 5, 6, 7, 8}},
          {0x09F503FF, {1}},
          announce(0xFF, 9, 2, 65240),
          packet(0xFF, {1, 1, 2, 3, 4, 5, 6, 7}),
          packet(0xFF, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {}},
        {"transport frames to 255 do not arrive as themselves",
         {announce(SENDER, 9, 2, 65240),
          {cm_to(255, SENDER), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD8, 0xFE, 0x00}},
          {cm_to(255, SENDER), {16, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}},
          {cm_to(255, SENDER), {32, 9, 0, 2, 0xFF, 0xD8, 0xFE}},
          packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          packet(SENDER, {1, 1, 2}),
          packet(OTHER_SENDER, {})},
         {}},
        {"extended transport frames to 255 do not arrive, nor touch a broadcast",
         {announce(SENDER, 9, 2, 65240),
          packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          {0x1CC8FF45, {20, 0, 1, 0, 0, 0xD8, 0xFE, 0x00}},
          {0x1CC7FF45, {2, 0xA8, 0xA9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
          {0x1CC8FF45, {20}},
          packet(SENDER, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {"after frame 5: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
        {"only PGNs 60416 and 60160 themselves are transport, not on another data page",
         {{0x1DECFF45, {32, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}}, {0x1CEDFF45, {1}}},
         {"after frame 0: 125952 69 8: 20 09 00 02 FF D8 FE 00", "after frame 1: 60672 69 1: 01"}},
    });
}

// A session between two nodes is theirs to reassemble: the rest of the bus sees its frames.
TEST_F(J1939Transport, AddressedSessionsPassThrough)
{
    // Frames between SENDER and NODE come out one by one as PGN 60416 or 60160, with the
    // destination cleared and the replying node as source, whatever their control byte or length.
    // 0x1CC8 and 0x1CC7 identifiers give 51200 and 50944. In the last case such frames arrive in
    // the middle of SENDER's broadcast to 255 without breaking it.
    check({
        {"request, clear to send, data and acknowledgement, whatever their length",
         {{cm_to(NODE, SENDER), {16, 9, 0, 2, 0xFF, 0x12, 0xEF, 0x00}},
          {cm_to(SENDER, NODE), {17, 2, 1, 0xFF, 0xFF, 0x12, 0xEF, 0x00}},
          {dt_to(NODE, SENDER), {1, 1, 2, 3, 4, 5, 6, 7}},
          {dt_to(NODE, SENDER), {2, 8, 9}},
          {cm_to(SENDER, NODE), {19, 9, 0, 2, 0xFF, 0x12, 0xEF, 0x00}},
          {cm_to(NODE, SENDER), {}}},
         {"after frame 0: 60416 69 8: 10 09 00 02 FF 12 EF 00",
          "after frame 1: 60416 35 8: 11 02 01 FF FF 12 EF 00",
          "after frame 2: 60160 69 8: 01 01 02 03 04 05 06 07",
          "after frame 3: 60160 69 3: 02 08 09",
          "after frame 4: 60416 35 8: 13 09 00 02 FF 12 EF 00", "after frame 5: 60416 69 0:"}},
        {"an announcement to one node, and the extended transport's frames",
         {{cm_to(NODE, SENDER), {32, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00}},
          {0x1CC82345, {20, 0, 1, 0, 0, 0xD8, 0xFE, 0x00}},
          {0x1CC72345, {1, 1, 2, 3, 4, 5, 6, 7}}},
         {"after frame 0: 60416 69 8: 20 09 00 02 FF D8 FE 00",
          "after frame 1: 51200 69 8: 14 00 01 00 00 D8 FE 00",
          "after frame 2: 50944 69 8: 01 01 02 03 04 05 06 07"}},
        {"they leave the sender's broadcast in progress alone",
         {announce(SENDER, 9, 2, 65240),
          packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          {cm_to(NODE, SENDER), {32, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}},
          {dt_to(NODE, SENDER), {1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}},
          packet(SENDER, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {"after frame 2: 60416 69 8: 20 09 00 02 FF 00 EF 00",
          "after frame 3: 60160 69 8: 01 A1 A2 A3 A4 A5 A6 A7",
          "after frame 4: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
    });
}

TEST_F(J1939Transport, BroadcastsBecomeOneMessage)
{
    // 0xEF12 has PDU format 0xEF, below 240, so its low byte is cleared to give 61184; 0xFF12
    // stays 65298. 0x12EA05 keeps its bits above 18 but, being PDU1, loses its low byte: 0x12EA00
    // = 1239552. In a joined case the second two-packet broadcast ends at frame 5.
    check({
        {"the shortest: 9 bytes in two packets, the padding after them dropped",
         broadcast(SENDER, 65240, counting(9)),
         {"after frame 2: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
        {"a PDU1 PGN announced loses its low byte, a PDU2 PGN keeps it",
         joined({broadcast(SENDER, 0xEF12, counting(10)), broadcast(SENDER, 0xFF12, counting(14))}),
         {"after frame 2: 61184 69 10: 01 02 03 04 05 06 07 08 09 0A",
          "after frame 5: 65298 69 14: 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"}},
        {"bits of the announced PGN above its 18 are kept",
         joined(
             {broadcast(SENDER, 0x04F000, counting(9)), broadcast(SENDER, 0x12EA05, counting(9))}),
         {"after frame 2: 323584 69 9: 01 02 03 04 05 06 07 08 09",
          "after frame 5: 1239552 69 9: 01 02 03 04 05 06 07 08 09"}},
        {"the byte an announcement leaves unused does not matter",
         {{cm_to(255, SENDER), {32, 9, 0, 2, 0x00, 0xD8, 0xFE, 0x00}},
          packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          packet(SENDER, {2, 8, 9, 0, 0, 0, 0, 0})},
         {"after frame 2: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
        {"CAN FD frames carry the transport's fields in their first 8 bytes",
         {{cm_to(255, SENDER), {32, 9, 0, 2, 0xFF, 0xD8, 0xFE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}},
          {dt_to(255, SENDER), {1, 1, 2, 3, 4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE}},
          {dt_to(255, SENDER), {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}}},
         {"after frame 2: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
        {"two senders interleave, among other messages of theirs",
         {announce(SENDER, 9, 2, 65240),
          announce(OTHER_SENDER, 10, 2, 0xEF00),
          packet(OTHER_SENDER, {1, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}),
          packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          {0x09F50345, {0xC1}},
          packet(OTHER_SENDER, {2, 0xB8, 0xB9, 0xBA, 0xFF, 0xFF, 0xFF, 0xFF}),
          packet(SENDER, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {"after frame 4: 128259 69 1: C1",
          "after frame 5: 61184 70 10: B1 B2 B3 B4 B5 B6 B7 B8 B9 BA",
          "after frame 6: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
        {"another sender's packets do not continue a broadcast",
         {announce(SENDER, 9, 2, 65240),
          packet(OTHER_SENDER, {1, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}),
          packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          packet(OTHER_SENDER, {2, 0xB8, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
          packet(SENDER, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {"after frame 4: 65240 69 9: 01 02 03 04 05 06 07 08 09"}},
    });
}

TEST_F(J1939Transport, LongestBroadcastTakes255Packets)
{
    // 255 packets of 7 bytes make 1785 bytes, and the announcement makes 256 frames; 0xFEEC is PGN
    // 65260.
    std::vector<frame> frames = broadcast(SENDER, 0xFEEC, counting(J1939_TRANSPORT_MAX_LENGTH));
    ASSERT_EQ(frames.size(), 256u);
    EXPECT_EQ(deliver(frames), std::vector<std::string>{"after frame 255: 65260 69 1785:" +
                                                        counting_text(J1939_TRANSPORT_MAX_LENGTH)});
}

// Without timeouts a broken broadcast can only be told by what arrives next; nothing of it is
// delivered, and the next sound announcement starts afresh.
TEST_F(J1939Transport, BrokenBroadcastsAreDropped)
{
    const frame first = packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7});
    const frame second = packet(SENDER, {2, 8, 9, 10, 11, 12, 13, 14});
    const frame third = packet(SENDER, {3, 15, 16, 17, 18, 19, 20, 0xFF});
    const std::vector<frame> afterwards = broadcast(SENDER, 65240, counting(9));
    // Every break ends on this suffix, because only the sound 9-byte broadcast that follows each
    // break is delivered.
    const std::string recovered = ": 65240 69 9: 01 02 03 04 05 06 07 08 09";

    // Each break comes after an announcement of 20 bytes in 3 packets (7 + 7 + 6). In the
    // too-short TP.DT, packet 3 is 7 bytes long and its 6 payload bytes complete the 20, yet the
    // session is still dropped. An 8-byte announcement, refused on its own elsewhere, still ends
    // the session when it arrives mid-broadcast.
    const struct {
        const char *what;
        std::vector<frame> frames;
    } breaks[] = {
        {"a packet missing", {first, third, second}},
        {"a packet repeated", {first, first, second, third}},
        {"packets out of order", {second, first, third}},
        {"a packet numbered 0", {packet(SENDER, {0, 1, 2, 3, 4, 5, 6, 7}), first, second, third}},
        {"a packet numbered past the count",
         {first, second, packet(SENDER, {4, 0, 0, 0, 0, 0, 0, 0})}},
        {"another control byte to 255",
         {first,
          {cm_to(255, SENDER), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD8, 0xFE, 0x00}},
          second,
          third}},
        {"a TP.CM to 255 too short to read",
         {first, {cm_to(255, SENDER), {32, 20, 0}}, second, third}},
        {"a TP.DT too short, though its bytes are all there",
         {first, second, packet(SENDER, {3, 15, 16, 17, 18, 19, 20})}},
        {"an announcement that cannot be placed",
         {first, announce(SENDER, 8, 2, 65240), second, third}},
    };

    for (const auto &b : breaks) {
        SCOPED_TRACE(b.what);
        drop_transport_sessions();
        std::vector<frame> frames =
            joined({{announce(SENDER, 20, 3, 65240)}, b.frames, afterwards});
        EXPECT_EQ(deliver(frames),
                  std::vector<std::string>{"after frame " + std::to_string(frames.size() - 1) +
                                           recovered});
    }
}

TEST_F(J1939Transport, NewAnnouncementStartsOver)
{
    // Packet 1 of the 65240 broadcast is lost when the same sender announces 65241. The old packet
    // 2, arriving last, matches nothing.
    check({
        {"the broadcast broken off is dropped, the new one delivered",
         {announce(SENDER, 9, 2, 65240), packet(SENDER, {1, 1, 2, 3, 4, 5, 6, 7}),
          announce(SENDER, 10, 2, 65241),
          packet(SENDER, {1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}),
          packet(SENDER, {2, 0xA8, 0xA9, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF}),
          packet(SENDER, {2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         {"after frame 4: 65241 69 10: A1 A2 A3 A4 A5 A6 A7 A8 A9 AA"}},
    });
}

TEST_F(J1939Transport, UnplaceableAnnouncementsOpenNothing)
{
    // Sizes 0, 8 and 1786 lie outside 9 to 1785, the range the other tests accept. The count must
    // equal (size + 6) / 7, so 14 bytes need 2 packets and 15 need 3. Control byte 16 is refused
    // to 255. The three packets after each one then find no session, so nothing is delivered.
    const struct {
        const char *what;
        frame announcement;
    } cases[] = {
        {"8 bytes", announce(SENDER, 8, 2, 65240)},
        {"0 bytes", announce(SENDER, 0, 2, 65240)},
        {"1,786 bytes", announce(SENDER, 1786, 255, 65240)},
        {"a packet count one over the size's", announce(SENDER, 14, 3, 65240)},
        {"a packet count one under the size's", announce(SENDER, 15, 2, 65240)},
        {"a request to send, which is never to 255",
         {cm_to(255, SENDER), {16, 20, 0, 3, 0xFF, 0xD8, 0xFE, 0x00}}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        drop_transport_sessions();
        std::vector<frame> frames = {c.announcement};
        for (int p = 1; p <= 3; p++)
            frames.push_back(packet(SENDER, {static_cast<uint8_t>(p), 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(deliver(frames), std::vector<std::string>{});
    }
}

// Every sender there can be has a broadcast of its own in progress at once.
TEST_F(J1939Transport, EverySenderAtOnce)
{
    std::vector<std::vector<frame>> each;
    // Sources 0 to 254 only, since no frame from 255 is taken. Each 20-byte broadcast is 4 frames.
    for (int source = 0; source < 255; source++)
        each.push_back(broadcast(static_cast<uint8_t>(source), 65240, counting(20)));

    std::vector<frame> frames;
    std::vector<std::string> delivered;
    // The frames are interleaved round-robin, so all 255 broadcasts finish in the last round,
    // source s at index frames.size() - 255 + s.
    for (std::size_t f = 0; f < each[0].size(); f++)
        for (int source = 0; source < 255; source++)
            frames.push_back(each[static_cast<std::size_t>(source)][f]);
    for (int source = 0; source < 255; source++)
        delivered.push_back("after frame " + std::to_string(frames.size() - 255 + source) +
                            ": 65240 " + std::to_string(source) + " 20:" + counting_text(20));
    EXPECT_EQ(deliver(frames), delivered);
}

TEST_F(J1939Transport, DroppingForgetsSessions)
{
    std::vector<frame> frames = broadcast(SENDER, 65240, counting(9));
    EXPECT_TRUE(deliver({frames[0], frames[1]}).empty());
    drop_transport_sessions();
    // After the drop, packet 2 finds no session and is ignored.
    EXPECT_TRUE(deliver({frames[2]}).empty());
    // The full broadcast then delivers at index 2 of this call.
    EXPECT_EQ(deliver(frames),
              std::vector<std::string>{"after frame 2: 65240 69 9: 01 02 03 04 05 06 07 08 09"});
}

/*
 * Checks the fast-packet reassembler by feeding frames one at a time to assemble_message and
 * comparing the messages it hands on, formatted by handed_on, with each case's expected lines. The
 * description text loaded in SetUp decides which PGNs are reassembled. Unfinished messages persist
 * between calls, so the fixture and each table case first call drop_unfinished_messages. The slot
 * tests instead rely on that state carrying over from one assemble call to the next. frames_of
 * builds the frames of a whole payload through fast_packet_frames for the tests that need many of
 * them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "descriptions/pgn_table.h"
#include "fast_packet_frames.h"
#include "handed_on.h"
#include "reassembly/fast_packet.h"

namespace
{

// Described with fast_packet = yes, so its frames are reassembled.
constexpr uint32_t MARKED = 129029;
// A second reassembled PGN, which shows that messages are kept apart by PGN as well as by source.
constexpr uint32_t OTHER_MARKED = 129540;
// Described as not a fast packet, so each frame passes on whole, even when its first byte looks
// like a counter.
constexpr uint32_t UNMARKED = 127250;
// Absent from DESCRIPTIONS; the tests expect it to pass on whole, like UNMARKED.
constexpr uint32_t UNDESCRIBED = 60928;

const char DESCRIPTIONS[] = "[PGN_129029]\n"
                            "fast_packet = yes\n"
                            "[PGN_129540]\n"
                            "fast_packet = yes\n"
                            "[PGN_127250]\n"
                            "fast_packet = no\n";

struct frame {
    uint32_t pgn;
    uint8_t source;
    std::vector<uint8_t> bytes;
};

// Each message handed on, as "after frame <i>: <pgn> <source> <length>: <bytes>".
std::vector<std::string> assemble(const std::vector<frame> &frames)
{
    std::vector<std::string> whole;
    for (std::size_t i = 0; i < frames.size(); i++) {
        const frame &f = frames[i];
        assembled_message message{};
        // A false return means the frame went into a message still unfinished, or was dropped;
        // nothing is recorded for it.
        if (!assemble_message(f.pgn, f.source, static_cast<int32_t>(f.bytes.size()), f.bytes.data(),
                              &message))
            continue;
        // i is the frame's index within this call, so indices restart at 0 for each assemble call.
        whole.push_back(handed_on(i, f.pgn, f.source, message.length, message.payload));
    }
    return whole;
}

// The frames of a payload as a sender cuts them.
std::vector<frame> frames_of(uint32_t pgn, uint8_t source, int sequence,
                             const std::vector<uint8_t> &payload)
{
    std::vector<frame> frames;
    // Each piece cut with the given sequence counter becomes one frame with the same PGN and
    // source.
    for (std::vector<uint8_t> &bytes : fast_packet_frames(payload, sequence))
        frames.push_back({pgn, source, bytes});
    return frames;
}

class FastPacket : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Without the descriptions no PGN is marked, so the test stops here if they fail to load.
        ASSERT_TRUE(load_description_text(DESCRIPTIONS));
        drop_unfinished_messages();
    }
};

} // namespace

// The top three bits of byte 0 hold the sequence counter and the low five the frame number: 0x20
// is frame 0 of counter 1, and 0x41 is frame 1 of counter 2. Frame 0 carries the total length and
// up to six bytes, and later frames carry up to seven. In the first case 9 bytes arrive as 6 in
// frame 0 and 3 in frame 1, and the four 0xFF after them are dropped. A frame longer than 8 bytes
// is handed on as it stands and leaves the message in progress untouched.
TEST_F(FastPacket, FramesFollowTheRules)
{
    const struct {
        const char *what;
        std::vector<frame> frames;
        std::vector<std::string> whole;
    } cases[] = {
        {"two frames, padding after the total is not payload",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x21, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {"after frame 1: 129029 7 9: 01 02 03 04 05 06 07 08 09"}},
        {"six bytes or fewer are whole with frame 0",
         {{MARKED, 7, {0x40, 3, 0xAA, 0xBB, 0xCC, 0xFF, 0xFF, 0xFF}},
          {MARKED, 7, {0x60, 6, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {"after frame 0: 129029 7 3: AA BB CC", "after frame 1: 129029 7 6: 01 02 03 04 05 06",
          "after frame 2: 129029 7 0:"}},
        {"unmarked and undescribed PGNs pass whole, empty ones too",
         {{UNMARKED, 1, {0x21, 7}}, {UNDESCRIBED, 2, {}}, {UNMARKED, 1, {}}},
         {"after frame 0: 127250 1 2: 21 07",
          "after frame 1: 60928 2 0:", "after frame 2: 127250 1 0:"}},
        {"a missing frame abandons, and later frames wait for a frame 0",
         {{MARKED, 7, {0x20, 20, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x22, 14, 15, 16, 17, 18, 19, 20}},
          {MARKED, 7, {0x21, 7, 8, 9, 10, 11, 12, 13}},
          {MARKED, 7, {0x22, 14, 15, 16, 17, 18, 19, 20}},
          {MARKED, 7, {0x40, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x41, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {"after frame 5: 129029 7 9: 01 02 03 04 05 06 07 08 09"}},
        {"a frame counted again abandons",
         {{MARKED, 7, {0x20, 20, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x21, 7, 8, 9, 10, 11, 12, 13}},
          {MARKED, 7, {0x21, 7, 8, 9, 10, 11, 12, 13}},
          {MARKED, 7, {0x22, 14, 15, 16, 17, 18, 19, 20}}},
         {}},
        {"another sequence counter abandons",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x41, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {}},
        {"a frame 0 starts over",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x40, 9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}},
          {MARKED, 7, {0x41, 0xA7, 0xA8, 0xA9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {"after frame 2: 129029 7 9: A1 A2 A3 A4 A5 A6 A7 A8 A9"}},
        {"messages of other sources and PGNs interleave",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 8, {0x20, 8, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}},
          {OTHER_MARKED, 7, {0x20, 7, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}},
          {UNMARKED, 7, {0x21, 0}},
          {MARKED, 8, {0x21, 0xB7, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
          {OTHER_MARKED, 7, {0x21, 0xC7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
          {MARKED, 7, {0x21, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {"after frame 3: 127250 7 2: 21 00", "after frame 4: 129029 8 8: B1 B2 B3 B4 B5 B6 B7 B8",
          "after frame 5: 129540 7 7: C1 C2 C3 C4 C5 C6 C7",
          "after frame 6: 129029 7 9: 01 02 03 04 05 06 07 08 09"}},
        {"a frame 0 beyond 223 bytes or without its length abandons",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x40, 224, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x21, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}},
          {MARKED, 8, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 8, {0x40}},
          {MARKED, 8, {0x21, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {}},
        {"an empty frame abandons",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {}},
          {MARKED, 7, {0x21, 7, 8, 9, 0xFF}}},
         {}},
        {"short frames carry what they have",
         {{MARKED, 7, {0x20, 10, 1, 2, 3}},
          {MARKED, 7, {0x21}},
          {MARKED, 7, {0x22, 4, 5}},
          {MARKED, 7, {0x23, 6, 7, 8, 9, 10, 0xFF, 0xFF}}},
         {"after frame 3: 129029 7 10: 01 02 03 04 05 06 07 08 09 0A"}},
        {"a short frame 0 of a short message waits for the rest",
         {{MARKED, 7, {0x20, 4, 1, 2}}, {MARKED, 7, {0x21, 3, 4, 0xFF}}},
         {"after frame 1: 129029 7 4: 01 02 03 04"}},
        // What a transport broadcast or a CAN FD frame of a log brings: no frame of a fast
        // packet, but the message itself, and no part of the one in progress.
        {"a message longer than a frame is whole as it stands",
         {{MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6}},
          {MARKED, 7, {0x20, 9, 1, 2, 3, 4, 5, 6, 0xEE}},
          {MARKED, 7, {0x21, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}}},
         {"after frame 1: 129029 7 9: 20 09 01 02 03 04 05 06 EE",
          "after frame 2: 129029 7 9: 01 02 03 04 05 06 07 08 09"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a message left unfinished by one case could take frames from the next.
        drop_unfinished_messages();
        EXPECT_EQ(assemble(c.frames), c.whole);
    }
}

TEST_F(FastPacket, LongestMessageTakesThirtyTwoFrames)
{
    // Frame 0 holds 6 bytes and each of 31 more frames holds 7, and 6 + 217 = 223, so the longest
    // message ends on frame 31.
    std::vector<frame> frames = frames_of(MARKED, 3, 5, counting(FAST_PACKET_MAX_LENGTH));
    ASSERT_EQ(frames.size(), 32u);
    EXPECT_EQ(assemble(frames), std::vector<std::string>{"after frame 31: 129029 3 223:" +
                                                         counting_text(FAST_PACKET_MAX_LENGTH)});
}

// With every slot busy, a new message abandons the one continued longest ago.
TEST_F(FastPacket, LeastRecentlyContinuedMessageMakesRoom)
{
    // Each slot gets frame 0 of a 20-byte message from its own source; 20 bytes take three frames
    // (6 + 7 + 7).
    std::vector<frame> frames;
    for (int source = 0; source < FAST_PACKET_SLOTS; source++)
        frames.push_back(frames_of(MARKED, static_cast<uint8_t>(source), 1, counting(20))[0]);
    // Source 0 is continued, so source 1 is now the least recently used.
    frames.push_back(frames_of(MARKED, 0, 1, counting(20))[1]);
    // With every slot busy, this new message takes the slot of source 1, which was continued least
    // recently.
    frames.push_back(frames_of(OTHER_MARKED, 0, 2, counting(9))[0]);
    ASSERT_TRUE(assemble(frames).empty());

    // The state from the first call carries over. Source 1's frames find no message and are
    // skipped; source 0 finishes at index 2, source 2 at 4, and the new message at 5.
    std::vector<frame> rest = {
        frames_of(MARKED, 1, 1, counting(20))[1], frames_of(MARKED, 1, 1, counting(20))[2],
        frames_of(MARKED, 0, 1, counting(20))[2], frames_of(MARKED, 2, 1, counting(20))[1],
        frames_of(MARKED, 2, 1, counting(20))[2], frames_of(OTHER_MARKED, 0, 2, counting(9))[1]};
    EXPECT_EQ(assemble(rest),
              (std::vector<std::string>{"after frame 2: 129029 0 20:" + counting_text(20),
                                        "after frame 4: 129029 2 20:" + counting_text(20),
                                        "after frame 5: 129540 0 9:" + counting_text(9)}));
}

// Slots freed by complete and abandoned messages are used again, however many pass.
TEST_F(FastPacket, SlotsAreReused)
{
    std::vector<frame> frames;
    std::vector<std::string> whole;
    // The 1000 messages of 12 bytes take two frames each and cycle through 200 sources and
    // counters 0 to 7. Each one finishes or is abandoned at its second frame, before the next
    // begins, so its slot is free again.
    for (int i = 0; i < 1000; i++) {
        uint8_t source = static_cast<uint8_t>(i % 200);
        std::vector<frame> message = frames_of(MARKED, source, i % 8, counting(12));
        // Every third message gets a changed counter in its second frame and is expected to give
        // nothing. For the rest, frames.size() is read before the message is appended, so + 1 is
        // the index of its second frame.
        if (i % 3 == 0)
            message[1].bytes[0] ^= 0x20; // another sequence counter abandons it
        else
            whole.push_back("after frame " + std::to_string(frames.size() + 1) + ": 129029 " +
                            std::to_string(source) + " 12:" + counting_text(12));
        frames.insert(frames.end(), message.begin(), message.end());
    }
    EXPECT_EQ(assemble(frames), whole);
}

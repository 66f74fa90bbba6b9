/*
 * Checks the JSON text that print_json_record writes to standard output for one message, using
 * description tables loaded from text with load_description_text or built by hand with clear_table
 * and append_entry. Each test captures the printed record and compares it whole, or, through
 * printed_fields, only the part between the fields brace and its closing brace. The cases cover
 * the fixed lines every record has, which described fields fit the payload, how names and text
 * values are escaped, lookup names, flags, not-available codes and non-finite values. The fixtures
 * load their tables in SetUp before each of their tests, and the tests without a fixture set up
 * the table they need.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "descriptions/pgn_table.h"
#include "output/json_record.h"

namespace
{

// Runs print_json_record on the payload and returns what it wrote to standard output; the
// payload's size is passed as a signed 32-bit length, which the small payloads here stay well
// inside.
std::string json_record(uint32_t pgn, uint8_t source, const std::vector<uint8_t> &payload)
{
    return capture_stdout([&] {
        print_json_record(pgn, source, static_cast<int32_t>(payload.size()), payload.data());
    });
}

// Eight bytes for PGN 127250: sid reads byte 0; heading reads the 16 little-endian bits at byte 1,
// 0x3D5C = 15708, which times 0.0001 gives 1.5708; deviation reads those at byte 3, 0x7FFF =
// 32767, giving 3.2767. Bytes 5 to 7 lie past every described field and are not printed.
const std::vector<uint8_t> HEADING = {0x00, 0x5C, 0x3D, 0xFF, 0x7F, 0xFF, 0x7F, 0xFD};

class JsonRecord : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Each field line gives name, type, start byte, length in bits, scale, offset and unit.
        // PGN 60928 holds one field for each case the writer must pass over: a start before the
        // payload, 65 bits, a start far past it, an unknown type, one bit too long and a negative
        // length. PGN 126992 puts a quote, a backslash and byte 0x01 in its name, a tab in a field
        // name, and adds an infinite scale, a NaN offset and two zero-length fields.
        ASSERT_TRUE(load_description_text("[PGN_127250]\n"
                                          "name = Vessel Heading\n"
                                          "field_1 = sid, u, 0, 8, 1, 0,\n"
                                          "field_2 = heading, u, 1, 16, 0.0001, 0, rad\n"
                                          "field_3 = deviation, s, 3, 16, 0.0001, 0, rad\n"
                                          "[PGN_130306]\n"
                                          "[PGN_60928]\n"
                                          "name = Odd\n"
                                          "field_1 = before, u, -1, 8, 1, 0, x\n"
                                          "field_2 = first, u, 0, 8, 1, 0, x\n"
                                          "field_3 = wide, u, 0, 65, 1, 0, x\n"
                                          "field_4 = far, u, 2147483647, 8, 1, 0, x\n"
                                          "field_5 = kind, X, 0, 8, 1, 0, x\n"
                                          "field_6 = whole, u, 0, 16, 1, 0, x\n"
                                          "field_7 = past, u, 0, 17, 1, 0, x\n"
                                          "field_8 = negative, u, 0, -8, 1, 0, x\n"
                                          "[PGN_126992]\n"
                                          "name = Say \"hi\" \\ \x01\n"
                                          "field_1 = in\tfinite, u, 0, 8, inf, 0, x\n"
                                          "field_2 = not a number, u, 0, 0, 1, nan, x\n"
                                          "field_3 = zero, s, 0, 0, 1, 0, x\n"));
    }
};

} // namespace

TEST_F(JsonRecord, DescribedPgnWithAllFields)
{
    // Every value prints with four decimals, the integer sid too, and the description line is
    // present because PGN 127250 has a name.
    EXPECT_EQ(json_record(127250, 35, HEADING), "{\n"
                                                "  \"pgn\": 127250,\n"
                                                "  \"description\": \"Vessel Heading\",\n"
                                                "  \"sourceAddress\": 35,\n"
                                                "  \"payloadLength\": 8,\n"
                                                "  \"fields\": {\n"
                                                "    \"sid\": 0.0000,\n"
                                                "    \"heading\": 1.5708,\n"
                                                "    \"deviation\": 3.2767\n"
                                                "  }\n"
                                                "}\n");
}

TEST_F(JsonRecord, UndescribedPgnTakesEightLines)
{
    // A PGN with no entry in the table gets no description line, and its empty fields object still
    // holds one blank line, which makes eight lines in all.
    EXPECT_EQ(json_record(59904, 0, {0x00, 0xEE, 0x00}), "{\n"
                                                         "  \"pgn\": 59904,\n"
                                                         "  \"sourceAddress\": 0,\n"
                                                         "  \"payloadLength\": 3,\n"
                                                         "  \"fields\": {\n"
                                                         "\n"
                                                         "  }\n"
                                                         "}\n");
}

TEST_F(JsonRecord, EntryWithoutFieldsOrNoneThatFitTakesNineLines)
{
    // An empty fields object is its opening line, one blank line and the closing braces; after a
    // description line the record runs to nine lines.
    const std::string empty_fields = "  \"fields\": {\n"
                                     "\n"
                                     "  }\n"
                                     "}\n";
    // PGN 130306 is a section header with nothing under it, so it prints the name Unnamed PGN and
    // no fields.
    EXPECT_EQ(json_record(130306, 1, {1, 2}), "{\n"
                                              "  \"pgn\": 130306,\n"
                                              "  \"description\": \"Unnamed PGN\",\n"
                                              "  \"sourceAddress\": 1,\n"
                                              "  \"payloadLength\": 2,\n" +
                                                  empty_fields);
    // With a zero-length payload even sid's eight bits at byte 0 do not fit, so the described
    // entry prints the same empty object as one with no fields.
    EXPECT_EQ(json_record(127250, 2, {}), "{\n"
                                          "  \"pgn\": 127250,\n"
                                          "  \"description\": \"Vessel Heading\",\n"
                                          "  \"sourceAddress\": 2,\n"
                                          "  \"payloadLength\": 0,\n" +
                                              empty_fields);
}

// A field that ends exactly at the end is printed, one bit past is not, and fields the decoder
// cannot read are skipped or null without breaking the separators.
TEST_F(JsonRecord, SkippedFieldsKeepTheSeparatorsRight)
{
    // Two bytes are 16 bits. first reads 0x01 as 1. before, wide, far and negative are never
    // printed. kind, of type X, is printed as null. whole takes both bytes little-endian, 0x0201 =
    // 513. past needs 17 bits, one more than there are. The comma still falls only between printed
    // fields, though the last printed field is not the last one described.
    EXPECT_EQ(json_record(60928, 7, {0x01, 0x02}), "{\n"
                                                   "  \"pgn\": 60928,\n"
                                                   "  \"description\": \"Odd\",\n"
                                                   "  \"sourceAddress\": 7,\n"
                                                   "  \"payloadLength\": 2,\n"
                                                   "  \"fields\": {\n"
                                                   "    \"first\": 1.0000,\n"
                                                   "    \"kind\": null,\n"
                                                   "    \"whole\": 513.0000\n"
                                                   "  }\n"
                                                   "}\n");
}

TEST_F(JsonRecord, OnlyZeroLengthFieldsAtStartZeroFitAnEmptyPayload)
{
    EXPECT_EQ(json_record(126992, 9, {}), "{\n"
                                          "  \"pgn\": 126992,\n"
                                          "  \"description\": \"Say \\\"hi\\\" \\\\ \\u0001\",\n"
                                          "  \"sourceAddress\": 9,\n"
                                          "  \"payloadLength\": 0,\n"
                                          "  \"fields\": {\n"
                                          "    \"not a number\": null,\n"
                                          "    \"zero\": 0.0000\n"
                                          "  }\n"
                                          "}\n");
}

TEST_F(JsonRecord, NonFiniteValuesAndEscapedNames)
{
    EXPECT_EQ(json_record(126992, 9, {0x05}),
              "{\n"
              "  \"pgn\": 126992,\n"
              "  \"description\": \"Say \\\"hi\\\" \\\\ \\u0001\",\n"
              "  \"sourceAddress\": 9,\n"
              "  \"payloadLength\": 1,\n"
              "  \"fields\": {\n"
              "    \"in\\tfinite\": null,\n"
              "    \"not a number\": null,\n"
              "    \"zero\": 0.0000\n"
              "  }\n"
              "}\n");
}

TEST(JsonRecordEmptyTable, EveryPgnGetsTheBareObject)
{
    // After clear_table no entry is left, so even 127250 loses its description and fields; the
    // payload length is still reported.
    clear_table();
    EXPECT_EQ(json_record(127250, 35, {0xFF}), "{\n"
                                               "  \"pgn\": 127250,\n"
                                               "  \"sourceAddress\": 35,\n"
                                               "  \"payloadLength\": 1,\n"
                                               "  \"fields\": {\n"
                                               "\n"
                                               "  }\n"
                                               "}\n");
}

namespace
{

// Plain byte-by-byte JSON escaping, to hold the writer's block-wise copy against.
std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            const char *named = c == '\b'   ? "\\b"
                                : c == '\f' ? "\\f"
                                : c == '\n' ? "\\n"
                                : c == '\r' ? "\\r"
                                : c == '\t' ? "\\t"
                                            : nullptr;
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += named != nullptr ? named : code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Copies text into a stored name and fills the rest of the array with bytes that must never
// show: quotes and letters, as a longer earlier name would leave behind.
void store_name(char (&name)[NAME_SIZE], const std::string &text)
{
    // The filler alternates Z and a quote over the whole array, so any byte copied past the
    // terminator would appear in the output as a stray letter or an escaped quote.
    for (int i = 0; i < NAME_SIZE; i++)
        name[i] = i % 2 == 0 ? 'Z' : '"';
    std::memcpy(name, text.data(), text.size());
    // The terminator goes at text.size(), so text must be shorter than NAME_SIZE; the longest case
    // below is NAME_SIZE - 1.
    name[text.size()] = '\0';
}

} // namespace

// Names are copied a block at a time until the first byte to escape or the terminator; what
// matters is where that byte falls against the blocks, and that nothing after it leaks.
TEST(JsonRecordNames, EveryLengthAndSpecialByteAtEveryBlockEdge)
{
    const char specials[] = {'"', '\\', '\x01', '\x1f', '\n', '\x7f', '\xc3', ' '};
    // The lengths fall on and beside multiples of 8 and 16, up to the longest name that still fits
    // with its terminator.
    const int lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, NAME_SIZE - 1};

    for (int length : lengths) {
        for (char special : specials) {
            // at = length - 1 puts the special byte last. Positions at or past the length are
            // skipped, which for length 0 is all of them, so length 0 runs no case.
            for (int at : {0, 7, 8, 15, 16, 17, 31, 32, 48, length - 1}) {
                if (at < 0 || at >= length)
                    continue;
                // The letters a to z repeat, so a name shifted by any copy error would not match.
                std::string text(static_cast<size_t>(length), ' ');
                for (int i = 0; i < length; i++)
                    text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
                text[static_cast<size_t>(at)] = special;

                // The entry is built by hand rather than loaded, so both its description and its
                // field name keep the filler behind their terminators.
                clear_table();
                pgn_entry *entry = append_entry(59904);
                ASSERT_NE(entry, nullptr);
                store_name(entry->description, text);
                // One unsigned 8-bit field at byte 0 with scale 1 and offset 0, so the payload
                // byte 0x02 prints as 2.0000.
                entry->field_count = 1;
                field_spec &field = entry->fields[0];
                store_name(field.name, text);
                field.type = 'u';
                field.start = 0;
                field.length = 8;
                field.scale = 1;
                field.offset = 0;

                // The description and the field name are escaped alike, so one escaped string
                // serves both places in the expected record.
                std::string name = escaped(text);
                EXPECT_EQ(json_record(59904, 1, {0x02}), "{\n"
                                                         "  \"pgn\": 59904,\n"
                                                         "  \"description\": \"" +
                                                             name +
                                                             "\",\n"
                                                             "  \"sourceAddress\": 1,\n"
                                                             "  \"payloadLength\": 1,\n"
                                                             "  \"fields\": {\n"
                                                             "    \"" +
                                                             name +
                                                             "\": 2.0000\n"
                                                             "  }\n"
                                                             "}\n")
                    << "length " << length << ", byte " << static_cast<int>(special) << " at "
                    << at;
            }
        }
    }
}

namespace
{

// The fields of one record, as printed between "fields" and its closing brace.
std::string printed_fields(uint32_t pgn, const std::vector<uint8_t> &payload)
{
    std::string record = json_record(pgn, 1, payload);
    // Twelve is the length of the text searched for. When the fields object is empty, its blank
    // line is where the closing text starts, so begin equals end and the result is empty.
    std::size_t begin = record.find("\"fields\": {\n") + 12;
    // rfind matches the record's own closing lines, not a closing brace that might appear in a
    // value.
    std::size_t end = record.rfind("\n  }\n}\n");
    return record.substr(begin, end - begin);
}

class ReadableValues : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A field is linked to a LOOKUP section by lookup_<field> for names of values and by
        // flags_<field> for names of bits. PGN_1 and PGN_3 set not_available = null, which turns a
        // field's top values into null unless they have a name; PGN_2 and PGN_4 lack it, so those
        // values print as numbers. PGN_5 holds texts: two on whole bytes, and three the cases show
        // are never printed, one starting at bit 4, one of 12 bits and one empty.
        ASSERT_TRUE(load_description_text("[LOOKUP_REFERENCE]\n"
                                          "0 = True\n"
                                          "1 = Magnetic\n"
                                          "3 = Said \"3\"\n"
                                          "[LOOKUP_CODES]\n"
                                          "253 = Two five three\n"
                                          "[LOOKUP_ALARMS]\n"
                                          "0 = Check Engine\n"
                                          "2 = Low Oil Level\n"
                                          "15 = Water In Fuel\n"
                                          "[PGN_1]\n"
                                          "not_available = null\n"
                                          "field_1 = reference, u, 0, 2, 1, 0,\n"
                                          "lookup_reference = REFERENCE\n"
                                          "field_2 = code, u, 1, 8, 1, 0,\n"
                                          "lookup_code = CODES\n"
                                          "field_3 = depth, u, 2, 32, 0.01, 0, m\n"
                                          "field_4 = deviation, s, 6, 16, 0.0001, 0, rad\n"
                                          "[PGN_2]\n"
                                          "field_1 = reference, u, 0, 2, 1, 0,\n"
                                          "lookup_reference = REFERENCE\n"
                                          "field_2 = code, u, 1, 8, 1, 0,\n"
                                          "field_3 = deviation, s, 6, 16, 0.0001, 0, rad\n"
                                          "[PGN_3]\n"
                                          "not_available = null\n"
                                          "field_1 = alarms, u, 0, 16, 1, 0,\n"
                                          "flags_alarms = ALARMS\n"
                                          "field_2 = pair, u, 2, 2, 1, 0,\n"
                                          "flags_pair = ALARMS\n"
                                          "field_3 = single, u, 2.2, 1, 1, 0,\n"
                                          "flags_single = ALARMS\n"
                                          "[PGN_4]\n"
                                          "field_1 = alarms, u, 0, 16, 1, 0,\n"
                                          "flags_alarms = ALARMS\n"
                                          "[PGN_5]\n"
                                          "not_available = null\n"
                                          "field_1 = name, a, 0, 48, 7, 9, x\n"
                                          "field_2 = tail, a, 2, 32, 1, 0,\n"
                                          "field_3 = bit, a, 0.4, 8, 1, 0,\n"
                                          "field_4 = odd, a, 0, 12, 1, 0,\n"
                                          "field_5 = empty, a, 0, 0, 1, 0,\n"));
    }
};

} // namespace

TEST_F(ReadableValues, NamesAndNullsForCodes)
{
    // In PGN_1 the 2-bit reference prints its name when it has one, or its number. The 8-bit code
    // prints 252, names 253 and gives null for 254 and 255. depth reads bytes 2 to 5, so
    // 0x00002710 = 10000 times 0.01 is 100, 0xFFFFFFFC is 42949672.92 and all ones is null. The
    // signed deviation is null at 0x7FFF, but 0xFFFF is -1 and prints -0.0001. With two bytes,
    // only reference and code are printed.
    struct {
        const char *what;
        uint32_t pgn;
        std::vector<uint8_t> payload;
        const char *fields;
    } cases[] = {
        {"names, then numbers and nulls",
         1,
         {0x01, 0x05, 0x10, 0x27, 0x00, 0x00, 0x01, 0x00},
         "    \"reference\": \"Magnetic\",\n    \"code\": 5.0000,\n"
         "    \"depth\": 100.0000,\n    \"deviation\": 0.0001"},
        {"a named top code prints its name, others null",
         1,
         {0x03, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         "    \"reference\": \"Said \\\"3\\\"\",\n    \"code\": \"Two five three\",\n"
         "    \"depth\": null,\n    \"deviation\": null"},
        {"just below the codes",
         1,
         {0x02, 0xFC, 0xFC, 0xFF, 0xFF, 0xFF, 0xFC, 0x7F},
         "    \"reference\": 2.0000,\n    \"code\": 252.0000,\n"
         "    \"depth\": 42949672.9200,\n    \"deviation\": 3.2764"},
        {"a negative value is never a code",
         1,
         {0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF},
         "    \"reference\": \"True\",\n    \"code\": null,\n"
         "    \"depth\": 0.0000,\n    \"deviation\": -0.0001"},
        {"without not_available the codes are numbers",
         2,
         {0x03, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F},
         "    \"reference\": \"Said \\\"3\\\"\",\n    \"code\": 255.0000,\n"
         "    \"deviation\": 3.2767"},
        {"a field that does not fit is still left out",
         1,
         {0x01, 0xFF},
         "    \"reference\": \"Magnetic\",\n    \"code\": null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printed_fields(c.pgn, c.payload), c.fields);
    }
}

TEST_F(ReadableValues, FlagsAsArraysOfLabels)
{
    // Flags print as an array in bit order, each set bit as its label or, without one, its bit
    // position. alarms 0x06, 0x82 is 0x8206: bits 1, 2, 9 and 15. pair takes the low two bits of
    // byte 2 and single takes bit 2 of it, so 0x05 sets bit 0 of each. Under not_available a field
    // with all its bits set prints null, but the one-bit single still prints its label.
    struct {
        const char *what;
        uint32_t pgn;
        std::vector<uint8_t> payload;
        const char *fields;
    } cases[] = {
        {"no bit",
         3,
         {0x00, 0x00, 0x00},
         "    \"alarms\": [],\n    \"pair\": [],\n    \"single\": []"},
        {"one bit",
         3,
         {0x04, 0x00, 0x01},
         "    \"alarms\": [\"Low Oil Level\"],\n    \"pair\": [\"Check Engine\"],\n    \"single\": "
         "[]"},
        {"unlabelled bits are their positions",
         3,
         {0x06, 0x82, 0x02},
         "    \"alarms\": [1, \"Low Oil Level\", 9, \"Water In Fuel\"],\n"
         "    \"pair\": [1],\n    \"single\": []"},
        {"every bit but one",
         3,
         {0xFF, 0x7F, 0x05},
         "    \"alarms\": [\"Check Engine\", 1, \"Low Oil Level\", 3, 4, 5, 6, 7, 8, 9, 10, 11, "
         "12, 13, 14],\n    \"pair\": [\"Check Engine\"],\n    \"single\": [\"Check Engine\"]"},
        {"all ones under not_available",
         3,
         {0xFF, 0xFF, 0x07},
         "    \"alarms\": null,\n    \"pair\": null,\n    \"single\": [\"Check Engine\"]"},
        {"all ones without it",
         4,
         {0xFF, 0xFF},
         "    \"alarms\": [\"Check Engine\", 1, \"Low Oil Level\", 3, 4, 5, 6, 7, 8, 9, 10, 11, "
         "12, 13, 14, \"Water In Fuel\"]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printed_fields(c.pgn, c.payload), c.fields);
    }
}

TEST_F(ReadableValues, TextsWithoutTheirPadding)
{
    struct {
        const char *what;
        std::vector<uint8_t> payload;
        const char *fields;
    } cases[] = {
        {"each padding byte",
         {'S', 'E', 'A', ' ', '@', 0xFF, 0x00},
         "    \"name\": \"SEA\",\n    \"tail\": \"A\""},
        {"padding inside is kept",
         {'A', ' ', '@', 0x00, 0xFF, 'B'},
         "    \"name\": \"A @\\u0000\\u00ffB\",\n    \"tail\": \"@\\u0000\\u00ffB\""},
        {"control bytes and bytes from 0x80",
         {'\t', '\n', '"', '\\', 0x7F, 0x80},
         "    \"name\": \"\\u0009\\u000a\\\"\\\\\\u007f\\u0080\",\n"
         "    \"tail\": \"\\\"\\\\\\u007f\\u0080\""},
        {"all padding",
         {' ', '@', 0x00, 0xFF, 0xFF, 0xFF},
         "    \"name\": null,\n    \"tail\": null"},
        {"one byte short of both texts", {'A', 'B', 'C', 'D', 'E'}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printed_fields(5, c.payload), c.fields);
    }
}

TEST_F(ReadableValues, LongTextsAndFlagsAreWrittenWhole)
{
    // A record longer than the writer's buffer: 16 texts of 4,096 bytes that all need escaping.
    std::string text = "[PGN_7]\n";
    // MAX_FIELDS texts of 32768 bits each, all starting at byte 0, so every one covers the whole
    // payload.
    for (int i = 0; i < MAX_FIELDS; i++)
        text +=
            "field_" + std::to_string(i) + " = t" + std::to_string(i) + ", a, 0, 32768, 1, 0,\n";
    ASSERT_TRUE(load_description_text(text));
    std::vector<uint8_t> payload(4096, 0x01);
    std::string fields = printed_fields(7, payload);
    std::string one;
    for (int i = 0; i < 4096; i++)
        one += "\\u0001";
    std::string expected;
    // Fields are joined by a comma and a newline, with none after the last one.
    for (int i = 0; i < MAX_FIELDS; i++)
        expected += (i > 0 ? ",\n" : "") + std::string("    \"t") + std::to_string(i) + "\": \"" +
                    one + "\"";
    EXPECT_EQ(fields, expected);
}

TEST(ReadableFlags, SixtyFourBitsAreNullOnlyWhenAllAreSet)
{
    // A 64-bit field under not_available, with labels on its lowest and highest bits.
    ASSERT_TRUE(load_description_text("[LOOKUP_BITS]\n0 = Zero\n63 = Top\n"
                                      "[PGN_8]\nnot_available = null\n"
                                      "field_1 = wide, u, 0, 64, 1, 0,\nflags_wide = BITS\n"));
    // All 64 bits set is the only value that prints null.
    EXPECT_EQ(printed_fields(8, std::vector<uint8_t>(8, 0xFF)), "    \"wide\": null");
    // Bits 0 and 63 alone print both labels, in bit order.
    EXPECT_EQ(printed_fields(8, {0x01, 0, 0, 0, 0, 0, 0, 0x80}),
              "    \"wide\": [\"Zero\", \"Top\"]");
    std::vector<uint8_t> all_but_one(8, 0xFF);
    // Clearing bit 0 leaves 63 bits set, which is not all of them, so the array lists positions 1
    // to 62 and then the label of bit 63.
    all_but_one[0] = 0xFE;
    std::string expected = "    \"wide\": [";
    for (int bit = 1; bit < 63; bit++)
        expected += std::to_string(bit) + ", ";
    EXPECT_EQ(printed_fields(8, all_but_one), expected + "\"Top\"]");
}

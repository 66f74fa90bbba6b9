// Lookup sections, the lookup_ and flags_ keys and not_available, as the loader reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stdout.h"
#include "descriptions/lookup_table.h"
#include "descriptions/pgn_table.h"

namespace
{

// Each case gives the whole description text the loader reads; what labels the case in
// SCOPED_TRACE output, and labels lists the pairs expected of table T in the order labels_of reads
// them.
struct label_case {
    const char *what;
    std::string file;
    std::vector<std::pair<uint32_t, std::string>> labels; // of table T, sorted
};

// Returns the labels of the named table as (number, label) pairs in stored order, so a comparison
// also checks the order the loader stored them in. A table that is not found gives an empty
// vector, which equals an expected empty list.
std::vector<std::pair<uint32_t, std::string>> labels_of(const char *table_name)
{
    std::vector<std::pair<uint32_t, std::string>> labels;
    int32_t table = find_lookup_table(table_name);
    if (table < 0)
        return labels;
    const lookup_table &t = lookup_tables.tables[table];
    // The labels of all tables share one array, and each table owns the run that starts at first
    // and holds count entries.
    for (int32_t i = t.first; i < t.first + t.count; i++)
        labels.emplace_back(lookup_tables.labels[i].number, lookup_tables.labels[i].label);
    return labels;
}

// find_entry is dereferenced without a check, so the PGN must have loaded; index is zero-based, so
// field_1 is index 0.
const field_spec &field_of(uint32_t pgn, int index)
{
    return find_entry(pgn)->fields[index];
}

// Builds names and labels at and past the loader's length limits, e.g. repeat('x', 70) for a label
// 7 bytes over 63.
std::string repeat(char c, int n)
{
    return std::string(static_cast<std::size_t>(n), c);
}

} // namespace

// Each case loads its own text and expects only its own labels, so every load must start from
// empty tables.
TEST(LookupSections, LabelLines)
{
    // 4294967295 is the largest value a uint32_t holds and is kept; 4294967296 is one past it, so
    // that line is dropped while the next line still counts. A label of 70 bytes is stored as its
    // first 63.
    const label_case cases[] = {
        {"sorted by number",
         "[LOOKUP_T]\n2 = Two\n0 = Zero\n1 = One\n",
         {{0, "Zero"}, {1, "One"}, {2, "Two"}}},
        {"trimmed like every key and value",
         "[LOOKUP_T]\n  7   =   Seven  ways \n",
         {{7, "Seven  ways"}}},
        {"largest number and leading zeros",
         "[LOOKUP_T]\n4294967295 = Top\n007 = Bond\n",
         {{7, "Bond"}, {4294967295u, "Top"}}},
        {"number out of range", "[LOOKUP_T]\n4294967296 = Over\n1 = One\n", {{1, "One"}}},
        {"numbers that are not decimal",
         "[LOOKUP_T]\n0x10 = Hex\n-1 = Minus\n+1 = Plus\n1.0 = Dot\n1 2 = Gap\n= None\n"
         "name = Named\n3 = Three\n",
         {{3, "Three"}}},
        {"a number given twice keeps its first label",
         "[LOOKUP_T]\n5 = First\n5 = Second\n",
         {{5, "First"}}},
        {"a label cut to 63 bytes",
         "[LOOKUP_T]\n1 = " + repeat('x', 70) + "\n",
         {{1, repeat('x', 63)}}},
        {"a label without a value is skipped", "[LOOKUP_T]\n1 =\n1 = Late\n", {{1, "Late"}}},
        {"comments and blank lines", "[LOOKUP_T]\n# 1 = No\n\n2 = Yes\n", {{2, "Yes"}}},
        {"a PGN header ends the table", "[LOOKUP_T]\n1 = One\n[PGN_1]\n2 = Two\n", {{1, "One"}}},
        {"a second table of the same name is ignored",
         "[LOOKUP_T]\n1 = One\n[LOOKUP_U]\n[LOOKUP_T]\n2 = Two\n1 = Other\n",
         {{1, "One"}}},
    };
    for (const label_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(load_description_text(c.file));
        EXPECT_EQ(labels_of("T"), c.labels);
    }
}

// A line that fails as a lookup header does not end the PGN section, so name = Still One still
// sets PGN_1's description and no table is made.
TEST(LookupSections, HeadersThatAreNotHeadersLeaveTheSectionInForce)
{
    const char *bad_headers[] = {
        "[LOOKUP_]",  "[LOOKUP_A B]", "[LOOKUP_A-B]", "[LOOKUP_A",
        "[lookup_A]", "[LOOKUP_A ]",  "[LOOKUP_Ä]",   "[ LOOKUP_A]",
    };
    for (const char *header : bad_headers) {
        SCOPED_TRACE(header);
        ASSERT_TRUE(load_description_text(std::string("[PGN_1]\n") + header +
                                          "\nname = Still One\n1 = One\n"));
        EXPECT_EQ(lookup_tables.table_count, 0);
        ASSERT_EQ(pgn_table.count, 1);
        EXPECT_STREQ(pgn_table.entries[0].description, "Still One");
    }

    // A name of 64 characters is one too long, so the header is rejected and its label goes
    // nowhere.
    std::string long_name = "[LOOKUP_" + repeat('N', 64) + "]\n";
    ASSERT_TRUE(load_description_text(long_name + "1 = One\n"));
    EXPECT_EQ(lookup_tables.table_count, 0);

    // A 63-character name is accepted, and text after the closing bracket does not stop the header
    // from counting.
    ASSERT_TRUE(load_description_text("[LOOKUP_" + repeat('N', 63) + "] anything\n1 = One\n"));
    EXPECT_EQ(labels_of(repeat('N', 63).c_str()).size(), 1u);
}

// The lookup section closes PGN_1, so its name and field_1 lines belong to the table: PGN_1 keeps
// "One" and no fields.
TEST(LookupSections, ALookupSectionEndsThePgnSectionAndTakesNoPgnRoom)
{
    std::string text = "[PGN_1]\nname = One\n[LOOKUP_T]\nname = Two\nfield_1 = x, u, 0, 8, 1, 0,\n";
    // PGN_1 plus these 255 makes 256 PGN sections; an empty stderr and a count of MAX_PGNS show
    // that the lookup sections between them used no PGN room.
    for (int i = 0; i < 255; i++)
        text += "[PGN_" + std::to_string(100 + i) + "]\n[LOOKUP_L" + std::to_string(i) + "]\n";

    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_description_text(text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pgn_table.count, MAX_PGNS);
    EXPECT_STREQ(pgn_table.entries[0].description, "One");
    EXPECT_EQ(pgn_table.entries[0].field_count, 0);
}

TEST(LookupSections, AFullStoreSaysSoOnceAndLoadingGoesOn)
{
    std::string tables;
    for (int i = 0; i < MAX_LOOKUP_TABLES + 2; i++)
        tables += "[LOOKUP_T" + std::to_string(i) + "]\n1 = One\n";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_description_text(tables + "[PGN_9]\nname = After\n"));
    // Two surplus tables give a single message, and the PGN section after them still loads.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exceeded max lookup labels in config\n");
    EXPECT_EQ(lookup_tables.table_count, MAX_LOOKUP_TABLES);
    EXPECT_EQ(find_lookup_table("T256"), -1);
    EXPECT_STREQ(find_entry(9)->description, "After");

    // Labels: the 8,193rd says so, and no later table or label is taken; a repeat takes none.
    std::string labels = "[LOOKUP_A]\n";
    // The repeat of 5 takes no room, so 0 to 8191 fill the store exactly and 9000 is the first
    // label turned away.
    for (int i = 0; i < MAX_LOOKUP_LABELS; i++)
        labels += std::to_string(i) + " = L\n" + (i == 5 ? "5 = Again\n" : "");
    labels += "9000 = Over\n9001 = Over\n[LOOKUP_B]\n1 = One\n[PGN_9]\nname = After\n";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_description_text(labels));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exceeded max lookup labels in config\n");
    EXPECT_EQ(lookup_tables.label_count, MAX_LOOKUP_LABELS);
    EXPECT_EQ(find_lookup_table("B"), -1);
    // 8191 is the last label that fitted, while the over-limit 9000 was never stored.
    EXPECT_EQ(find_label(find_lookup_table("A"), 8191), std::string("L"));
    EXPECT_EQ(find_label(find_lookup_table("A"), 9000), nullptr);
    EXPECT_STREQ(find_entry(9)->description, "After");
}

// lookup_ and flags_ keys may come before or after the fields they name, and AFTER is only defined
// further down the file, so keys are tied to tables once the whole file has been read.
TEST(LookupKeys, ApplyToUnsignedFieldsOfTheirNameWhateverTheOrder)
{
    ASSERT_TRUE(load_description_text("[LOOKUP_BEFORE]\n1 = One\n"
                                      "[PGN_1]\n"
                                      "lookup_early = BEFORE\n"
                                      "field_1 = early, u, 0, 8, 1, 0,\n"
                                      "field_2 = late, u, 1, 8, 1, 0,\n"
                                      "field_3 = signed, s, 2, 8, 1, 0,\n"
                                      "field_4 = twice, u, 3, 8, 1, 0,\n"
                                      "field_5 = twice, u, 4, 8, 1, 0,\n"
                                      "field_6 = missing, u, 5, 8, 1, 0,\n"
                                      "field_7 = replaced, u, 6, 8, 1, 0,\n"
                                      "field_8 = text, a, 7, 8, 1, 0,\n"
                                      "flags_late = AFTER\n"
                                      "lookup_signed = BEFORE\n"
                                      "lookup_twice = AFTER\n"
                                      "lookup_missing = NOWHERE\n"
                                      "lookup_replaced = BEFORE\n"
                                      "flags_replaced = AFTER\n"
                                      "lookup_text = BEFORE\n"
                                      "lookup_absent = BEFORE\n"
                                      "[PGN_2]\n"
                                      "field_1 = early, u, 0, 8, 1, 0,\n"
                                      "[LOOKUP_AFTER]\n1 = Uno\n"));
    int32_t before = find_lookup_table("BEFORE");
    int32_t after = find_lookup_table("AFTER");
    // For each field of PGN_1: signed and text fields get no lookup, a later key replaces an
    // earlier one, a flags_ key overrides a lookup_ key, and a key naming no field changes
    // nothing.
    struct {
        int index;
        field_lookup lookup;
        int32_t table;
    } expected[] = {
        {0, field_lookup::names, before}, {1, field_lookup::flags, after},
        {2, field_lookup::none, 0},       {3, field_lookup::names, after},
        {4, field_lookup::names, after},  {5, field_lookup::none, 0},
        {6, field_lookup::flags, after},  {7, field_lookup::none, 0},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.index);
        EXPECT_EQ(field_of(1, e.index).lookup, e.lookup);
        if (e.lookup != field_lookup::none) {
            EXPECT_EQ(field_of(1, e.index).lookup_table, e.table);
        }
    }
    // A key belongs to its section alone.
    EXPECT_EQ(field_of(2, 0).lookup, field_lookup::none);
}

// The second key replaces the first even though its table does not exist, leaving the field with
// no lookup rather than falling back to T.
TEST(LookupKeys, ALaterKeyForAMissingTableUndoesAnEarlierOne)
{
    ASSERT_TRUE(
        load_description_text("[PGN_1]\nfield_1 = code, u, 0, 8, 1, 0,\n"
                              "lookup_code = T\nlookup_code = GONE\n[LOOKUP_T]\n1 = One\n"));
    EXPECT_EQ(field_of(1, 0).lookup, field_lookup::none);

    // A key naming 64 T's does not match the table of 63 T's; the over-long name is not cut down
    // into a match.
    ASSERT_TRUE(load_description_text("[PGN_1]\nfield_1 = code, u, 0, 8, 1, 0,\n"
                                      "lookup_code = " +
                                      repeat('T', 64) + "\n[LOOKUP_" + repeat('T', 63) +
                                      "]\n1 = One\n"));
    EXPECT_EQ(field_of(1, 0).lookup, field_lookup::none);
}

// After trimming, only the exact lowercase key not_available with the exact value null sets the
// marker; case changes, extra words, an empty value or a longer key leave it clear.
TEST(NotAvailable, OnlyExactlyNullMarksTheSection)
{
    struct {
        const char *line;
        bool marked;
    } cases[] = {
        {"not_available = null", true},  {"  not_available\t=  null  ", true},
        {"not_available = NULL", false}, {"not_available = null x", false},
        {"not_available = yes", false},  {"Not_available = null", false},
        {"not_available =", false},      {"not_available_x = null", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(load_description_text(std::string("[PGN_1]\n") + c.line + "\n"));
        EXPECT_EQ(find_entry(1)->not_available_null, c.marked);
    }

    // Only the section that is found counts, as for fast packets.
    ASSERT_TRUE(load_description_text("[PGN_1]\n[PGN_1]\nnot_available = null\n"));
    // The marker sits in the second PGN_1 section, but the first one is the entry looked up, so it
    // reads false.
    EXPECT_FALSE(find_entry(1)->not_available_null);
}

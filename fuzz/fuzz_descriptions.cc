// Feeds arbitrary bytes to the description-file loader as the file's contents, then checks
// that the table and the lookup store are still ones the writers can trust.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "descriptions/description_loader.h"
#include "descriptions/lookup_table.h"
#include "descriptions/pgn_table.h"

namespace
{

// A text member must end within its array, or a writer would run past it.
bool terminated(const char *text, std::size_t size)
{
    return std::memchr(text, '\0', size) != nullptr;
}

// Compared with memcmp, which the address checker runs at full speed: the table is large.
bool all_zero(const void *bytes, std::size_t size)
{
    static const pgn_entry ZERO_ENTRY{};
    static_assert(sizeof(field_spec) <= sizeof ZERO_ENTRY);
    return size <= sizeof ZERO_ENTRY && std::memcmp(bytes, &ZERO_ENTRY, size) == 0;
}

void fail(const char *what, int entry, int field)
{
    std::fprintf(stderr, "table invariant broken: %s (entry %d, field %d)\n", what, entry, field);
    std::abort();
}

// A field names a table only when it is unsigned and the table exists; the writer indexes the
// store with it.
void check_field_lookup(const field_spec &field, int e, int f)
{
    if (field.lookup == field_lookup::none)
        return;
    if (field.lookup != field_lookup::names && field.lookup != field_lookup::flags)
        fail("lookup kind out of range", e, f);
    if (field.type != 'u')
        fail("lookup on a field that is not unsigned", e, f);
    if (field.lookup_table < 0 || field.lookup_table >= lookup_tables.table_count)
        fail("lookup names no table", e, f);
}

void check_table()
{
    if (pgn_table.count < 0 || pgn_table.count > MAX_PGNS)
        fail("entry count out of range", -1, -1);

    for (int e = 0; e < pgn_table.count; e++) {
        const pgn_entry &entry = pgn_table.entries[e];
        if (entry.field_count < 0 || entry.field_count > MAX_FIELDS)
            fail("field count out of range", e, -1);
        if (!terminated(entry.description, sizeof entry.description))
            fail("description not terminated", e, -1);
        for (int f = 0; f < MAX_FIELDS; f++) {
            const field_spec &field = entry.fields[f];
            if (!terminated(field.name, sizeof field.name))
                fail("field name not terminated", e, f);
            if (!terminated(field.unit, sizeof field.unit))
                fail("unit not terminated", e, f);
            check_field_lookup(field, e, f);
            // Slots past the field count are never written.
            if (f >= entry.field_count && !all_zero(&field, sizeof field))
                fail("unused field slot written", e, f);
        }

        // The first entry with a PGN is the one a lookup finds.
        const pgn_entry *found = find_entry(entry.pgn);
        if (found == nullptr || found > &entry || found->pgn != entry.pgn)
            fail("lookup misses the first entry", e, -1);
    }

    for (int e = pgn_table.count; e < MAX_PGNS; e++) {
        if (!all_zero(&pgn_table.entries[e], sizeof pgn_table.entries[e]))
            fail("unused entry written", e, -1);
    }
}

bool is_table_name(const char *name)
{
    std::size_t n = std::strlen(name);
    if (n == 0 || n > NAME_SIZE - 1)
        return false;
    for (std::size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

// The tables lie one after the other in the store, each sorted without repeats so that the
// search by halves finds every label, and nothing past the counts is written.
void check_lookup_store()
{
    const lookup_store &store = lookup_tables;
    if (store.table_count < 0 || store.table_count > MAX_LOOKUP_TABLES)
        fail("lookup table count out of range", -1, -1);
    if (store.label_count < 0 || store.label_count > MAX_LOOKUP_LABELS)
        fail("lookup label count out of range", -1, -1);

    int32_t next = 0;
    for (int t = 0; t < store.table_count; t++) {
        const lookup_table &table = store.tables[t];
        if (!terminated(table.name, sizeof table.name) || !is_table_name(table.name))
            fail("lookup table name not one a header gives", t, -1);
        for (int other = 0; other < t; other++) {
            if (std::strcmp(store.tables[other].name, table.name) == 0)
                fail("two lookup tables of one name", t, other);
        }
        if (table.first != next || table.count < 0 || table.count > store.label_count - next)
            fail("lookup table's labels not where the previous table's end", t, -1);
        next += table.count;

        for (int32_t i = table.first; i < table.first + table.count; i++) {
            const lookup_label &label = store.labels[i];
            if (!terminated(label.label, sizeof label.label))
                fail("label not terminated", t, i);
            if (i > table.first && store.labels[i - 1].number >= label.number)
                fail("labels not sorted, or a number twice", t, i);
            if (find_label(t, label.number) != label.label)
                fail("search misses a label", t, i);
        }
        if (find_label(t, uint64_t{UINT32_MAX} + 1) != nullptr)
            fail("search finds a number beyond 32 bits", t, -1);
    }
    if (next != store.label_count)
        fail("labels that belong to no table", -1, next);

    // One comparison for each unused range: the store is large.
    static const lookup_store ZERO_STORE{};
    std::size_t tables_left = static_cast<std::size_t>(MAX_LOOKUP_TABLES - store.table_count);
    if (std::memcmp(&store.tables[store.table_count], &ZERO_STORE.tables[store.table_count],
                    tables_left * sizeof(lookup_table)) != 0)
        fail("unused lookup table written", store.table_count, -1);
    std::size_t labels_left = static_cast<std::size_t>(MAX_LOOKUP_LABELS - store.label_count);
    if (std::memcmp(&store.labels[store.label_count], &ZERO_STORE.labels[store.label_count],
                    labels_left * sizeof(lookup_label)) != 0)
        fail("unused label written", -1, store.label_count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    clear_table();

    // An empty stream is an empty file; fmemopen refuses a zero size.
    static const char NOTHING[1] = {0};
    FILE *file = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r")
                          : fmemopen(const_cast<char *>(NOTHING), 1, "r");
    if (file == nullptr) {
        std::perror("fmemopen");
        std::abort();
    }
    if (size == 0)
        (void)std::fgetc(file);

    if (load_descriptions_from(file) != load_status::ok) {
        std::fprintf(stderr, "a readable stream reported a read error\n");
        std::abort();
    }
    std::fclose(file);

    check_table();
    check_lookup_store();
    return 0;
}

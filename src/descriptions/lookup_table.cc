/*
 * Keeps named lookup tables of numbered labels in one global store, where each table sees its
 * labels as the run of count entries in the shared label array starting at its first index. A
 * table is appended with its run starting at the current end of the label array, and labels are
 * then added to it, refusing a number already in that table. finish_lookup_tables sorts each run
 * by number and must run before any lookup, since find_lookup_label binary-searches the run.
 * clear_lookup_tables empties the whole store.
 */
#include "descriptions/lookup_table.h"

#include <algorithm>
#include <cstring>

lookup_store lookup_tables;

namespace
{

void copy_name(char (&to)[NAME_SIZE], const char *from)
{
    std::size_t n = std::strlen(from);
    if (n > NAME_SIZE - 1)
        n = NAME_SIZE - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace

lookup_add append_lookup_table(const char *name, int32_t *table)
{
    // A repeated name is reported as repeated before room is checked, even when the store is full.
    if (find_lookup_table(name) >= 0)
        return lookup_add::repeated;
    if (lookup_tables.table_count >= MAX_LOOKUP_TABLES)
        return lookup_add::full;

    lookup_table &added = lookup_tables.tables[lookup_tables.table_count];
    copy_name(added.name, name);
    added.first = lookup_tables.label_count;
    added.count = 0;
    *table = lookup_tables.table_count++;
    return lookup_add::added;
}

lookup_add add_lookup_label(int32_t table, uint32_t number, const char *label)
{
    lookup_table &in = lookup_tables.tables[table];

    // Loading only: a table holds at most a few hundred labels.
    for (int32_t i = in.first; i < in.first + in.count; i++) {
        if (lookup_tables.labels[i].number == number)
            return lookup_add::repeated;
    }
    // A duplicate number returns repeated before this check, so it never counts as running out of
    // room.
    if (lookup_tables.label_count >= MAX_LOOKUP_LABELS)
        return lookup_add::full;

    lookup_label &added = lookup_tables.labels[lookup_tables.label_count++];
    added.number = number;
    copy_name(added.label, label);
    in.count++;
    return lookup_add::added;
}

int32_t find_lookup_table(const char *name)
{
    for (int32_t i = 0; i < lookup_tables.table_count; i++) {
        if (std::strcmp(lookup_tables.tables[i].name, name) == 0)
            return i;
    }
    return -1;
}

void finish_lookup_tables()
{
    for (int32_t i = 0; i < lookup_tables.table_count; i++) {
        lookup_label *first = lookup_tables.labels + lookup_tables.tables[i].first;
        std::sort(first, first + lookup_tables.tables[i].count,
                  [](const lookup_label &a, const lookup_label &b) { return a.number < b.number; });
    }
}

const lookup_label *find_lookup_label(int32_t table, uint64_t number)
{
    // A number above 32 bits cannot equal any stored label, so it gets null without a search, as
    // does an unknown table.
    if (table < 0 || table >= lookup_tables.table_count || number > UINT32_MAX)
        return nullptr;

    const lookup_table &in = lookup_tables.tables[table];
    int32_t low = in.first;
    int32_t high = in.first + in.count;
    while (low < high) {
        // With first 10 and count 5, the search starts at low 10 and high 15 and looks at 12
        // first.
        int32_t middle = low + (high - low) / 2;
        uint32_t at = lookup_tables.labels[middle].number;
        if (at == number)
            return &lookup_tables.labels[middle];
        if (at < number)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

const char *find_label(int32_t table, uint64_t number)
{
    const lookup_label *found = find_lookup_label(table, number);
    return found != nullptr ? found->label : nullptr;
}

void clear_lookup_tables()
{
    // Zeroing also resets both counts, so the next table and label are stored at index 0.
    std::memset(&lookup_tables, 0, sizeof lookup_tables);
}

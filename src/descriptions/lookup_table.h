// Names for the numbers of code fields and for the bits of flag fields, from the lookup
// sections of the description file.
#pragma once

#include <cstdint>

#include "descriptions/pgn_table.h"

inline constexpr int MAX_LOOKUP_TABLES = 256;
inline constexpr int MAX_LOOKUP_LABELS = 8192;

struct lookup_label {
    uint32_t number;
    char label[NAME_SIZE];
};

// A table's labels lie together in the store, sorted by number once loading is done.
struct lookup_table {
    char name[NAME_SIZE];
    int32_t first;
    int32_t count;
};

struct lookup_store {
    int32_t table_count;
    lookup_table tables[MAX_LOOKUP_TABLES];
    int32_t label_count;
    lookup_label labels[MAX_LOOKUP_LABELS];
};

extern lookup_store lookup_tables;

enum class lookup_add { added, repeated, full };

// Starts a table; labels added from now on belong to it. Full when the store holds
// MAX_LOOKUP_TABLES tables.
lookup_add append_lookup_table(const char *name, int32_t *table);

// Adds a label to the table begun last; a number it already has keeps its first label and takes
// no room.
lookup_add add_lookup_label(int32_t table, uint32_t number, const char *label);

// The table of that name, or -1.
int32_t find_lookup_table(const char *name);

// Sorts every table by number; a table is searched only after this.
void finish_lookup_tables();

// The label of number in the table, or nullptr.
const lookup_label *find_lookup_label(int32_t table, uint64_t number);
const char *find_label(int32_t table, uint64_t number);

// Empties the store, as at process start.
void clear_lookup_tables();

#include "descriptions/description_loader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "descriptions/lookup_table.h"
#include "descriptions/pgn_table.h"

namespace
{

constexpr int LINE_SIZE = 256;
constexpr int KEY_MAX = 63;
constexpr int VALUE_MAX = 127;
constexpr int NAME_MAX_BYTES = NAME_SIZE - 1;
constexpr int UNIT_MAX_BYTES = UNIT_SIZE - 1;
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr char LOOKUP_KEY[] = "lookup_";
constexpr char FLAGS_KEY[] = "flags_";

// A lookup_ or flags_ key names a field that may come later in its section, and a table that may
// come later in the file, so the keys are kept until the whole file is read and applied then, in
// the order of their lines. One for every field of every section fits; a key beyond that is
// skipped.
struct lookup_key {
    pgn_entry *section;
    field_lookup kind;
    char field[KEY_MAX + 1];
    char table[NAME_SIZE]; // empty when the value is too long to name any table
};

constexpr int MAX_LOOKUP_KEYS = MAX_PGNS * MAX_FIELDS;
lookup_key lookup_keys[MAX_LOOKUP_KEYS];
int lookup_key_count;

// What the lines after a header fill: a PGN section, a lookup table, or nothing (before the
// first header, and in a lookup section that is a repeat or beyond the store's room).
struct section_in_force {
    pgn_entry *entry;
    int32_t table;
};

constexpr section_in_force NO_SECTION = {nullptr, -1};

// Whitespace as the POSIX locale has it; a byte of 0x80 or above never is.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The numbers and texts of a line are read the way the format conversions "%u", "%d", "%lf",
// "%c" and "%N[^x]" read them, so that stored files keep their meaning. Each reader takes a
// cursor, advances it past what it consumed and reports whether the conversion succeeded.

const char *skip_space(const char *p)
{
    while (is_space(*p))
        p++;
    return p;
}

// "%N[^stop]": one to max bytes up to the stop byte or the end of the text.
bool read_text(const char **cursor, char stop, int max, char *out)
{
    const char *p = *cursor;
    int n = 0;

    while (n < max && p[n] != '\0' && p[n] != stop) {
        out[n] = p[n];
        n++;
    }
    if (n == 0)
        return false;

    out[n] = '\0';
    *cursor = p + n;
    return true;
}

// A literal byte of the format, then the whitespace that a blank after it in the format skips.
bool read_separator(const char **cursor, char literal)
{
    if (**cursor != literal)
        return false;
    *cursor = skip_space(*cursor + 1);
    return true;
}

// Optional sign and decimal digits, after leading whitespace; the magnitude saturates at
// UINT64_MAX so that callers can tell a number that does not fit.
bool read_decimal(const char **cursor, bool *negative, uint64_t *magnitude)
{
    const char *p = skip_space(*cursor);

    *negative = false;
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
    }
    if (*p < '0' || *p > '9')
        return false;

    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10)
            value = UINT64_MAX;
        else
            value = value * 10 + digit;
    }

    *magnitude = value;
    *cursor = p;
    return true;
}

// "%u" into 32 bits. A magnitude beyond 32 bits is refused rather than reduced; a negative
// number is negated in 32 bits, as the unsigned conversion does ("-1" is 4294967295).
bool read_u32(const char **cursor, uint32_t *out)
{
    bool negative;
    uint64_t magnitude;

    if (!read_decimal(cursor, &negative, &magnitude) || magnitude > UINT32_MAX)
        return false;
    uint32_t value = static_cast<uint32_t>(magnitude);
    *out = negative ? 0u - value : value;
    return true;
}

// "%d", with a number beyond the 32-bit range saturated to INT32_MIN or INT32_MAX.
bool read_i32(const char **cursor, int32_t *out)
{
    bool negative;
    uint64_t magnitude;

    if (!read_decimal(cursor, &negative, &magnitude))
        return false;
    if (negative)
        *out = magnitude > uint64_t{1} << 31 ? INT32_MIN : static_cast<int32_t>(0 - magnitude);
    else
        *out = magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
    return true;
}

// "%lf", which accepts what strtod accepts.
bool read_double(const char **cursor, double *out)
{
    char *end;
    double value = std::strtod(*cursor, &end);

    if (end == *cursor)
        return false;
    *out = value;
    *cursor = end;
    return true;
}

// "[PGN_%u]": the number is all that is looked at; the closing bracket is not required.
bool parse_header(const char *line, uint32_t *pgn)
{
    static constexpr char PREFIX[] = "[PGN_";

    if (std::strncmp(line, PREFIX, sizeof PREFIX - 1) != 0)
        return false;
    const char *p = line + sizeof PREFIX - 1;
    return read_u32(&p, pgn);
}

bool is_table_name_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "[LOOKUP_NAME]": the name is 1 to 63 letters, digits or underscores, closed at once by the
// bracket; whatever follows the bracket is not examined.
bool parse_lookup_header(const char *line, char (&name)[NAME_SIZE])
{
    static constexpr char PREFIX[] = "[LOOKUP_";

    if (std::strncmp(line, PREFIX, sizeof PREFIX - 1) != 0)
        return false;
    const char *p = line + sizeof PREFIX - 1;
    int n = 0;
    while (n < NAME_SIZE - 1 && is_table_name_byte(p[n]))
        n++;
    if (n == 0 || p[n] != ']')
        return false;
    std::memcpy(name, p, static_cast<std::size_t>(n));
    name[n] = '\0';
    return true;
}

// The number of a label line: decimal digits alone, worth at most 4294967295.
bool parse_label_number(const char *key, uint32_t *number)
{
    uint64_t value = 0;

    if (*key == '\0')
        return false;
    for (const char *p = key; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > UINT32_MAX)
            return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

// "%63[^=] = %127[^\n]": both the key and the value must be read.
bool parse_key_value(const char *line, char (&key)[KEY_MAX + 1], char (&value)[VALUE_MAX + 1])
{
    const char *p = line;

    if (!read_text(&p, '=', KEY_MAX, key))
        return false;
    p = skip_space(p);
    if (!read_separator(&p, '='))
        return false;
    return read_text(&p, '\n', VALUE_MAX, value);
}

// The bit of a start written "byte.bit": digits right after the dot, saturated like a start.
// Without them the dot is not part of the start, and the reading stops there as it always did.
void read_start_bit(const char **cursor, int32_t *bit)
{
    const char *p = *cursor;
    if (p[0] != '.' || p[1] < '0' || p[1] > '9')
        return;
    p++;
    if (read_i32(&p, bit))
        *cursor = p;
}

// "%63[^,], %c, %d, %d, %lf, %lf, %15[^\n]": the members read before the first conversion that
// fails are kept; the others stay zero, and the field counts either way. The start may also be
// written "byte.bit" for a value that begins inside a byte.
void parse_field(const char *value, field_spec *field)
{
    const char *p = value;

    if (!read_text(&p, ',', NAME_MAX_BYTES, field->name) || !read_separator(&p, ','))
        return;
    if (*p == '\0')
        return;
    field->type = *p++;
    if (!read_separator(&p, ',') || !read_i32(&p, &field->start))
        return;
    read_start_bit(&p, &field->start_bit);
    if (!read_separator(&p, ',') || !read_i32(&p, &field->length))
        return;
    if (!read_separator(&p, ',') || !read_double(&p, &field->scale))
        return;
    if (!read_separator(&p, ',') || !read_double(&p, &field->offset))
        return;
    if (!read_separator(&p, ','))
        return;
    read_text(&p, '\n', UNIT_MAX_BYTES, field->unit);
}

void copy_text(char *to, int max, const char *from)
{
    std::size_t n = std::strlen(from);
    if (n > static_cast<std::size_t>(max))
        n = static_cast<std::size_t>(max);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

bool lookup_store_full;

// The store's room runs out once; the message says so once, and no table or label is added
// after it.
void report_lookup_store_full()
{
    if (lookup_store_full)
        return;
    lookup_store_full = true;
    std::fputs("Exceeded max lookup labels in config\n", stderr);
}

section_in_force open_lookup_section(const char *name)
{
    int32_t table = -1;
    if (lookup_store_full)
        return NO_SECTION;
    if (append_lookup_table(name, &table) == lookup_add::full)
        report_lookup_store_full();
    return {nullptr, table};
}

void handle_label(int32_t table, const char *key, const char *value)
{
    uint32_t number;
    if (lookup_store_full || !parse_label_number(key, &number))
        return;
    if (add_lookup_label(table, number, value) == lookup_add::full)
        report_lookup_store_full();
}

void keep_lookup_key(pgn_entry *section, field_lookup kind, const char *field, const char *table)
{
    if (lookup_key_count >= MAX_LOOKUP_KEYS)
        return;
    lookup_key &key = lookup_keys[lookup_key_count++];
    key.section = section;
    key.kind = kind;
    copy_text(key.field, KEY_MAX, field);
    if (std::strlen(table) < NAME_SIZE)
        copy_text(key.table, NAME_SIZE - 1, table);
    else
        key.table[0] = '\0';
}

// Each key, in the order of its lines, sets every unsigned field of its name in its section; a
// key whose table does not exist leaves those fields as without one.
void apply_lookup_keys()
{
    finish_lookup_tables();
    for (int k = 0; k < lookup_key_count; k++) {
        const lookup_key &key = lookup_keys[k];
        int32_t table = key.table[0] == '\0' ? -1 : find_lookup_table(key.table);
        for (int i = 0; i < key.section->field_count && i < MAX_FIELDS; i++) {
            field_spec &field = key.section->fields[i];
            if (field.type != 'u' || std::strcmp(field.name, key.field) != 0)
                continue;
            field.lookup = table >= 0 ? key.kind : field_lookup::none;
            field.lookup_table = table;
        }
    }
    lookup_key_count = 0;
}

void handle_key_value(section_in_force section_in, char *line)
{
    char key_text[KEY_MAX + 1];
    char value_text[VALUE_MAX + 1];

    if (!parse_key_value(line, key_text, value_text))
        return;
    char *key = trim_whitespace(key_text);
    char *value = trim_whitespace(value_text);

    if (section_in.entry == nullptr) {
        handle_label(section_in.table, key, value);
        return;
    }

    pgn_entry *section = section_in.entry;
    if (std::strcmp(key, "name") == 0) {
        copy_text(section->description, NAME_MAX_BYTES, value);
    } else if (std::strcmp(key, "fast_packet") == 0) {
        // Only an exact "yes" marks the section; anything else leaves it as it was.
        if (std::strcmp(value, "yes") == 0)
            section->fast_packet = true;
    } else if (std::strcmp(key, "not_available") == 0) {
        if (std::strcmp(value, "null") == 0)
            section->not_available_null = true;
    } else if (std::strncmp(key, LOOKUP_KEY, sizeof LOOKUP_KEY - 1) == 0) {
        keep_lookup_key(section, field_lookup::names, key + sizeof LOOKUP_KEY - 1, value);
    } else if (std::strncmp(key, FLAGS_KEY, sizeof FLAGS_KEY - 1) == 0) {
        keep_lookup_key(section, field_lookup::flags, key + sizeof FLAGS_KEY - 1, value);
    } else if (std::strncmp(key, "field_", 6) == 0) {
        if (section->field_count >= MAX_FIELDS)
            return;
        parse_field(value, &section->fields[section->field_count]);
        section->field_count++;
    }
}

// Reads one line of at most LINE_SIZE - 1 bytes. The rest of a longer physical line is
// discarded, so the tail of a long comment can never be taken for a line of its own. A full
// buffer is told by where the terminator landed, not by strlen, since a line may hold a NUL.
bool read_line(FILE *file, char (&line)[LINE_SIZE])
{
    line[LINE_SIZE - 1] = 'x';
    if (std::fgets(line, LINE_SIZE, file) == nullptr)
        return false;

    bool full = line[LINE_SIZE - 1] == '\0' && line[LINE_SIZE - 2] != '\n';
    if (full) {
        int c;
        do
            c = std::getc(file);
        while (c != EOF && c != '\n');
    }
    return true;
}

} // namespace

char *trim_whitespace(char *text)
{
    while (is_space(*text))
        text++;
    if (*text == '\0')
        return text;

    char *end = text + std::strlen(text) - 1;
    while (end > text && is_space(*end))
        end--;
    end[1] = '\0';
    return text;
}

namespace
{

// Reads the lines up to the end of the file, a read error, or a header beyond the table's room.
load_status read_sections(FILE *file)
{
    char buffer[LINE_SIZE];
    section_in_force section = NO_SECTION;
    bool first_line = true;

    while (read_line(file, buffer)) {
        // Editors on Windows begin a UTF-8 file with a byte-order mark, which would hide the
        // first header; it is skipped at the very start of the file only.
        char *line = buffer;
        if (first_line && std::strncmp(line, UTF8_BOM, sizeof UTF8_BOM - 1) == 0)
            line += sizeof UTF8_BOM - 1;
        first_line = false;
        line = trim_whitespace(line);

        if (*line == '\0' || *line == '#')
            continue;

        if (*line == '[') {
            uint32_t pgn;
            char table_name[NAME_SIZE];
            if (parse_header(line, &pgn)) {
                pgn_entry *entry = append_entry(pgn);
                if (entry == nullptr) {
                    std::fputs("Exceeded max PGNs in config\n", stderr);
                    return load_status::ok;
                }
                section = {entry, -1};
            } else if (parse_lookup_header(line, table_name)) {
                section = open_lookup_section(table_name);
            }
            continue;
        }

        if (section.entry != nullptr || section.table >= 0)
            handle_key_value(section, line);
    }

    if (std::ferror(file))
        return load_status::read_error;
    return load_status::ok;
}

} // namespace

load_status load_descriptions_from(FILE *file)
{
    lookup_key_count = 0;
    lookup_store_full = false;
    load_status status = read_sections(file);
    int read_errno = errno;
    apply_lookup_keys();
    errno = read_errno;
    return status;
}

bool load_descriptions(const char *path)
{
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        std::perror("Could not open config file");
        std::fputs("Could not load config file for JSON mode.\n", stderr);
        return false;
    }

    load_status status = load_descriptions_from(file);
    int read_errno = errno;
    std::fclose(file);

    if (status == load_status::read_error) {
        errno = read_errno;
        std::perror("Could not open config file");
        std::fputs("Could not load config file for JSON mode.\n", stderr);
        return false;
    }
    return true;
}

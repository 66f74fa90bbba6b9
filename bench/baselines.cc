/*
 * Plain reference versions of the listener's hot-path steps, which the checks compare byte for
 * byte and the benchmarks time. printf_json_record ties the writers together: it finds the entry
 * with scan_find_entry, skips each field that literal_fits rejects, and hands the rest to
 * printf_value. printf_value sends a field to the text, flag, label, not-available or numeric
 * path. Every writer prints through stdio, so output goes wherever stdout points at the time.
 * sscanf_load_descriptions adds entries to the shared pgn_table through append_entry and does not
 * clear the table itself.
 */
#include "baselines.h"

#include <cctype>
#include <cstring>

#include "descriptions/lookup_table.h"

// Example: PGN 130311 from source 7 with the two bytes 0x0A 0xFF prints "PGN: 130311  SRC: 7
// LEN: 2    DATA: 0A FF " and a newline; the padded widths keep columns aligned until a number
// outgrows them.
void printf_raw_line(uint32_t pgn, uint8_t source, int32_t length, const uint8_t *payload)
{
    std::printf("PGN: %-6u  SRC: %-3u  LEN: %-3d  DATA: ", pgn, source, length);
    // A length of zero or less prints no bytes, but the head still shows the length.
    for (int32_t i = 0; i < length; i++)
        std::printf("%02X ", payload[i]);
    std::printf("\n");
}

// The walk is linear, so when a PGN appears more than once the first entry in table order wins; an
// empty table or an unknown PGN gives nullptr.
const pgn_entry *scan_find_entry(uint32_t pgn)
{
    for (int i = 0; i < pgn_table.count; i++) {
        if (pgn_table.entries[i].pgn == pgn)
            return &pgn_table.entries[i];
    }
    return nullptr;
}

// Reads (length + 7) / 8 whole bytes from byte field.start, least significant first, without any
// shift or mask by start_bit.
bool literal_decode_field(const uint8_t *payload, const field_spec &field, double *value)
{
    if (field.type != 's' && field.type != 'u')
        return false;

    uint64_t raw = 0;
    // Example: a 12-bit field over the bytes 0x34 0x12 reads two bytes, giving raw 0x1234; a
    // zero-length field reads nothing and stays 0.
    for (int i = 0; i < (field.length + 7) / 8; i++)
        raw |= static_cast<uint64_t>(payload[field.start + i]) << (8 * i);

    double number;
    if (field.type == 's') {
        // Sign extension one bit at a time: when bit length-1 is set, every bit from length to 63
        // is set. For example, 8 bits of 0xFE become the 64-bit pattern of -2. A 64-bit field
        // already carries its sign, and the bound skips it.
        if (field.length >= 1 && field.length <= 63 && (raw >> (field.length - 1) & 1) != 0) {
            for (int bit = field.length; bit < 64; bit++)
                raw |= uint64_t{1} << bit;
        }
        number = static_cast<double>(static_cast<int64_t>(raw));
    } else {
        number = static_cast<double>(raw);
    }

    // Multiplies and then adds in two separate rounded steps, which is the result the listener's
    // decoder has to reproduce exactly.
    double scaled = number * field.scale;
    *value = scaled + field.offset;
    return true;
}

namespace
{

// The label of a number, by walking its table.
const char *scan_label(int32_t table, uint64_t number)
{
    // An index outside the table list gives nullptr. The labels of a table occupy labels[first,
    // first + count) and are searched in order, so the first entry with a number wins.
    if (table < 0 || table >= lookup_tables.table_count)
        return nullptr;
    const lookup_table &in = lookup_tables.tables[table];
    for (int32_t i = in.first; i < in.first + in.count; i++) {
        if (lookup_tables.labels[i].number == number)
            return lookup_tables.labels[i].label;
    }
    return nullptr;
}

// The bits of the field alone, as an unsigned number, however the baseline decodes its value.
uint64_t literal_raw_value(const uint8_t *payload, const field_spec &field)
{
    uint64_t raw = 0;
    // Reads enough bytes to cover start_bit plus length bits, shifts start_bit away and masks to
    // length. Example: start_bit 6 with length 2 reads one byte, and 0xC0 gives 3.
    for (int i = 0; i < (field.start_bit + field.length + 7) / 8; i++)
        raw |= static_cast<uint64_t>(payload[field.start + i]) << (8 * i);
    raw >>= field.start_bit;
    // Shifting a 64-bit value by 64 is undefined, so a 64-bit field keeps every bit.
    if (field.length < 64)
        raw &= (uint64_t{1} << field.length) - 1;
    return raw;
}

// True when raw is among the top codes, which are reserved as not available: 3 codes for 8 or more
// bits, 2 for 4 to 7 bits, 1 for 2 or 3 bits, and none for a single bit. Example: an unsigned
// 16-bit field is not available from 0xFFFD to 0xFFFF, and a signed 8-bit field from 0x7D to 0x7F.
bool literal_not_available(const uint8_t *payload, const field_spec &field)
{
    int n = field.length;
    int codes = n >= 8 ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0;
    if (codes == 0)
        return false;
    uint64_t raw = literal_raw_value(payload, field);
    // The top codes of an unsigned field are its largest values; a signed field's are the
    // largest positive ones, whose sign bit is clear.
    int bits = field.type == 's' ? n - 1 : n;
    // A set sign bit means a negative value, which is never a reserved code.
    if (field.type == 's' && (raw >> (n - 1) & 1) != 0)
        return false;
    // bits is 64 only for an unsigned 64-bit field, where the shift would be undefined.
    uint64_t largest = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    return raw > largest - static_cast<uint64_t>(codes);
}

void printf_text(const uint8_t *payload, const field_spec &field)
{
    const uint8_t *text = payload + field.start;
    int n = field.length / 8;
    while (n > 0 &&
           (text[n - 1] == 0 || text[n - 1] == 0xFF || text[n - 1] == '@' || text[n - 1] == ' '))
        n--;
    if (n == 0) {
        std::printf("null");
        return;
    }
    std::printf("\"");
    for (int i = 0; i < n; i++) {
        if (text[i] == '"' || text[i] == '\\')
            std::printf("\\%c", text[i]);
        else if (text[i] >= 0x20 && text[i] <= 0x7E)
            std::printf("%c", text[i]);
        else
            std::printf("\\u%04x", text[i]);
    }
    std::printf("\"");
}

// Set bits print lowest first, each as its label or as the bit number, and zero prints []. With
// not-available handling on, an all-ones value of two or more bits prints null instead. Example:
// the raw value 0x0308 under ENGINE_STATUS_1 gives the labels of bits 3, 8 and 9.
void printf_flags(uint64_t raw, const field_spec &field, bool not_available)
{
    if (not_available && field.length >= 2 &&
        raw == (field.length == 64 ? UINT64_MAX : (uint64_t{1} << field.length) - 1)) {
        std::printf("null");
        return;
    }
    std::printf("[");
    int printed = 0;
    for (int bit = 0; bit < field.length; bit++) {
        if ((raw >> bit & 1) == 0)
            continue;
        if (printed++ > 0)
            std::printf(", ");
        const char *label = scan_label(field.lookup_table, static_cast<uint64_t>(bit));
        if (label != nullptr)
            std::printf("\"%s\"", label);
        else
            std::printf("%d", bit);
    }
    std::printf("]");
}

// The order of the checks matters: a name lookup that finds no label falls through to the
// not-available test and then to the number, so an unlabelled code prints null or its scaled
// value. A type other than a, s and u prints nothing here.
void printf_value(const uint8_t *payload, const field_spec &field, bool not_available)
{
    if (field.type == 'a') {
        printf_text(payload, field);
        return;
    }
    if (field.type == 'u' && field.lookup == field_lookup::flags) {
        printf_flags(literal_raw_value(payload, field), field, not_available);
        return;
    }
    if (field.type == 'u' && field.lookup == field_lookup::names) {
        const char *label = scan_label(field.lookup_table, literal_raw_value(payload, field));
        if (label != nullptr) {
            std::printf("\"%s\"", label);
            return;
        }
    }
    if (not_available && (field.type == 's' || field.type == 'u') &&
        literal_not_available(payload, field)) {
        std::printf("null");
        return;
    }
    double value;
    if (literal_decode_field(payload, field, &value))
        std::printf("%.4f", value);
}

// The 64-bit arithmetic keeps start * 8 from overflowing int. Example: start 4095 with 16 bits
// needs 32776 bits, more than a 4096-byte payload's 32768, so the field is left out.
bool literal_fits(const field_spec &field, int32_t length)
{
    if (field.type == 'a' && (field.start_bit != 0 || field.length % 8 != 0 || field.length < 8))
        return false;
    return field.start_bit + field.length + int64_t{field.start} * 8 <= int64_t{length} * 8;
}

} // namespace

// Without an entry the record still prints, with no description and an empty fields object. The
// comma goes before every printed field except the first, so a skipped field leaves no stray
// separator.
void printf_json_record(uint32_t pgn, uint8_t source, int32_t length, const uint8_t *payload)
{
    const pgn_entry *entry = scan_find_entry(pgn);

    std::printf("{\n");
    std::printf("  \"pgn\": %u,\n", pgn);
    if (entry != nullptr)
        std::printf("  \"description\": \"%s\",\n", entry->description);
    std::printf("  \"sourceAddress\": %u,\n", source);
    std::printf("  \"payloadLength\": %d,\n", length);
    std::printf("  \"fields\": {\n");

    if (entry != nullptr) {
        int printed = 0;
        for (int i = 0; i < entry->field_count; i++) {
            const field_spec &field = entry->fields[i];
            if (!literal_fits(field, length))
                continue;

            if (printed > 0)
                std::printf(",\n");
            printed++;
            std::printf("    \"%s\": ", field.name);
            printf_value(payload, field, entry->not_available_null);
        }
    }

    std::printf("\n  }\n");
    std::printf("}\n");
}

namespace
{

// Leading whitespace is skipped by advancing the returned pointer, and trailing whitespace by
// writing a NUL after the last other byte; an all-space line gives a pointer to its terminating
// NUL. The cast avoids passing a negative char to isspace.
char *trim(char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    if (*text == '\0')
        return text;

    char *end = text + std::strlen(text) - 1;
    while (end > text && std::isspace(static_cast<unsigned char>(*end)))
        end--;
    end[1] = '\0';
    return text;
}

// Splits at the first '=', with a key of at most 63 bytes and a value of at most 127. A line
// without '=' or with nothing after it is ignored. Keys are case sensitive, and keys other than
// name and field_ prefixes are dropped.
void take_key_value(pgn_entry *section, const char *line)
{
    char key_text[64];
    char value_text[128];

    if (std::sscanf(line, "%63[^=] = %127[^\n]", key_text, value_text) != 2)
        return;
    char *key = trim(key_text);
    char *value = trim(value_text);

    if (std::strcmp(key, "name") == 0) {
        std::size_t n = std::strlen(value);
        if (n > NAME_SIZE - 1)
            n = NAME_SIZE - 1;
        std::memcpy(section->description, value, n);
        section->description[n] = '\0';
        return;
    }
    if (std::strncmp(key, "field_", 6) != 0 || section->field_count >= MAX_FIELDS)
        return;

    field_spec *field = &section->fields[section->field_count];
    (void)std::sscanf(value, "%63[^,], %c, %d, %d, %lf, %lf, %15[^\n]", field->name, &field->type,
                      &field->start, &field->length, &field->scale, &field->offset, field->unit);
    section->field_count++;
}

} // namespace

// A line longer than the buffer arrives over several fgets calls, and each piece is handled as its
// own line. Key lines before the first [PGN_n] are dropped. Any other bracketed header keeps the
// current entry, so lookup section lines reach take_key_value and are ignored there. When
// append_entry fails, reading stops and the entries loaded so far stay.
void sscanf_load_descriptions(FILE *file)
{
    char buffer[256];
    pgn_entry *section = nullptr;

    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        char *line = trim(buffer);
        if (*line == '\0' || *line == '#')
            continue;

        if (*line == '[') {
            unsigned pgn;
            // %u follows strtoul, so it skips leading spaces and accepts a minus sign; [PGN_-1]
            // gives 4294967295. A missing closing bracket still counts as a match.
            if (std::sscanf(line, "[PGN_%u]", &pgn) != 1)
                continue;
            section = append_entry(pgn);
            if (section == nullptr) {
                std::fputs("Exceeded max PGNs in config\n", stderr);
                return;
            }
            continue;
        }

        if (section != nullptr)
            take_key_value(section, line);
    }
}

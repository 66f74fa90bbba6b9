// Splits arbitrary bytes into a small description file and one message, prints the message as
// the JSON writer does, and checks the object against one written here with printf's own
// formats, labels found by walking their tables, flags a bit at a time and texts a byte at a
// time, and against a JSON parser.
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "descriptions/description_loader.h"
#include "descriptions/lookup_table.h"
#include "descriptions/pgn_table.h"
#include "output/json_record.h"

namespace
{

constexpr std::size_t PAYLOAD_MAX = 4096;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// Standard output goes to a memory file, emptied before every message.
int capture_fd = -1;

void start_capture()
{
    if (capture_fd >= 0)
        return;
    capture_fd = memfd_create("json_record_output", 0);
    if (capture_fd < 0 || dup2(capture_fd, 1) < 0) {
        std::perror("capturing standard output");
        std::abort();
    }
}

void reset_capture()
{
    if (std::fflush(stdout) != 0 || ftruncate(1, 0) < 0 || lseek(1, 0, SEEK_SET) < 0) {
        std::perror("resetting the capture");
        std::abort();
    }
}

std::string captured()
{
    if (std::fflush(stdout) != 0) {
        std::perror("fflush");
        std::abort();
    }
    off_t size = lseek(1, 0, SEEK_CUR);
    if (size < 0) {
        std::perror("lseek");
        std::abort();
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    if (pread(1, text.data(), text.size(), 0) != size) {
        std::perror("pread");
        std::abort();
    }
    return text;
}

void load_text(const uint8_t *text, std::size_t size)
{
    clear_table();
    if (size == 0)
        return;
    FILE *file = fmemopen(const_cast<uint8_t *>(text), size, "r");
    if (file == nullptr) {
        std::perror("fmemopen");
        std::abort();
    }
    if (load_descriptions_from(file) != load_status::ok)
        fail("a readable stream reported a read error", "");
    std::fclose(file);
}

// Every extension at once: lookups and flags over one table and over tables of hostile labels
// (quotes, backslashes, control bytes, UTF-8, 63 bytes that escape to six times as many), codes
// of fields from 1 to 64 bits wide, signed and unsigned, texts up to the longest, with and
// without not_available. Fuzzing its payloads spends the time on the writer, not on the file.
std::string every_extension()
{
    std::string text = "[LOOKUP_STATE]\n0 = Off\n1 = On\n2 = Error\n3 = Unavailable\n";
    text += "[LOOKUP_CODES]\n4294967295 = Top of 32 bits\n255 = Top of 8\n254 = Error\n"
            "1 = \"Quoted\" \\ back\\slash\n0 = Z\xC3\xA9ro\n";
    text += "[LOOKUP_BITS]\n";
    for (int bit = 0; bit < 64; bit += 2) {
        std::string label;
        if (bit % 8 == 0)
            label = std::string(63, '\x01');
        else if (bit % 8 == 2)
            label = "Tab\there \"and\" \\ there";
        else if (bit % 8 == 4)
            label = "Low Oil Level " + std::to_string(bit);
        else
            label = std::string(63, '"');
        text += std::to_string(bit) + " = " + label + "\n";
    }

    const char *const FIELDS = "field_1 = state, u, 0, 2, 1, 0, code\n"
                               "field_2 = mode, u, 0.2, 3, 1, 0, code\n"
                               "field_3 = level, s, 0.5, 3, 0.5, 0, m\n"
                               "field_4 = alarms, u, 1, 16, 1, 0\n"
                               "field_5 = status, u, 3, 64, 1, 0\n"
                               "field_6 = single, u, 11.7, 1, 1, 0\n"
                               "field_7 = name, a, 12, 160, 1, 0\n"
                               "field_8 = code, u, 32, 32, 1, 0\n"
                               "field_9 = wide_code, u, 36, 64, 1, 0\n"
                               "field_10 = position, s, 44, 64, 1e-16, 0, deg\n"
                               "field_11 = nibble, u, 52.4, 4, 1, 0, code\n"
                               "field_12 = signed_code, s, 53, 8, 1, 0\n"
                               "field_13 = depth, u, 54, 32, 0.01, 0, m\n"
                               "field_14 = odd_text, a, 58.3, 16, 1, 0\n"
                               "field_15 = tail, a, 60, 32288, 1, 0\n"
                               "field_16 = everything, a, 0, 32768, 1, 0\n"
                               "lookup_state = STATE\n"
                               "lookup_mode = STATE\n"
                               "flags_alarms = BITS\n"
                               "lookup_status = CODES\n"
                               "flags_status = BITS\n"
                               "flags_single = BITS\n"
                               "lookup_code = CODES\n"
                               "lookup_wide_code = CODES\n"
                               "flags_nibble = STATE\n"
                               "lookup_signed_code = CODES\n"
                               "lookup_depth = MISSING\n";
    text += "[PGN_130000]\nname = Every Extension\nnot_available = null\n";
    text += FIELDS;
    text += "[PGN_130001]\nname = Every Extension, Codes as Numbers\n";
    text += FIELDS;
    return text;
}

const uint32_t EVERY_EXTENSION_SIZE = 0xFFFF;

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        unsigned c = *p;
        int extra;
        unsigned low = 0x80, high = 0xBF;
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        } else
            return false;
        p++;
        for (int i = 0; i < extra; i++, p++) {
            if (*p < low || *p > high)
                return false;
            low = 0x80;
            high = 0xBF;
        }
    }
    return true;
}

std::string escaped(const char *text)
{
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        char piece[8];
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (*p < 0x20) {
                std::snprintf(piece, sizeof piece, "\\u%04x", *p);
                out += piece;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out;
}

// A text is whole bytes from a whole byte, 1 to 4096 of them; a number at most 64 bits.
bool fits(const field_spec &field, int32_t length)
{
    if (field.type == 'a') {
        if (field.start < 0 || field.start_bit != 0 || field.length % 8 != 0 || field.length < 8 ||
            field.length > 32768)
            return false;
        return int64_t{field.start} * 8 + field.length <= int64_t{length} * 8;
    }
    if (field.start < 0 || field.length < 0 || field.length > 64)
        return false;
    if (field.start_bit < 0 || field.start_bit > 7 || field.start_bit + field.length > 64)
        return false;
    return int64_t{field.start} * 8 + field.start_bit + field.length <= int64_t{length} * 8;
}

// The label of a number, by walking the table rather than searching it by halves.
const char *label_of(int32_t table, uint64_t number)
{
    if (table < 0 || table >= lookup_tables.table_count)
        return nullptr;
    const lookup_table &in = lookup_tables.tables[table];
    for (int32_t i = in.first; i < in.first + in.count; i++) {
        if (lookup_tables.labels[i].number == number)
            return lookup_tables.labels[i].label;
    }
    return nullptr;
}

std::string quoted_label(const char *label, bool *names_valid)
{
    if (!valid_utf8(label))
        *names_valid = false;
    return "\"" + escaped(label) + "\"";
}

// Padding stripped from the end, then every byte outside 0x20 to 0x7E as \u00xx.
std::string text_value(const uint8_t *payload, const field_spec &field)
{
    const uint8_t *text = payload + field.start;
    std::size_t n = static_cast<std::size_t>(field.length / 8);
    while (n > 0 &&
           (text[n - 1] == 0 || text[n - 1] == 0xFF || text[n - 1] == '@' || text[n - 1] == ' '))
        n--;
    if (n == 0)
        return "null";

    // Texts run to 4,096 bytes: the hex digits come from a table rather than from snprintf.
    static const char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(2 + 6 * n);
    for (std::size_t i = 0; i < n; i++) {
        if (text[i] == '"' || text[i] == '\\') {
            out += '\\';
            out += static_cast<char>(text[i]);
        } else if (text[i] >= 0x20 && text[i] <= 0x7E) {
            out += static_cast<char>(text[i]);
        } else {
            out += "\\u00";
            out += HEX[text[i] >> 4];
            out += HEX[text[i] & 0xF];
        }
    }
    return out + "\"";
}

// How many codes at the top of an n-bit range stand for "not available" and its kin.
uint64_t top_codes(int n)
{
    return n >= 8 ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0;
}

// The largest value of n bits, 0 to 64.
uint64_t all_ones(int n)
{
    uint64_t ones = 0;
    for (int bit = 0; bit < n; bit++)
        ones |= uint64_t{1} << bit;
    return ones;
}

// The set bits' labels from bit 0 up, or a bit's position where it has none.
std::string flags_value(uint64_t raw, const field_spec &field, bool not_available,
                        bool *names_valid)
{
    if (not_available && field.length >= 2 && raw == all_ones(field.length))
        return "null";

    std::string out = "[";
    const char *separator = "";
    for (int bit = 0; bit < field.length; bit++) {
        if ((raw >> bit & 1) == 0)
            continue;
        out += separator;
        separator = ", ";
        const char *label = label_of(field.lookup_table, static_cast<uint64_t>(bit));
        out += label != nullptr ? quoted_label(label, names_valid) : std::to_string(bit);
    }
    return out + "]";
}

// Bit by bit, where the writer copies whole bytes and masks.
std::string value_text(const uint8_t *payload, const field_spec &field, bool not_available,
                       bool *names_valid)
{
    if (field.type == 'a')
        return text_value(payload, field);
    if (field.type != 's' && field.type != 'u')
        return "null";

    uint64_t raw = 0;
    for (int bit = 0; bit < field.length; bit++) {
        int64_t at = int64_t{field.start} * 8 + field.start_bit + bit;
        if (payload[at / 8] >> (at % 8) & 1)
            raw |= uint64_t{1} << bit;
    }

    if (field.type == 'u' && field.lookup == field_lookup::flags)
        return flags_value(raw, field, not_available, names_valid);
    if (field.type == 'u' && field.lookup == field_lookup::names) {
        const char *label = label_of(field.lookup_table, raw);
        if (label != nullptr)
            return quoted_label(label, names_valid);
    }

    double value;
    bool code;
    if (field.type == 'u') {
        value = static_cast<double>(raw);
        // At most k - 1 below the largest value.
        code = all_ones(field.length) - raw < top_codes(field.length);
    } else {
        int64_t wide = static_cast<int64_t>(raw);
        if (field.length > 0 && field.length < 64 && (raw >> (field.length - 1) & 1))
            wide = static_cast<int64_t>(raw - (uint64_t{1} << field.length));
        value = static_cast<double>(wide);
        // At most k - 1 below the largest positive value.
        code = field.length > 0 && wide >= 0 &&
               all_ones(field.length - 1) - static_cast<uint64_t>(wide) < top_codes(field.length);
    }
    if (not_available && code)
        return "null";

    double product = value * field.scale;
    double result = product + field.offset;
    if (!std::isfinite(result))
        return "null";

    char text[400];
    std::snprintf(text, sizeof text, "%.4f", result);
    return text;
}

std::string expected_record(uint32_t pgn, uint8_t source, int32_t length, const uint8_t *payload,
                            bool *names_valid)
{
    char line[128];
    const pgn_entry *entry = nullptr;
    for (int i = 0; i < pgn_table.count && entry == nullptr; i++) {
        if (pgn_table.entries[i].pgn == pgn)
            entry = &pgn_table.entries[i];
    }

    *names_valid = true;
    std::snprintf(line, sizeof line, "{\n  \"pgn\": %" PRIu32 ",\n", pgn);
    std::string out = line;
    if (entry != nullptr) {
        out += "  \"description\": \"" + escaped(entry->description) + "\",\n";
        *names_valid = valid_utf8(entry->description);
    }
    std::snprintf(line, sizeof line, "  \"sourceAddress\": %u,\n  \"payloadLength\": %d,\n", source,
                  length);
    out += line;
    out += "  \"fields\": {\n";

    if (entry != nullptr) {
        const char *separator = "";
        for (int i = 0; i < entry->field_count; i++) {
            const field_spec &field = entry->fields[i];
            if (!fits(field, length))
                continue;
            out += separator;
            separator = ",\n";
            out += "    \"" + escaped(field.name) +
                   "\": " + value_text(payload, field, entry->not_available_null, names_valid);
            if (!valid_utf8(field.name))
                *names_valid = false;
        }
    }
    out += "\n  }\n}\n";
    return out;
}

void check_parsed(const std::string &text, uint32_t pgn, uint8_t source, int32_t length)
{
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        fail(error.what(), text);
    }
    if (!object.is_object() || object["pgn"] != pgn || object["sourceAddress"] != source ||
        object["payloadLength"] != length || !object["fields"].is_object())
        fail("the parsed object does not carry the message", text);
}

} // namespace

// Input: a 2-byte description length, the description text, a selector byte (odd: take the
// PGN of a table entry, so that described messages are common), the source address, a 4-byte
// PGN, then the payload. A length of 0xFFFF takes no text from the input and loads
// every_extension() instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t text_size = (std::size_t{data[0]} | std::size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    // Loaded once for as many inputs in a row as use it.
    static bool every_extension_loaded = false;
    if (text_size == EVERY_EXTENSION_SIZE) {
        if (!every_extension_loaded) {
            static const std::string EVERY_EXTENSION = every_extension();
            load_text(reinterpret_cast<const uint8_t *>(EVERY_EXTENSION.data()),
                      EVERY_EXTENSION.size());
            every_extension_loaded = true;
        }
        text_size = 0;
    } else {
        if (text_size > size)
            text_size = size;
        load_text(data, text_size);
        every_extension_loaded = false;
    }
    data += text_size;
    size -= text_size;

    uint8_t selector = size > 0 ? data[0] : 0;
    uint8_t source = size > 1 ? data[1] : 0;
    uint32_t pgn = 0;
    for (std::size_t i = 0; i < 4 && i + 2 < size; i++)
        pgn |= uint32_t{data[i + 2]} << (8 * i);
    if ((selector & 1) && pgn_table.count > 0)
        pgn = pgn_table.entries[(selector >> 1) % pgn_table.count].pgn;
    std::size_t skip = size < 6 ? size : 6;
    data += skip;
    size -= skip;
    if (size > PAYLOAD_MAX)
        size = PAYLOAD_MAX;

    // The payload in a buffer of its own size, so that a read past it is caught.
    uint8_t *payload = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (payload == nullptr)
        std::abort();
    if (size > 0)
        std::memcpy(payload, data, size);
    int32_t length = static_cast<int32_t>(size);

    start_capture();
    reset_capture();
    print_json_record(pgn, source, length, payload);
    std::string text = captured();

    bool names_valid;
    std::string expected = expected_record(pgn, source, length, payload, &names_valid);
    std::free(payload);
    if (text != expected)
        fail("the object differs from the one printf would write",
             text + "\nexpected:\n" + expected);
    if (names_valid)
        check_parsed(text, pgn, source, length);
    return 0;
}

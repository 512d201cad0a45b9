// The compact JSON writer. Text is produced in two passes over the same
// walk: a size pass (no output; numbers are sized in the caller's scratch
// buffer) and a write pass into a buffer of exactly that size plus one. In
// the write pass every piece is followed by a NUL that the next piece
// overwrites, so the output is terminated at every moment.
#include "json/value.hpp"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json/reader.hpp"

static_assert(JSON_NUMBER_SCRATCH_SIZE >= 25, "the scratch buffer must hold any %1.17g text");

namespace {

// Counts are kept in 64 bits while summing and refused once the text and
// its terminator would no longer fit an int.
constexpr int64_t JSON_TEXT_MAX = INT32_MAX - 1;

const char JSON_HEX[] = "0123456789abcdef";

// Writes n characters and a terminator at out (when set); returns n.
int64_t json_put(char *out, const char *text, int64_t n)
{
    if (out) {
        memcpy(out, text, static_cast<size_t>(n));
        out[n] = '\0';
    }
    return n;
}

int64_t json_escaped_string(const char *bytes, uint32_t length, char *out)
{
    int64_t width = 2;
    char *p = out;
    if (p)
        *p++ = '"';
    for (uint32_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        char short_form = 0;
        switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '/': short_form = '/'; break;
        case 0x08: short_form = 'b'; break;
        case 0x09: short_form = 't'; break;
        case 0x0A: short_form = 'n'; break;
        case 0x0C: short_form = 'f'; break;
        case 0x0D: short_form = 'r'; break;
        default: break;
        }
        if (short_form) {
            width += 2;
            if (p) {
                *p++ = '\\';
                *p++ = short_form;
            }
        } else if (c < 0x20) {
            width += 6;
            if (p) {
                memcpy(p, "\\u00", 4);
                p[4] = JSON_HEX[c >> 4];
                p[5] = JSON_HEX[c & 0x0F];
                p += 6;
            }
        } else {
            width += 1;
            if (p)
                *p++ = static_cast<char>(c);
        }
    }
    if (p) {
        *p++ = '"';
        *p = '\0';
    }
    return width;
}

int64_t json_emit_at(const json_value *value, char *out, char *scratch, int nesting);

// Adds a piece's count to the running total; -1 when the piece failed or
// the text grows too long.
int64_t json_add(int64_t total, int64_t piece)
{
    if (piece < 0 || total + piece > JSON_TEXT_MAX)
        return -1;
    return total + piece;
}

// Appends n characters to a running total: at out + total in the write
// pass. A failed total (-1) stays failed and nothing is written.
int64_t json_add_text(int64_t total, char *out, const char *text, int64_t n)
{
    if (total < 0)
        return -1;
    return json_add(total, json_put(out ? out + total : nullptr, text, n));
}

// Appends a member or item one level below nesting, like json_add_text.
int64_t json_add_value(int64_t total, const json_value *value, char *out, char *scratch, int nesting)
{
    if (total < 0)
        return -1;
    return json_add(total, json_emit_at(value, out ? out + total : nullptr, scratch, nesting + 1));
}

int64_t json_emit_object(const json_object_t *object, char *out, char *scratch, int nesting)
{
    if (!object || object->count == 0)
        return json_put(out, "{}", 2);
    // Trees deeper than the reader accepts are refused, which also bounds
    // the recursion for trees built by hand.
    if (nesting + 1 > JSON_NESTING_LIMIT || !object->keys || !object->values)
        return -1;
    int64_t total = json_put(out, "{", 1);
    for (uint32_t i = 0; i < object->count; i++) {
        const char *key = object->keys[i];
        if (!key)
            return -1;
        if (i > 0)
            total = json_add_text(total, out, ",", 1);
        size_t key_length = strlen(key);
        if (total < 0 || key_length > UINT32_MAX)
            return -1;
        total = json_add(total, json_escaped_string(key, static_cast<uint32_t>(key_length),
                                                    out ? out + total : nullptr));
        total = json_add_text(total, out, ":", 1);
        total = json_add_value(total, object->values[i], out, scratch, nesting);
        if (total < 0)
            return -1;
    }
    return json_add_text(total, out, "}", 1);
}

int64_t json_emit_array(const json_array *array, char *out, char *scratch, int nesting)
{
    if (!array || array->count == 0)
        return json_put(out, "[]", 2);
    if (nesting + 1 > JSON_NESTING_LIMIT || !array->items)
        return -1;
    int64_t total = json_put(out, "[", 1);
    for (uint32_t i = 0; i < array->count; i++) {
        if (i > 0)
            total = json_add_text(total, out, ",", 1);
        total = json_add_value(total, array->items[i], out, scratch, nesting);
        if (total < 0)
            return -1;
    }
    return json_add_text(total, out, "]", 1);
}

// The decimal digits of a whole number, written with a terminator.
int64_t json_format_whole(int64_t whole, char *target)
{
    char digits[24];
    int n = 0;
    uint64_t magnitude = whole < 0 ? static_cast<uint64_t>(-whole) : static_cast<uint64_t>(whole);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    int width = 0;
    if (whole < 0)
        target[width++] = '-';
    while (n > 0)
        target[width++] = digits[--n];
    target[width] = '\0';
    return width;
}

int64_t json_emit_number(double number, char *out, char *scratch)
{
    // Only finite numbers have a JSON text; a tree whose number was set by
    // hand to NaN or an infinity is refused rather than written as "nan".
    if (!isfinite(number))
        return -1;
    char *target = out ? out : scratch;
    // Whole numbers below 2^53 (ports, ids) print as their plain digits under
    // "%1.17g"; they are formatted directly, which is many times faster.
    if (number == trunc(number) && fabs(number) < 9007199254740992.0 && !(number == 0 && signbit(number)))
        return json_format_whole(static_cast<int64_t>(number), target);
    int n = snprintf(target, JSON_NUMBER_SCRATCH_SIZE, "%1.17g", number);
    if (n < 0 || n >= JSON_NUMBER_SCRATCH_SIZE)
        return -1;
    return n;
}

int64_t json_emit_at(const json_value *value, char *out, char *scratch, int nesting)
{
    if (!value)
        return -1;
    switch (value->kind) {
    case JSON_NULL:
        return json_put(out, "null", 4);
    case JSON_BOOLEAN:
        return value->u.boolean ? json_put(out, "true", 4) : json_put(out, "false", 5);
    case JSON_NUMBER:
        return json_emit_number(value->u.number, out, scratch);
    case JSON_STRING:
        if (!value->u.string.bytes)
            return -1;
        return json_escaped_string(value->u.string.bytes, value->u.string.length, out);
    case JSON_OBJECT:
        return json_emit_object(value->u.object, out, scratch, nesting);
    case JSON_ARRAY:
        return json_emit_array(value->u.array, out, scratch, nesting);
    }
    return -1;
}

}  // namespace

int json_emit_value(const json_value *value, char *out, char *scratch)
{
    char own_scratch[JSON_NUMBER_SCRATCH_SIZE];
    if (!out && !scratch)
        scratch = own_scratch;
    int64_t count = json_emit_at(value, out, scratch, 0);
    return count < 0 || count > JSON_TEXT_MAX ? -1 : static_cast<int>(count);
}

// Never negative in practice: only a string longer than about 357 million
// bytes has a width beyond an int, and then the result is -1.
int json_emit_string(const char *bytes, uint32_t length, char *out)
{
    if (!bytes && length > 0)
        return -1;
    int64_t width = json_escaped_string(bytes, length, out);
    return width > INT32_MAX ? -1 : static_cast<int>(width);
}

int json_text_size(const json_value *value)
{
    char scratch[JSON_NUMBER_SCRATCH_SIZE];
    return json_emit_value(value, nullptr, scratch);
}

int json_write_text(const json_value *value, char *buf, int size)
{
    if (!buf)
        return -1;
    int count = json_text_size(value);
    if (count < 0 || count >= size)
        return -1;
    if (json_emit_value(value, buf, nullptr) < 0)
        return -1;
    return 0;
}

char *json_to_text(const json_value *value)
{
    int count = json_text_size(value);
    if (count < 0)
        return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(count) + 1));
    if (!text)
        return nullptr;
    // The size is known already: the write pass alone fills the buffer.
    if (json_emit_value(value, text, nullptr) != count) {
        free(text);
        return nullptr;
    }
    return text;
}

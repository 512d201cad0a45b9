// The JSON reader: recursive descent over a cursor into the caller's
// NUL-terminated text. It fails on the first error, frees everything it built
// before returning null, and refuses to read members of a container nested
// more than JSON_NESTING_LIMIT deep, which bounds the recursion. The frames
// on the recursive path hold only a few pointers and counters.
#include "json/reader.hpp"

#include <errno.h>
#include <stddef.h>
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

// The C locale's isspace set; bytes 0x80-0xFF are never whitespace.
int json_is_space(char c)
{
    // Compares characters directly, so the process's locale has no say in what counts as space.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int json_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The terminator ends up here too. Callers test for a negative result, since 0 is the value of
    // a valid digit.
    return -1;
}

namespace {

// The terminator is not whitespace, so the loop stops at the end of the text at the latest.
void json_skip_space(const char **cursor)
{
    while (json_is_space(**cursor))
        (*cursor)++;
}

// Null means either an unknown word or a failed allocation, and the cursor moves only on success.
// What follows the word is left to the caller: "true1" passes at the root, but in an array the 1
// is neither ',' nor ']' and fails the text.
json_value *json_read_literal(const char **cursor)
{
    const char *p = *cursor;
    json_value *value = nullptr;
    if (strncmp(p, "true", 4) == 0 || strncmp(p, "false", 5) == 0) {
        int truth = p[0] == 't';
        value = static_cast<json_value *>(calloc(1, sizeof *value));
        if (!value)
            return nullptr;
        value->kind = JSON_BOOLEAN;
        value->u.boolean = truth;
        *cursor = p + (truth ? 4 : 5);
    } else if (strncmp(p, "null", 4) == 0) {
        value = static_cast<json_value *>(calloc(1, sizeof *value));
        if (!value)
            return nullptr;
        value->kind = JSON_NULL;
        *cursor = p + 4;
    }
    return value;
}

// Lets strtod find the end and the value of the number, then refuses what strtod takes beyond this
// reader's syntax: leading zeros, hexadecimal, infinities and NaN.
json_value *json_read_number(const char **cursor)
{
    const char *start = *cursor;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    double number = strtod(start, &end);
    int saved = errno;
    ptrdiff_t n = end - start;
    // A - that starts no number is refused rather than read as 0.
    if (n <= 0)
        return nullptr;
    if (saved == ERANGE) {
        if (isinf(number))
            return nullptr;  // overflow; underflow goes on with its result
    } else if (saved != 0) {
        return nullptr;
    }
    // A leading 0 may stand alone or before a '.'. "01", "0e5" and "0x10" are refused, while "0"
    // has n == 1 and passes. Only characters strtod consumed count, so in "0x" the x is left as
    // trailing text.
    if (n >= 2 && start[0] == '0' && start[1] != '.')
        return nullptr;
    // The same rule after a minus sign: "-0" and "-0.5" pass, "-01" does not.
    if (n >= 3 && start[0] == '-' && start[1] == '0' && start[2] != '.')
        return nullptr;
    if (memchr(start, 'x', static_cast<size_t>(n)) || memchr(start, 'X', static_cast<size_t>(n)))
        return nullptr;
    *cursor = end;
    // "-inf" and "-nan" get this far, because a leading '-' is enough to be sent here and strtod
    // accepts both words. The cursor has already moved, so callers must not go on from it after a
    // null.
    if (isnan(number) || fabs(number) > DBL_MAX)
        return nullptr;
    return json_new_number(number);
}

json_value *json_read_string_value(const char **cursor)
{
    int length = 0;
    char *bytes = json_read_quoted(cursor, &length);
    if (!bytes)
        return nullptr;
    json_value *value = static_cast<json_value *>(calloc(1, sizeof *value));
    if (!value) {
        // The value that would have owned the bytes does not exist, so they are freed here.
        free(bytes);
        return nullptr;
    }
    value->kind = JSON_STRING;
    value->u.string.bytes = bytes;
    value->u.string.length = static_cast<uint32_t>(length);
    return value;
}

// Steps over the opening bracket of an array or object and the space after
// it. True when close follows at once; the cursor is then past it.
bool json_list_empty(const char **cursor, char close)
{
    (*cursor)++;
    json_skip_space(cursor);
    if (**cursor != close)
        return false;
    (*cursor)++;
    return true;
}

// After an item of an array or object: steps over space, and over a ','
// with the space after it. True when another item must follow; false when
// the list ends here (the cursor is then where its closing bracket must be,
// or at the end of a text that stops right after a ',').
bool json_list_more(const char **cursor)
{
    json_skip_space(cursor);
    if (**cursor != ',')
        return false;
    (*cursor)++;
    // After a ',' the cursor stands on the next item. For "[1,]" this returns true and reading an
    // item at ']' then fails, which is how trailing commas are refused.
    json_skip_space(cursor);
    return **cursor != '\0';
}

// nesting is the depth of this array itself, 0 at the root; its items are read at nesting + 1. The
// array owns each item once it is appended, so freeing value on failure frees them too.
json_value *json_read_array(const char **cursor, int nesting)
{
    json_value *value = json_new_array();
    if (!value)
        return nullptr;
    json_array *array = value->u.array;
    // Returns before the nesting check, so an empty container may sit at depth 2048, one level
    // deeper than a container with members can.
    if (json_list_empty(cursor, ']'))
        return value;
    if (**cursor == '\0' || nesting + 1 > JSON_NESTING_LIMIT)
        goto fail;
    for (;;) {
        json_value *item = json_read_value(cursor, nesting + 1);
        if (!item)
            goto fail;
        if (json_array_append_value(array, item) != 0) {
            // A failed append leaves the item with this function, and freeing the array would not
            // reach it.
            json_free_value(item);
            goto fail;
        }
        if (!json_list_more(cursor))
            break;
    }
    // Catches a wrong or missing closer as well as two items without a comma: "[1}", "[1" and "[1
    // 2]" all stop here.
    if (**cursor != ']')
        goto fail;
    // Gives back the spare room left by growth, so a finished array holds exactly its count. A
    // failure to do so fails the whole read.
    if (array->capacity != array->count && json_array_set_capacity(array, array->count) != 0)
        goto fail;
    (*cursor)++;
    return value;
fail:
    json_free_value(value);
    return nullptr;
}

// Follows the same plan as json_read_array, with a key and a ':' before each value. The key is a
// temporary string freed in every round, so json_object_insert must not hold on to its pointer.
json_value *json_read_object(const char **cursor, int nesting)
{
    json_value *value = json_new_object();
    if (!value)
        return nullptr;
    json_object_t *object = value->u.object;
    if (json_list_empty(cursor, '}'))
        return value;
    if (**cursor == '\0')
        goto fail;
    for (;;) {
        int length = 0;
        char *key = json_read_quoted(cursor, &length);
        if (!key)
            goto fail;
        // Declared ahead of the first jump to fail_key, because C++ does not allow a goto to enter
        // the scope of an initialised variable past its declaration.
        json_value *member = nullptr;
        if (strlen(key) != static_cast<size_t>(length))
            goto fail_key;  // a key may not hold a NUL
        json_skip_space(cursor);
        if (**cursor != ':')
            goto fail_key;
        (*cursor)++;
        if (nesting + 1 > JSON_NESTING_LIMIT)
            goto fail_key;
        member = json_read_value(cursor, nesting + 1);
        if (!member)
            goto fail_key;
        if (json_object_insert(object, key, length, member) != 0) {
            // A refused insert does not take the member over, so it is freed here, the key at
            // fail_key and the object at fail.
            json_free_value(member);
            goto fail_key;  // a duplicate key fails the whole text
        }
        free(key);
        if (!json_list_more(cursor))
            break;
        // Keeps a successful round out of the cleanup below, which is reached by goto alone.
        continue;
    fail_key:
        free(key);
        goto fail;
    }
    if (**cursor != '}')
        goto fail;
    if (object->capacity != object->count && json_object_set_capacity(object, object->count) != 0)
        goto fail;
    (*cursor)++;
    return value;
fail:
    json_free_value(value);
    return nullptr;
}

}  // namespace

json_value *json_parse_text(const char *text)
{
    if (!text)
        return nullptr;
    const char *cursor = text;
    // The bytes are compared in order and the first mismatch ends the test, so a text shorter than
    // three bytes is not read past its terminator.
    if (static_cast<unsigned char>(cursor[0]) == 0xEF && static_cast<unsigned char>(cursor[1]) == 0xBB &&
        static_cast<unsigned char>(cursor[2]) == 0xBF)
        cursor += 3;
    // The cursor is dropped afterwards, so nothing checks what follows the root value.
    return json_read_value(&cursor, 0);
}

// Picks the reader from the first character after any space, without consuming it. Arrays and
// objects call back into this function for their members, and the limit they check bounds that
// recursion.
json_value *json_read_value(const char **cursor, int nesting)
{
    if (!cursor || !*cursor)
        return nullptr;
    json_skip_space(cursor);
    char c = **cursor;
    if (c == '"')
        return json_read_string_value(cursor);
    if (c == '-' || (c >= '0' && c <= '9'))
        return json_read_number(cursor);
    if (c == 't' || c == 'f' || c == 'n')
        return json_read_literal(cursor);
    if (c == '[')
        return json_read_array(cursor, nesting);
    if (c == '{')
        return json_read_object(cursor, nesting);
    return nullptr;
}

char *json_read_quoted(const char **cursor, int *length)
{
    if (!cursor || !*cursor || !length || **cursor != '"')
        return nullptr;
    const char *begin = *cursor + 1;
    const char *end = begin;
    while (*end != '"') {
        if (*end == '\0')
            return nullptr;
        if (*end == '\\') {
            end++;
            if (*end == '\0')
                return nullptr;
        }
        end++;
    }
    size_t source = static_cast<size_t>(end - begin);
    // Keeps the decoded length, and that length plus a terminator, within an int.
    if (source > INT32_MAX - 1)
        return nullptr;
    *cursor = end + 1;

    char *work = static_cast<char *>(malloc(source + 1));
    if (!work)
        return nullptr;
    unsigned char *out = reinterpret_cast<unsigned char *>(work);
    const char *p = begin;
    while (p < end) {
        // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters
        // below.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20)
            goto fail;
        if (c != '\\') {
            *out++ = c;
            p++;
            continue;
        }
        p++;  // the scan guarantees a character after every backslash
        switch (*p) {
        case '"': *out++ = 0x22; p++; continue;
        case '\\': *out++ = 0x5C; p++; continue;
        case '/': *out++ = 0x2F; p++; continue;
        case 'b': *out++ = 0x08; p++; continue;
        case 'f': *out++ = 0x0C; p++; continue;
        case 'n': *out++ = 0x0A; p++; continue;
        case 'r': *out++ = 0x0D; p++; continue;
        case 't': *out++ = 0x09; p++; continue;
        // The one escape that leaves the switch for the code below; the others go straight on with
        // the loop.
        case 'u': break;
        default: goto fail;
        }
        p++;
        unsigned int code = 0;
        // Four digits must lie before the closing quotation mark.
        if (end - p < 4 || !json_read_hex4(p, &code))
            goto fail;
        p += 4;
        if (code < 0x80) {
            *out++ = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            *out++ = static_cast<unsigned char>(0xC0 | (code >> 6));
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else if (code < 0xD800 || code > 0xDFFF) {
            *out++ = static_cast<unsigned char>(0xE0 | (code >> 12));
            *out++ = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else if (code >= 0xDC00) {
            goto fail;  // a low surrogate with no high one before it
        } else {
            unsigned int low = 0;
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !json_read_hex4(p + 2, &low) ||
                low < 0xDC00 || low > 0xDFFF)
                goto fail;
            p += 6;
            // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10 | 0x200) =
            // 0x1F600, stored as F0 9F 98 80.
            unsigned int point = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
            *out++ = static_cast<unsigned char>(0xF0 | (point >> 18));
            *out++ = static_cast<unsigned char>(0x80 | ((point >> 12) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | ((point >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (point & 0x3F));
        }
    }
    {
        // The enclosing block lets the jumps to fail pass these initialised variables.
        size_t decoded = static_cast<size_t>(reinterpret_cast<char *>(out) - work);
        work[decoded] = '\0';
        char *copy = work;
        // If an escape shortened the text, the result moves to a buffer of the exact size;
        // otherwise the work buffer itself is handed out.
        if (decoded != source) {
            copy = static_cast<char *>(malloc(decoded + 1));
            if (!copy)
                goto fail;
            memcpy(copy, work, decoded + 1);
            free(work);
        }
        *length = static_cast<int>(decoded);
        return copy;
    }
fail:
    free(work);
    return nullptr;
}

int json_read_hex4(const char *p, unsigned int *code_unit)
{
    if (!p || !code_unit)
        return 0;
    // Looks for the terminator before any digit is decoded, so a short text is not read past its
    // end. The result is stored only once all four digits are good.
    for (int i = 0; i < 4; i++) {
        if (p[i] == '\0')
            return 0;
    }
    unsigned int value = 0;
    for (int i = 0; i < 4; i++) {
        int digit = json_hex_digit(p[i]);
        if (digit < 0)
            return 0;
        // Each digit pushes the earlier ones up by four bits: "00e9" goes 0, 0, 0xe, 0xe9.
        value = (value << 4) | static_cast<unsigned int>(digit);
    }
    *code_unit = value;
    return 1;
}

// Splits the path at every '.', so a key that itself contains a dot cannot be found. Empty
// segments count as the empty key: "a..b" looks up "a", then "", then "b".
json_value *json_object_find_path(const json_object_t *object, const char *path)
{
    if (!path)
        return nullptr;
    const json_object_t *current = object;
    const char *segment = path;
    for (const char *dot = strchr(segment, '.'); dot; dot = strchr(segment, '.')) {
        size_t length = static_cast<size_t>(dot - segment);
        json_value *member = length > INT32_MAX ? nullptr
                                                : json_object_find(current, segment, static_cast<int>(length));
        // A member that is missing or no object turns current to null. The loop does not stop
        // early, so json_object_find has to accept a null object for the segments that remain.
        current = json_object(member);
        segment = dot + 1;
    }
    if (!current)
        return nullptr;
    // The last segment runs to the end of the path and is NUL-terminated, so it needs no length.
    return json_object_get(current, segment);
}

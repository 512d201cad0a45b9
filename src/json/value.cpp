// The JSON value model: construction, release, access and modification.
// Containers keep their members in insertion order in slot arrays that grow
// by doubling from 16 slots. Nothing here prints; failures are null or -1.
#include "json/value.hpp"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Builds, changes and releases a tree of JSON values in which a container owns the values in its
// slots, and each stored value points back through its parent field to the value wrapping that
// container. Constructors return values with no parent. Storing one sets the parent, and that
// field is how the put and append functions recognise a value that already has a home. Object
// operations share one exact-length key search, and both container kinds grow through their
// capacity setters before a new slot is written. Releasing a root releases its whole subtree.
constexpr uint32_t JSON_MIN_SLOTS = 16;

// The capacity a full container grows to: twice, at least 16 slots; 0 when
// doubling would overflow the 32-bit count.
uint32_t json_grown_capacity(uint32_t capacity)
{
    // The largest capacity still doubled is 2147483646, giving 4294967292; from 2147483647 up the
    // answer is 0, which callers treat as failure.
    if (capacity >= UINT32_MAX / 2)
        return 0;
    // The floor also starts an empty container, since 0 doubled is 0. A capacity of 5 gives 16,
    // while 16 gives 32.
    return capacity * 2 < JSON_MIN_SLOTS ? JSON_MIN_SLOTS : capacity * 2;
}

int json_is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// 1 when the NUL-terminated text is well-formed UTF-8 (RFC 3629), else 0.
int json_is_utf8(const unsigned char *p)
{
    while (*p) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            p++;
            continue;
        }
        int extra;
        uint32_t code;
        uint32_t min;
        // C0 and C1 are left out because two bytes led by them could only encode values below
        // 0x80, which one byte already covers.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
            min = 0x10000;
        } else {
            return 0;  // a stray continuation byte, C0, C1 or F5-FF
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            if (!json_is_continuation(*p))  // the terminator fails here too
                return 0;
            // Each continuation byte adds six bits: C3 A9 starts as 3, and 3 shifted by six,
            // joined with 0x29, gives 0xE9.
            code = (code << 6) | (*p & 0x3F);
        }
        // The length of the sequence alone does not rule out overlong forms: E0 9F BF decodes to
        // 0x7FF, below the three-byte minimum 0x800. Surrogates and codes above 0x10FFFF are
        // caught here too.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return 0;
    }
    return 1;
}

json_value *json_new_container(json_kind kind)
{
    // Zeroed memory is relied on: it leaves parent null and, in the payload below, count and
    // capacity 0 with null slot arrays. Slots are first allocated when a member is added or a
    // capacity is set.
    json_value *value = static_cast<json_value *>(calloc(1, sizeof *value));
    if (!value)
        return nullptr;
    value->kind = kind;
    if (kind == JSON_OBJECT) {
        value->u.object = static_cast<json_object_t *>(calloc(1, sizeof(json_object_t)));
        if (!value->u.object) {
            free(value);
            return nullptr;
        }
        value->u.object->owner = value;
    } else {
        value->u.array = static_cast<json_array *>(calloc(1, sizeof(json_array)));
        if (!value->u.array) {
            free(value);
            return nullptr;
        }
        value->u.array->owner = value;
    }
    return value;
}

// Index of the member with exactly these bytes as its key, or -1.
int json_object_slot(const json_object_t *object, const char *name, int length)
{
    if (!object || !name || length < 0 || !object->keys)
        return -1;
    size_t want = static_cast<size_t>(length);
    for (uint32_t i = 0; i < object->count; i++) {
        const char *key = object->keys[i];
        // Looking at no more than want + 1 bytes is enough to tell a longer key from an equal one.
        // With want 1, the key "ab" measures 2 and is skipped, so memcmp only runs on keys of
        // exactly the wanted length.
        if (key && strnlen(key, want + 1) == want && memcmp(key, name, want) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

json_value *json_new_object(void)
{
    return json_new_container(JSON_OBJECT);
}

json_value *json_new_array(void)
{
    return json_new_container(JSON_ARRAY);
}

json_value *json_new_number(double number)
{
    // The magnitude test catches both infinities, but a comparison with NaN is false, so NaN needs
    // its own check.
    if (isnan(number) || fabs(number) > DBL_MAX)
        return nullptr;
    json_value *value = static_cast<json_value *>(calloc(1, sizeof *value));
    if (!value)
        return nullptr;
    value->kind = JSON_NUMBER;
    value->u.number = number;
    return value;
}

json_value *json_new_string(const char *text)
{
    if (!text || !json_is_utf8(reinterpret_cast<const unsigned char *>(text)))
        return nullptr;
    size_t length = strlen(text);
    // The length is kept in 32 bits, so a longer text would be recorded with a truncated length.
    if (length > UINT32_MAX - 1)
        return nullptr;
    json_value *value = static_cast<json_value *>(calloc(1, sizeof *value));
    if (!value)
        return nullptr;
    value->u.string.bytes = static_cast<char *>(malloc(length + 1));
    if (!value->u.string.bytes) {
        free(value);
        return nullptr;
    }
    memcpy(value->u.string.bytes, text, length + 1);
    value->kind = JSON_STRING;
    value->u.string.length = static_cast<uint32_t>(length);
    return value;
}

// The walk needs neither recursion nor allocation: values waiting to be freed
// form a stack linked through their parent fields, which are no longer needed.
void json_free_value(json_value *value)
{
    if (!value)
        return;
    // The parent field becomes the stack link below. Clearing it first ends the walk at this value
    // instead of running on into the container above it.
    value->parent = nullptr;
    json_value *pending = value;
    while (pending) {
        json_value *current = pending;
        // The link has to be read before current is freed, and before its children are pushed on
        // top of the remaining stack.
        pending = current->parent;
        if (current->kind == JSON_OBJECT && current->u.object) {
            json_object_t *object = current->u.object;
            for (uint32_t i = 0; i < object->count; i++) {
                if (object->keys)
                    free(object->keys[i]);
                if (object->values && object->values[i]) {
                    // Children are only linked here and freed on later turns, so the slot arrays
                    // can go as soon as this loop ends.
                    object->values[i]->parent = pending;
                    pending = object->values[i];
                }
            }
            free(object->keys);
            free(object->values);
            free(object);
        } else if (current->kind == JSON_ARRAY && current->u.array) {
            json_array *array = current->u.array;
            for (uint32_t i = 0; i < array->count; i++) {
                if (array->items && array->items[i]) {
                    array->items[i]->parent = pending;
                    pending = array->items[i];
                }
            }
            free(array->items);
            free(array);
        } else if (current->kind == JSON_STRING) {
            free(current->u.string.bytes);
        }
        free(current);
    }
}

json_object_t *json_object(const json_value *value)
{
    return value && value->kind == JSON_OBJECT ? value->u.object : nullptr;
}

json_array *json_as_array(const json_value *value)
{
    return value && value->kind == JSON_ARRAY ? value->u.array : nullptr;
}

const char *json_as_string(const json_value *value)
{
    return value && value->kind == JSON_STRING ? value->u.string.bytes : nullptr;
}

double json_as_number(const json_value *value)
{
    // A stored 0 and a value of another kind give the same result, so a caller that must tell them
    // apart has to check kind.
    return value && value->kind == JSON_NUMBER ? value->u.number : 0;
}

json_value *json_object_find(const json_object_t *object, const char *name, int length)
{
    int slot = json_object_slot(object, name, length);
    return slot < 0 ? nullptr : object->values[slot];
}

json_value *json_object_get(const json_object_t *object, const char *name)
{
    if (!name)
        return nullptr;
    size_t length = strlen(name);
    // The search takes an int length, so a longer name is refused before the cast could change it.
    if (length > INT32_MAX)
        return nullptr;
    return json_object_find(object, name, static_cast<int>(length));
}

// Takes ownership of value only when it returns 0; after -1 the caller still has to release it.
// The name is copied, needs no terminator, and only its first length bytes count.
int json_object_insert(json_object_t *object, const char *name, int length, json_value *value)
{
    if (!object || !name || !value || length < 0)
        return -1;
    // A key holding a NUL could never be found again by its full length,
    // so it would break the uniqueness of keys.
    if (memchr(name, '\0', static_cast<size_t>(length)))
        return -1;
    if (json_object_slot(object, name, length) >= 0)
        return -1;
    if (object->count >= object->capacity) {
        uint32_t grown = json_grown_capacity(object->capacity);
        if (grown == 0 || json_object_set_capacity(object, grown) != 0)
            return -1;
    }
    // Allocated after growing, so a failure here leaves the members as they were, at most with
    // more free slots.
    char *key = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (!key)
        return -1;
    memcpy(key, name, static_cast<size_t>(length));
    key[length] = '\0';
    object->keys[object->count] = key;
    object->values[object->count] = value;
    value->parent = object->owner;
    object->count++;
    return 0;
}

// A new name goes through the insert path and lands at the end; an existing one keeps its key and
// position. As with insert, the caller keeps value on -1.
int json_object_put(json_object_t *object, const char *name, json_value *value)
{
    if (!object || !name || !value || value->parent)
        return -1;
    size_t length = strlen(name);
    if (length > INT32_MAX)
        return -1;
    int slot = json_object_slot(object, name, static_cast<int>(length));
    if (slot < 0)
        return json_object_insert(object, name, static_cast<int>(length), value);
    // Nothing after this point can fail, so the old subtree is never lost without its replacement
    // being stored. Pointers into the old subtree are invalid afterwards.
    json_free_value(object->values[slot]);
    object->values[slot] = value;
    value->parent = object->owner;
    return 0;
}

int json_object_put_number(json_object_t *object, const char *name, double number)
{
    json_value *value = json_new_number(number);
    if (!value || json_object_put(object, name, value) != 0) {
        // A failed put has not stored the value, so it is still ours to free; when construction
        // failed it is null, which is ignored.
        json_free_value(value);
        return -1;
    }
    return 0;
}

int json_object_put_string(json_object_t *object, const char *name, const char *text)
{
    json_value *value = json_new_string(text);
    if (!value || json_object_put(object, name, value) != 0) {
        json_free_value(value);
        return -1;
    }
    return 0;
}

int json_array_append_value(json_array *array, json_value *value)
{
    // A value sitting in two containers would be freed twice, so one that already has a parent is
    // refused. On -1 the caller keeps ownership.
    if (!array || !value || value->parent)
        return -1;
    if (array->count >= array->capacity) {
        uint32_t grown = json_grown_capacity(array->capacity);
        if (grown == 0 || json_array_set_capacity(array, grown) != 0)
            return -1;
    }
    value->parent = array->owner;
    array->items[array->count] = value;
    array->count++;
    return 0;
}

// Asking for fewer slots than members is refused: the members beyond the
// new capacity would be lost.
int json_object_set_capacity(json_object_t *object, uint32_t capacity)
{
    // A capacity equal to count is allowed and trims the spare slots; 0 is refused even for an
    // empty object.
    if (!object || capacity == 0 || capacity < object->count)
        return -1;
    // The two slot arrays must exist together or not at all, and may be missing only while there
    // are no members.
    if (!object->keys != !object->values || (!object->keys && object->count))
        return -1;
    char **keys = static_cast<char **>(malloc(sizeof(char *) * capacity));
    if (!keys)
        return -1;
    // Both new arrays exist before the old ones are touched, so a failed allocation leaves the
    // object usable with its former capacity.
    json_value **values = static_cast<json_value **>(malloc(sizeof(json_value *) * capacity));
    if (!values) {
        free(keys);
        return -1;
    }
    if (object->keys && object->count) {
        memcpy(keys, object->keys, sizeof(char *) * object->count);
        memcpy(values, object->values, sizeof(json_value *) * object->count);
    }
    free(object->keys);
    free(object->values);
    object->keys = keys;
    object->values = values;
    object->capacity = capacity;
    return 0;
}

int json_array_set_capacity(json_array *array, uint32_t capacity)
{
    // Follows the same rules as the object version, with a single slot array to check and replace.
    if (!array || capacity == 0 || capacity < array->count || (!array->items && array->count))
        return -1;
    json_value **items = static_cast<json_value **>(malloc(sizeof(json_value *) * capacity));
    if (!items)
        return -1;
    if (array->items && array->count)
        memcpy(items, array->items, sizeof(json_value *) * array->count);
    free(array->items);
    array->items = items;
    array->capacity = capacity;
    return 0;
}

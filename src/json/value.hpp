// The JSON document model and the compact two-pass writer. No global state:
// every operation touches only the values and buffers it is given. Failing
// operations return null or -1 and print nothing.
#pragma once

#include <stdint.h>

enum json_kind : int32_t {
    JSON_NULL = 1,
    JSON_STRING = 2,
    JSON_NUMBER = 3,
    JSON_OBJECT = 4,
    JSON_ARRAY = 5,
    JSON_BOOLEAN = 6,
};

struct json_value;

// Payload of an object: parallel key/value slot arrays, insertion order.
struct json_object_t {
    json_value *owner;     // the value wrapping this payload
    char **keys;           // capacity slots; null while capacity is 0
    json_value **values;   // capacity slots, parallel to keys
    uint32_t count;
    uint32_t capacity;
};

// Payload of an array.
struct json_array {
    json_value *owner;
    json_value **items;    // capacity slots; null while capacity is 0
    uint32_t count;
    uint32_t capacity;
};

// One node. A value whose parent is set belongs to a container.
struct json_value {
    json_value *parent;    // null for a root or a value not stored yet
    json_kind kind;
    union {
        struct {
            char *bytes;   // owned, NUL-terminated; may hold NUL bytes
            uint32_t length;
        } string;
        double number;
        json_object_t *object;
        json_array *array;
        int boolean;
    } u;
};

// Longest "%1.17g" text of a finite double plus its terminator.
constexpr int JSON_NUMBER_SCRATCH_SIZE = 32;

json_value *json_new_object(void);
json_value *json_new_array(void);
// Null for NaN, for a magnitude above DBL_MAX, or on allocation failure.
json_value *json_new_number(double number);
// Null when text is not well-formed UTF-8 or on allocation failure.
json_value *json_new_string(const char *text);
// Frees value and everything it owns; null is ignored. Free only roots.
void json_free_value(json_value *value);

json_object_t *json_object(const json_value *value);
json_array *json_as_array(const json_value *value);
const char *json_as_string(const json_value *value);
double json_as_number(const json_value *value);
json_value *json_object_find(const json_object_t *object, const char *name, int length);
json_value *json_object_get(const json_object_t *object, const char *name);

// 0, or -1 (null argument, key exists, allocation failure).
int json_object_insert(json_object_t *object, const char *name, int length, json_value *value);
// 0 after replacing (same slot) or appending; -1 on null or already-parented value.
int json_object_put(json_object_t *object, const char *name, json_value *value);
int json_object_put_number(json_object_t *object, const char *name, double number);
int json_object_put_string(json_object_t *object, const char *name, const char *text);
int json_array_append_value(json_array *array, json_value *value);
int json_object_set_capacity(json_object_t *object, uint32_t capacity);
int json_array_set_capacity(json_array *array, uint32_t capacity);

// Size pass (out null; scratch of JSON_NUMBER_SCRATCH_SIZE bytes) or write
// pass (out holds the count plus one byte). Returns the count, or -1.
int json_emit_value(const json_value *value, char *out, char *scratch);
// Returns the width of the quoted, escaped string; writes it when out is set.
int json_emit_string(const char *bytes, uint32_t length, char *out);
// The text's length, or -1.
int json_text_size(const json_value *value);
// 0 after writing text and terminator into buf; -1 if it cannot be produced
// or does not fit.
int json_write_text(const json_value *value, char *buf, int size);
// Newly allocated text (caller frees with free), or null.
char *json_to_text(const json_value *value);

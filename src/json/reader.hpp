// The JSON reader: recursive descent over the caller's NUL-terminated text,
// bounded by JSON_NESTING_LIMIT so deep input cannot exhaust the stack.
#pragma once

#include "json/value.hpp"

constexpr int JSON_NESTING_LIMIT = 2048;

// The root value (caller frees with json_free_value), or null on any failure
// or for a null text. Skips a UTF-8 byte-order mark; ignores trailing text.
json_value *json_parse_text(const char *text);

// One value at *cursor, read at the given nesting; null on failure.
json_value *json_read_value(const char **cursor, int nesting);

// The decoded string at *cursor (caller frees with free), its length through
// length; null on failure.
char *json_read_quoted(const char **cursor, int *length);

// 1 when c is whitespace between tokens (the C locale's isspace set, so
// bytes 0x80-0xFF never are), else 0.
int json_is_space(char c);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int json_hex_digit(char c);

// 1 with the 16-bit value stored; 0 when any of the four is the terminator
// or not a hexadecimal digit.
int json_read_hex4(const char *p, unsigned int *code_unit);

// Walks the dotted path through nested objects; null when not found.
json_value *json_object_find_path(const json_object_t *object, const char *path);

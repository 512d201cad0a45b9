// Writer: trees to exact text, escaping, the two passes and their failures.
#include "json/value.hpp"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/test_text.hpp"

namespace {

using json_test::text_of;

// A string value holding arbitrary bytes, as the reader makes them.
json_value *raw_string(const std::string &bytes)
{
    // Zeroed memory leaves the members not set below at zero. The two allocations are not checked,
    // so running out of memory crashes the test.
    json_value *value = static_cast<json_value *>(calloc(1, sizeof *value));
    value->kind = JSON_STRING;
    value->u.string.bytes = static_cast<char *>(malloc(bytes.size() + 1));
    memcpy(value->u.string.bytes, bytes.data(), bytes.size());
    value->u.string.bytes[bytes.size()] = '\0';
    value->u.string.length = static_cast<uint32_t>(bytes.size());
    return value;
}

// Makes a value of any kind, valid or not, without the library's constructors. The union starts
// zeroed and only the truth value is stored, so a string kind gets no bytes and the writer must
// refuse it. Kinds 0 and 7 match no case in the writer's switch and end at its final -1.
json_value *literal(json_kind kind, int truth = 0)
{
    json_value *value = static_cast<json_value *>(calloc(1, sizeof *value));
    value->kind = kind;
    value->u.boolean = truth;
    return value;
}

// Appends the items in order and passes them to the new array: the tests free only the root
// afterwards, so an item must not be freed or used in a second tree.
json_value *array_of(std::vector<json_value *> items)
{
    json_value *root = json_new_array();
    for (json_value *item : items)
        EXPECT_EQ(json_array_append_value(json_as_array(root), item), 0);
    return root;
}

// Builds a chain of exactly depth arrays, each the only item of the one around it, to probe the
// writer's nesting limit.
json_value *nested_arrays(int depth, json_value *innermost)
{
    json_value *root = json_new_array();
    json_value *current = root;
    // Counting starts at 1 because the root is already the first array: a depth of 3 adds two
    // more.
    for (int i = 1; i < depth; i++) {
        json_value *inner = json_new_array();
        json_array_append_value(json_as_array(current), inner);
        current = inner;
    }
    // Without an innermost value the last array stays empty, and the writer returns [] for an
    // empty array before it checks the depth. That is why 2049 arrays pass when the last is empty
    // but fail when it holds a number.
    if (innermost)
        json_array_append_value(json_as_array(current), innermost);
    return root;
}

// Holds a function instead of a finished tree, so both tests that walk the table build, and then
// free, a tree of their own.
struct TreeCase {
    const char *name;
    std::function<json_value *()> build;
    std::string text;  // "<null>" when the writer must fail
};

std::vector<TreeCase> tree_cases()
{
    return {
        {"empty object", [] { return json_new_object(); }, "{}"},
        {"empty array", [] { return json_new_array(); }, "[]"},
        {"empty string", [] { return json_new_string(""); }, "\"\""},
        {"null", [] { return literal(JSON_NULL); }, "null"},
        {"true", [] { return literal(JSON_BOOLEAN, 7); }, "true"},
        {"false", [] { return literal(JSON_BOOLEAN, 0); }, "false"},
        {"mixed array",
         [] {
             return array_of({json_new_number(1), json_new_string("a"), literal(JSON_NULL),
                              literal(JSON_BOOLEAN, 1), literal(JSON_BOOLEAN, 0)});
         },
         "[1,\"a\",null,true,false]"},
        {"nested object",
         [] {
             // Covers a key and a value that both need escaping, since keys go through the same
             // escaping routine as string values. Members are expected in the order they were put.
             json_value *root = json_new_object();
             json_value *entries = array_of({json_new_object(), json_new_array()});
             json_object_put_string(json_object(root), "k\"ey", "v/al");
             json_object_put(json_object(root), "entries", entries);
             return root;
         },
         "{\"k\\\"ey\":\"v\\/al\",\"entries\":[{},[]]}"},
        {"emptied object after trim",
         [] {
             // Capacity is reserved but no member is put. The writer decides on the count alone,
             // so the text is still {}.
             json_value *root = json_new_object();
             json_object_set_capacity(json_object(root), 4);
             return root;
         },
         "{}"},
        {"string with NUL", [] { return raw_string(std::string("a\0b", 3)); }, "\"a\\u0000b\""},
        {"invalid kind 0 at the root", [] { return literal(static_cast<json_kind>(0)); }, "<null>"},
        {"invalid kind 7 at the root", [] { return literal(static_cast<json_kind>(7)); }, "<null>"},
        {"invalid kind 7 deep in an array",
         [] { return array_of({json_new_number(1), array_of({literal(static_cast<json_kind>(7))})}); },
         "<null>"},
        {"invalid kind 0 as a member",
         [] {
             // A good member precedes the bad one, so 11 characters, {"a":1,"b": in full, are
             // already counted when the failure arrives. The -1 must replace that partial total,
             // not be added to it.
             json_value *root = json_new_object();
             json_object_put_number(json_object(root), "a", 1);
             json_object_put(json_object(root), "b", literal(static_cast<json_kind>(0)));
             return root;
         },
         "<null>"},
        {"string without bytes",
         [] {
             json_value *value = literal(JSON_STRING);
             return array_of({value});
         },
         "<null>"},
        {"number set to NaN by hand",
         [] {
             // The number is overwritten after construction, so it is the writer's own finite
             // check that has to catch it.
             json_value *value = json_new_number(0);
             value->u.number = NAN;
             return value;
         },
         "<null>"},
        {"2048 nested arrays around a number", [] { return nested_arrays(2048, json_new_number(1)); },
         std::string(2048, '[') + "1" + std::string(2048, ']')},
        {"2049 nested arrays around a number", [] { return nested_arrays(2049, json_new_number(1)); },
         "<null>"},
        {"2049 nested arrays, innermost empty", [] { return nested_arrays(2049, nullptr); },
         std::string(2049, '[') + std::string(2049, ']')},
    };
}

TEST(JsonWriter, TreesWriteAsExactText)
{
    for (const TreeCase &c : tree_cases()) {
        json_value *root = c.build();
        ASSERT_NE(root, nullptr) << c.name;
        EXPECT_EQ(text_of(root), c.text) << c.name;
        int size = json_text_size(root);
        // A tree that cannot be written must already fail in the size pass, before a caller
        // allocates anything.
        EXPECT_EQ(size, c.text == "<null>" ? -1 : static_cast<int>(c.text.size())) << c.name;
        json_free_value(root);
    }
}

TEST(JsonWriter, SizePassEqualsWritePassAndBufferMustHoldTerminator)
{
    for (const TreeCase &c : tree_cases()) {
        if (c.text == "<null>")
            continue;
        json_value *root = c.build();
        char scratch[JSON_NUMBER_SCRATCH_SIZE];
        int count = json_emit_value(root, nullptr, scratch);
        ASSERT_GE(count, 0) << c.name;
        // With neither output nor scratch given, the writer falls back on a scratch buffer of its
        // own and must reach the same count.
        EXPECT_EQ(json_emit_value(root, nullptr, nullptr), count) << c.name;

        // The write pass must stop at count+1 bytes: guard bytes stay intact.
        std::vector<char> buf(static_cast<size_t>(count) + 8, '#');
        EXPECT_EQ(json_emit_value(root, buf.data(), nullptr), count) << c.name;
        EXPECT_EQ(buf[static_cast<size_t>(count)], '\0') << c.name;
        // The buffer is count + 8 bytes: the text, one NUL and seven guards. For {} that puts the
        // NUL at index 2 and the guards at 3 to 9.
        EXPECT_EQ(std::string(buf.data() + count + 1, 7), std::string(7, '#')) << c.name;
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(count)), c.text) << c.name;

        std::vector<char> exact(static_cast<size_t>(count) + 1, '#');
        // A size equal to the count leaves no room for the terminator and is refused; one more
        // byte is enough.
        EXPECT_EQ(json_write_text(root, exact.data(), count), -1) << c.name;
        EXPECT_EQ(json_write_text(root, exact.data(), count + 1), 0) << c.name;
        EXPECT_EQ(std::string(exact.data()), c.text) << c.name;
        EXPECT_EQ(json_write_text(root, exact.data(), 0), -1) << c.name;
        EXPECT_EQ(json_write_text(root, nullptr, count + 1), -1) << c.name;
        json_free_value(root);
    }
    EXPECT_EQ(json_text_size(nullptr), -1);
    EXPECT_EQ(json_to_text(nullptr), nullptr);
}

// The cases take both routes through the number writer: 8080 and 65535 are formatted digit by
// digit, while fractions, 1e300 and negative zero go to snprintf. Negative zero is kept off the
// direct route because its sign would be lost there.
TEST(JsonWriter, NumbersPrintWithSeventeenDigits)
{
    struct Case {
        double number;
        const char *text;
    } cases[] = {
        {8080, "8080"},
        {0.1, "0.10000000000000001"},
        {-0.0, "-0"},
        {1e300, "1.0000000000000001e+300"},
        {-DBL_MAX, "-1.7976931348623157e+308"},  // the longest text: 24 characters
        {5e-324, "4.9406564584124654e-324"},
        {-2.5e-3, "-0.0025000000000000001"},
        {65535, "65535"},
    };
    for (const Case &c : cases) {
        json_value *value = json_new_number(c.number);
        EXPECT_EQ(text_of(value), c.text);
        // The size pass fits the longest number in the smallest scratch allowed.
        char scratch[25];
        EXPECT_EQ(json_emit_value(value, nullptr, scratch), static_cast<int>(strlen(c.text)));
        json_free_value(value);
    }
}

// Widths are the two quotes plus 2 for a short escape, 6 for another control byte and 1 for the
// rest. The bytes 0x01 0x1a thus give 2 + 6 + 6 = 14.
TEST(JsonWriter, EscapesEveryByteByTheTable)
{
    struct Case {
        // A std::string, because one case is a lone NUL byte, which a plain C string could not
        // carry.
        std::string bytes;
        std::string text;
    } cases[] = {
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"/", "\"\\/\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x0b", "\"\\u000b\""},
        {"\x1f", "\"\\u001f\""},
        {"\x01\x1a", "\"\\u0001\\u001a\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"\x7f", "\"\x7f\""},
        {"\x80\xff\xc3\xa9", "\"\x80\xff\xc3\xa9\""},  // never escaped, never validated
        {" ~'", "\" ~'\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(json_emit_string(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), nullptr),
                  static_cast<int>(c.text.size()))
            << c.text;
        std::vector<char> buf(c.text.size() + 1, '#');
        EXPECT_EQ(json_emit_string(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), buf.data()),
                  static_cast<int>(c.text.size()));
        // The comparison covers the whole buffer, so the terminator is checked along with the
        // text.
        EXPECT_EQ(std::string(buf.data(), buf.size()), c.text + '\0');
    }
    // Every byte value: the width of the size pass matches what is written.
    for (int byte = 0; byte < 256; byte++) {
        char c = static_cast<char>(byte);
        char buf[16];
        int width = json_emit_string(&c, 1, nullptr);
        EXPECT_EQ(json_emit_string(&c, 1, buf), width);
        // strlen can measure the result because even byte 0 is written as an escape, so the first
        // NUL is the terminator. The widest result is 8 characters, well within the 16 bytes.
        EXPECT_EQ(strlen(buf), static_cast<size_t>(width)) << byte;
    }
    EXPECT_EQ(json_emit_string("", 0, nullptr), 2);
}

TEST(JsonWriter, ObjectKeyMissingFails)
{
    json_value *root = json_new_object();
    ASSERT_EQ(json_object_put_number(json_object(root), "a", 1), 0);
    // The key is kept aside and put back before the tree is freed, so its memory is not lost. The
    // last write also shows that the failed attempts left the tree usable.
    char *key = json_object(root)->keys[0];
    json_object(root)->keys[0] = nullptr;
    EXPECT_EQ(json_text_size(root), -1);
    EXPECT_EQ(json_to_text(root), nullptr);
    json_object(root)->keys[0] = key;
    EXPECT_EQ(text_of(root), "{\"a\":1}");
    json_free_value(root);
}

}  // namespace

namespace {

// The list straddles 2^53, where the writer changes route: 9007199254740991 is formatted directly
// and 9007199254740992 by snprintf. Larger values show why the direct route must stop somewhere,
// as 1e17 prints as 1e+17 and not as plain digits.
TEST(JsonWriter, NumbersMatchTheCFormatEverywhere)
{
    // Whole numbers take a faster route than snprintf; both must agree.
    std::vector<double> numbers = {0, -0.0, 1, -1, 9, 10, 99, 100, 8080, 65535, -65536,
                                   1e15, 1e16 - 1, 9007199254740991.0, -9007199254740991.0,
                                   9007199254740992.0, -9007199254740992.0, 1e17, 1e21, 0.5,
                                   -1.5, 123456.75, 4.9e-324, DBL_MAX, -DBL_MAX, DBL_MIN};
    // Growing by a factor of 7.3 and rounding down gives whole numbers of many magnitudes, on both
    // sides of that boundary.
    for (double p = 1; p < 1e300; p *= 7.3)
        numbers.push_back(floor(p));
    for (long long i = -1000; i <= 1000; i += 7)
        numbers.push_back(static_cast<double>(i * 1000003));
    for (double number : numbers) {
        char expected[64];
        snprintf(expected, sizeof expected, "%1.17g", number);
        json_value *value = json_new_number(number);
        char scratch[JSON_NUMBER_SCRATCH_SIZE];
        EXPECT_EQ(text_of(value), expected);
        EXPECT_EQ(json_emit_value(value, nullptr, scratch), static_cast<int>(strlen(expected)));
        json_free_value(value);
    }
}

}  // namespace

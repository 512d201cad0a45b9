// Value model: constructors, lookups, insertion, replacement and growth.
#include "json/value.hpp"

#include <float.h>
#include <math.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "json/test_text.hpp"

namespace {

using json_test::text_of;

// Exercises the value model through its public functions, checking return codes, payload fields
// and, where the whole tree matters, the compact text from text_of. Values are built loose and
// then stored in a container, which from then on owns them, so a test releases its roots plus the
// values that were refused. Refusal cases also check that the tree or its count is unchanged.
// Setup steps that later lines depend on use ASSERT, which ends the test at the first failure.
TEST(JsonNumber, RefusesNanAndInfinitiesAcceptsEveryFiniteDouble)
{
    struct Case {
        double number;
        bool accepted;
    } cases[] = {
        {0.0, true},           {-0.0, true},       {DBL_MAX, true},    {-DBL_MAX, true},
        {DBL_MIN / 4, true},   {5e-324, true},     {NAN, false},       {-NAN, false},
        {INFINITY, false},     {-INFINITY, false},
    };
    for (const Case &c : cases) {
        json_value *value = json_new_number(c.number);
        EXPECT_EQ(value != nullptr, c.accepted) << c.number;
        if (value) {
            EXPECT_EQ(value->kind, JSON_NUMBER);
            EXPECT_EQ(value->parent, nullptr);
            EXPECT_EQ(json_as_number(value), c.number);
            // Equality cannot tell -0.0 from 0.0, so the sign bit is compared separately.
            EXPECT_EQ(signbit(json_as_number(value)), signbit(c.number));
        }
        // Refused numbers arrive here as null, which the release function ignores.
        json_free_value(value);
    }
}

// Boundary sequences come in accepted and refused neighbours. ED 9F BF decodes to 0xD7FF and
// passes, while ED A0 80 is 0xD800, the first surrogate. F4 90 80 80 has a permitted lead byte but
// decodes to 0x110000, so only the final range check refuses it.
TEST(JsonString, AcceptsOnlyWellFormedUtf8)
{
    struct Case {
        const char *text;
        bool accepted;
    } cases[] = {
        {"", true},
        {"plain ascii \x7f", true},
        {"\xC3\xA9", true},               // U+00E9
        {"\xE2\x82\xAC", true},           // U+20AC
        {"\xF0\x9F\x98\x80", true},       // U+1F600
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xED\x9F\xBF", true},           // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},           // U+E000, just above them
        {"\xC0\x80", false},              // overlong NUL
        {"\xC1\xBF", false},              // overlong
        {"\xE0\x80\x80", false},          // overlong
        {"\xE0\x9F\xBF", false},          // overlong U+07FF
        {"\xF0\x80\x80\x80", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},      // overlong U+FFFF
        {"\xED\xA0\x80", false},          // U+D800
        {"\xED\xBF\xBF", false},          // U+DFFF
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},                  // lone continuation
        {"a\xBF", false},
        {"\xE2\x82", false},              // truncated at the terminator
        {"\xE2\x82z", false},             // continuation missing
        {"\xC3\xA9\xC3", false},
    };
    for (const Case &c : cases) {
        json_value *value = json_new_string(c.text);
        // PrintToString escapes the unprintable bytes, so a failing malformed case can still be
        // identified in the output.
        EXPECT_EQ(value != nullptr, c.accepted) << testing::PrintToString(std::string(c.text));
        if (value) {
            EXPECT_STREQ(json_as_string(value), c.text);
            // The stored length counts bytes, not characters: the text for U+20AC has length 3.
            EXPECT_EQ(value->u.string.length, strlen(c.text));
        }
        json_free_value(value);
    }
    EXPECT_EQ(json_new_string(nullptr), nullptr);
}

// Accessors must tolerate null and a mismatched kind, because callers chain them without checking
// in between.
TEST(JsonAccess, NullAndWrongKindsGiveNullOrZero)
{
    json_value *number = json_new_number(5);
    json_value *text = json_new_string("x");
    json_value *object = json_new_object();
    json_value *array = json_new_array();
    EXPECT_EQ(json_object(nullptr), nullptr);
    EXPECT_EQ(json_as_array(nullptr), nullptr);
    EXPECT_EQ(json_as_string(nullptr), nullptr);
    EXPECT_EQ(json_as_number(nullptr), 0);
    EXPECT_EQ(json_object(array), nullptr);
    EXPECT_EQ(json_as_array(object), nullptr);
    EXPECT_EQ(json_as_string(number), nullptr);
    EXPECT_EQ(json_as_number(text), 0);
    EXPECT_NE(json_object(object), nullptr);
    EXPECT_EQ(json_object(object)->owner, object);
    EXPECT_EQ(json_as_array(array)->owner, array);
    // A new container has no slot storage yet; a lookup in it must cope with the null key array.
    EXPECT_EQ(json_object(object)->keys, nullptr);
    EXPECT_EQ(json_object(object)->capacity, 0u);
    EXPECT_EQ(json_as_array(array)->items, nullptr);
    EXPECT_EQ(json_object_get(nullptr, "a"), nullptr);
    EXPECT_EQ(json_object_get(json_object(object), "a"), nullptr);
    json_free_value(number);
    json_free_value(text);
    json_free_value(object);
    json_free_value(array);
    json_free_value(nullptr);
}

// The names passed here are often longer than the given length, so a search that relied on the
// terminator would give wrong answers.
TEST(JsonObject, FindComparesExactLength)
{
    json_value *root = json_new_object();
    json_object_t *object = json_object(root);
    ASSERT_EQ(json_object_put_number(object, "ab", 2), 0);
    ASSERT_EQ(json_object_put_number(object, "a", 1), 0);
    ASSERT_EQ(json_object_put_number(object, "", 0), 0);
    // "ab" is stored first and shares the one wanted byte, yet its measured length 2 differs from
    // 1, so the search moves on to "a".
    EXPECT_EQ(json_as_number(json_object_find(object, "ab", 1)), 1);
    EXPECT_EQ(json_as_number(json_object_find(object, "abc", 2)), 2);
    // The empty key holds 0, which is also what a missing member would read as, so the pointer
    // itself is checked.
    EXPECT_NE(json_object_find(object, "xyz", 0), nullptr);  // the empty key
    // The name's terminator would count as its third byte here, but the stored key measures 2 and
    // is passed over before any bytes are compared.
    EXPECT_EQ(json_object_find(object, "ab", 3), nullptr);
    EXPECT_EQ(json_object_find(object, "ab", -1), nullptr);
    EXPECT_EQ(json_object_find(object, nullptr, 1), nullptr);
    EXPECT_EQ(json_object_get(object, "b"), nullptr);
    json_free_value(root);
}

TEST(JsonObject, InsertRefusesDuplicatesNullsAndKeysWithNul)
{
    json_value *root = json_new_object();
    json_object_t *object = json_object(root);
    json_value *one = json_new_number(1);
    ASSERT_EQ(json_object_insert(object, "key", 3, one), 0);
    EXPECT_EQ(one->parent, root);

    json_value *other = json_new_number(2);
    // A refused insert leaves the value with the caller, which is why the same one can be offered
    // again in each call below.
    EXPECT_EQ(json_object_insert(object, "key", 3, other), -1);
    EXPECT_EQ(json_object_insert(object, "key!", 3, other), -1);  // same first 3 bytes
    // All three bytes count, including the NUL in the middle, so this is refused rather than
    // stored as "a".
    EXPECT_EQ(json_object_insert(object, "a\0b", 3, other), -1);
    EXPECT_EQ(json_object_insert(nullptr, "b", 1, other), -1);
    EXPECT_EQ(json_object_insert(object, nullptr, 1, other), -1);
    EXPECT_EQ(json_object_insert(object, "b", 1, nullptr), -1);
    // A parent set by any of the refused calls would mark the value as owned by an object that
    // does not hold it.
    EXPECT_EQ(other->parent, nullptr);
    EXPECT_EQ(object->count, 1u);
    EXPECT_EQ(text_of(root), "{\"key\":1}");

    ASSERT_EQ(json_object_insert(object, "bcd", 1, other), 0);  // copies only 1 byte
    EXPECT_EQ(text_of(root), "{\"key\":1,\"b\":2}");
    // Also releases other, which the last insert handed over to the object.
    json_free_value(root);
}

TEST(JsonObject, PutReplacesInPlaceAndRefusesStoredValues)
{
    json_value *root = json_new_object();
    json_object_t *object = json_object(root);
    ASSERT_EQ(json_object_put_number(object, "a", 1), 0);
    ASSERT_EQ(json_object_put_number(object, "b", 2), 0);
    // The key already sits in slot 0, so the count stays 2 and "a" still comes before "b" in the
    // text.
    ASSERT_EQ(json_object_put_number(object, "a", 3), 0);
    EXPECT_EQ(object->count, 2u);
    EXPECT_EQ(text_of(root), "{\"a\":3,\"b\":2}");

    // A container replacing a number, then a string replacing the container:
    // the old values are freed by the object (checked under LeakSanitizer).
    json_value *inner = json_new_array();
    ASSERT_EQ(json_array_append_value(json_as_array(inner), json_new_number(9)), 0);
    ASSERT_EQ(json_object_put(object, "b", inner), 0);
    EXPECT_EQ(inner->parent, root);
    EXPECT_EQ(text_of(root), "{\"a\":3,\"b\":[9]}");
    ASSERT_EQ(json_object_put_string(object, "b", "s"), 0);
    EXPECT_EQ(text_of(root), "{\"a\":3,\"b\":\"s\"}");

    json_value *other_root = json_new_array();
    json_value *stored = json_new_number(4);
    ASSERT_EQ(json_array_append_value(json_as_array(other_root), stored), 0);
    // The value belongs to other_root, and both routes must refuse it: "c" would append and "a"
    // would replace. The parent check comes before the lookup, so the old value of "a" is not
    // freed either.
    EXPECT_EQ(json_object_put(object, "c", stored), -1);
    EXPECT_EQ(json_object_put(object, "a", stored), -1);
    json_value *loose = json_new_number(1);
    EXPECT_EQ(json_object_put(nullptr, "c", loose), -1);
    EXPECT_EQ(json_object_put(object, nullptr, loose), -1);
    // Neither refused call took ownership, so the test has to free it.
    json_free_value(loose);
    EXPECT_EQ(json_object_put(object, "c", nullptr), -1);
    EXPECT_EQ(text_of(root), "{\"a\":3,\"b\":\"s\"}");
    json_free_value(other_root);
    json_free_value(root);
}

TEST(JsonObject, PutHelpersStoreNothingOnRefusedValues)
{
    json_value *root = json_new_object();
    json_object_t *object = json_object(root);
    ASSERT_EQ(json_object_put_number(object, "a", 1), 0);
    // Construction fails before the object is touched, so the existing 1 survives an attempt to
    // overwrite it with NaN.
    EXPECT_EQ(json_object_put_number(object, "a", NAN), -1);
    EXPECT_EQ(json_object_put_number(object, "b", INFINITY), -1);
    EXPECT_EQ(json_object_put_number(object, "b", -INFINITY), -1);
    EXPECT_EQ(json_object_put_string(object, "a", "\xC0\x80"), -1);
    EXPECT_EQ(json_object_put_string(object, "b", "\xE2\x82"), -1);
    EXPECT_EQ(json_object_put_string(object, "b", nullptr), -1);
    // Here the number is built and then refused by put, so the helper itself has to free it; the
    // caller never sees a pointer.
    EXPECT_EQ(json_object_put_number(nullptr, "b", 1), -1);
    EXPECT_EQ(json_object_put_string(nullptr, "b", "x"), -1);
    EXPECT_EQ(text_of(root), "{\"a\":1}");
    // The sign of a negative zero is expected to survive both storing and writing.
    ASSERT_EQ(json_object_put_number(object, "z", -0.0), 0);
    EXPECT_EQ(text_of(root), "{\"a\":1,\"z\":-0}");
    json_free_value(root);
}

TEST(JsonCapacity, GrowsByDoublingFromSixteen)
{
    json_value *object_root = json_new_object();
    json_value *array_root = json_new_array();
    json_object_t *object = json_object(object_root);
    json_array *array = json_as_array(array_root);
    // Capacity seen after adding member n (1-based).
    struct Step {
        uint32_t members;
        uint32_t capacity;
    } steps[] = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {65, 128}};
    uint32_t added = 0;
    for (const Step &step : steps) {
        while (added < step.members) {
            std::string key = "k" + std::to_string(added);
            ASSERT_EQ(json_object_put_number(object, key.c_str(), added), 0);
            ASSERT_EQ(json_array_append_value(array, json_new_number(added)), 0);
            added++;
        }
        EXPECT_EQ(object->capacity, step.capacity) << step.members;
        EXPECT_EQ(array->capacity, step.capacity) << step.members;
        EXPECT_EQ(object->count, step.members);
        EXPECT_EQ(array->count, step.members);
    }
    // Members survive every reallocation in order.
    for (uint32_t i = 0; i < added; i++) {
        EXPECT_EQ(json_as_number(json_object_get(object, ("k" + std::to_string(i)).c_str())), i);
        EXPECT_EQ(json_as_number(array->items[i]), i);
        // Growing moves only the slot pointers, so each item keeps its address and its parent
        // link.
        EXPECT_EQ(array->items[i]->parent, array_root);
    }
    json_free_value(object_root);
    json_free_value(array_root);
}

TEST(JsonCapacity, SetCapacityTrimsAndRefusesBadRequests)
{
    json_value *object_root = json_new_object();
    json_value *array_root = json_new_array();
    json_object_t *object = json_object(object_root);
    json_array *array = json_as_array(array_root);
    // Zero is refused even though these containers are empty and have no slots.
    EXPECT_EQ(json_object_set_capacity(object, 0), -1);
    EXPECT_EQ(json_array_set_capacity(array, 0), -1);
    EXPECT_EQ(json_object_set_capacity(nullptr, 4), -1);
    EXPECT_EQ(json_array_set_capacity(nullptr, 4), -1);
    ASSERT_EQ(json_object_set_capacity(object, 3), 0);  // from no slots at all
    EXPECT_EQ(object->capacity, 3u);
    // The object starts with three slots, so its fourth member triggers growth, while the array
    // goes from no slots straight to 16.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(json_object_put_number(object, std::to_string(i).c_str(), i), 0);
        ASSERT_EQ(json_array_append_value(array, json_new_number(i)), 0);
    }
    EXPECT_EQ(object->capacity, 16u);  // 3 doubled is 6, raised to the floor
    EXPECT_EQ(json_object_set_capacity(object, 4), -1);  // fewer than count
    EXPECT_EQ(json_array_set_capacity(array, 4), -1);
    // Exactly as many slots as members is the smallest request accepted; the texts below show that
    // trimming lost nothing.
    ASSERT_EQ(json_object_set_capacity(object, 5), 0);
    ASSERT_EQ(json_array_set_capacity(array, 5), 0);
    EXPECT_EQ(object->capacity, 5u);
    EXPECT_EQ(array->capacity, 5u);
    EXPECT_EQ(text_of(object_root), "{\"0\":0,\"1\":1,\"2\":2,\"3\":3,\"4\":4}");
    EXPECT_EQ(text_of(array_root), "[0,1,2,3,4]");
    ASSERT_EQ(json_array_append_value(array, json_new_number(5)), 0);
    EXPECT_EQ(array->capacity, 16u);  // 5 doubled is 10, raised to the floor
    json_free_value(object_root);
    json_free_value(array_root);
}

// Appending the same item twice would leave two slots pointing at one value, and releasing the
// root would then free it twice.
TEST(JsonArray, AppendRefusesNullsAndStoredValues)
{
    json_value *root = json_new_array();
    json_array *array = json_as_array(root);
    json_value *item = json_new_string("x");
    ASSERT_EQ(json_array_append_value(array, item), 0);
    EXPECT_EQ(item->parent, root);
    EXPECT_EQ(json_array_append_value(array, item), -1);
    EXPECT_EQ(json_array_append_value(array, nullptr), -1);
    // The root has no parent, so the null array is the only reason for this refusal.
    EXPECT_EQ(json_array_append_value(nullptr, root), -1);
    EXPECT_EQ(array->count, 1u);
    json_free_value(root);
}

// Each array is appended to the one before it, giving a chain with a single child per level.
TEST(JsonFree, HandlesTreesFarDeeperThanTheStackAllows)
{
    // 200000 nested arrays: a recursive release would need megabytes of stack.
    json_value *root = json_new_array();
    json_value *current = root;
    for (int i = 0; i < 200000; i++) {
        json_value *inner = json_new_array();
        ASSERT_NE(inner, nullptr);
        ASSERT_EQ(json_array_append_value(json_as_array(current), inner), 0);
        current = inner;
    }
    EXPECT_EQ(json_to_text(root), nullptr);  // deeper than the writer goes
    // Releasing this chain keeps at most one value waiting at a time, as each array pushes its
    // only child before being freed.
    json_free_value(root);
}

}  // namespace

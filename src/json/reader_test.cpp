// Reader: accepted texts with what they read as, refused texts, numbers,
// nesting limits, capacities and dotted paths.
#include "json/reader.hpp"

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "json/test_text.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ itself, while clang is asked through __has_feature. That call
// sits in an #if of its own because a preprocessor without it could not parse the expression.
#define TW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN 1
#endif
#endif

namespace {

// Sanitizers and unoptimised builds (-O0 keeps every local in its own stack
// slot) make each frame several times larger.
#if defined(TW_ASAN) || !defined(__OPTIMIZE__)
constexpr bool kLargeFrames = true;
#else
// Only an optimised build without AddressSanitizer runs the deep-nesting test on the small stack.
constexpr bool kLargeFrames = false;
#endif

using json_test::text_of;

// What a text reads as, shown as the writer's compact text of the tree.
std::string read_as(const std::string &text)
{
    // Goes through c_str(), so the reader sees the text up to its first NUL byte.
    json_value *root = json_parse_text(text.c_str());
    // No JSON text starts with '<', so this marker cannot be mistaken for the output of a
    // successful read.
    if (!root)
        return "<fail>";
    std::string result = text_of(root);
    // The result is a string of its own, so the tree can be freed before returning.
    json_free_value(root);
    return result;
}

// Each case pairs an input with the text the writer gives for its tree. One comparison thus covers
// skipped space, decoded escapes and ignored trailing text, and it relies on the writer as well as
// the reader.
TEST(JsonReader, AcceptedTextsReadAs)
{
    struct Case {
        std::string text;
        std::string reads_as;
    } cases[] = {
        {"{\"execute\":\"list_hostfwd\"}", "{\"execute\":\"list_hostfwd\"}"},
        {"\xEF\xBB\xBF{\"execute\":\"list_hostfwd\"}", "{\"execute\":\"list_hostfwd\"}"},
        {" \t\n\r\v\f{ \"execute\" :\t\"list_hostfwd\"\n}\n ", "{\"execute\":\"list_hostfwd\"}"},
        {"{\"execute\":\"list_hostfwd\"} trailing words", "{\"execute\":\"list_hostfwd\"}"},
        {"{} anything", "{}"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"[1, \"a\" ,null,true , false]", "[1,\"a\",null,true,false]"},
        {"{\"a\":{\"b\":[{}, []]},\"c\":\"\"}", "{\"a\":{\"b\":[{},[]]},\"c\":\"\"}"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"true1", "true"},        // the literal's prefix alone is compared
        {"nullx", "null"},
        {"0x", "0"},              // the number ends at x, the rest is ignored
        {"{\"a\":1,\"b\":1}", "{\"a\":1,\"b\":1}"},
        {"{\"\":1}", "{\"\":1}"},  // the empty key
        {"{\"a.b\":1}", "{\"a.b\":1}"},
        // Escapes.
        {"\"\\/\"", "\"\\/\""},
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"\"\\u00e9\"", "\"\xC3\xA9\""},
        {"\"\\u00E9\"", "\"\xC3\xA9\""},
        {"\"\\u0041\\u007f\"", "\"A\x7f\""},
        {"\"\\u07ff\\u0800\"", "\"\xDF\xBF\xE0\xA0\x80\""},
        {"\"\\u20AC\\uffff\"", "\"\xE2\x82\xAC\xEF\xBF\xBF\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
        {"\"\\uD800\\uDC00\"", "\"\xF0\x90\x80\x80\""},
        {"\"a\\u0000b\"", "\"a\\u0000b\""},
        {"\"\\u000b\"", "\"\\u000b\""},
        // Raw bytes are kept, even when they are not UTF-8.
        {"\"\x7f\xff\xc0\x80\xed\xa0\x80\"", "\"\x7f\xff\xc0\x80\xed\xa0\x80\""},
        {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
    };
    // PrintToString escapes control and non-ASCII bytes, so a failing case stays readable in the
    // log.
    for (const Case &c : cases)
        EXPECT_EQ(read_as(c.text), c.reads_as) << testing::PrintToString(c.text);
}

// Several of these pass in another position, which shows where the check is made: "true1" is
// accepted at the root, but "[true1]" fails because the 1 is neither a comma nor a closing
// bracket. A byte-order mark alone is skipped and leaves an empty text, which holds no value.
TEST(JsonReader, RefusedTexts)
{
    const std::string cases[] = {
        "", " \t\n", "+1", ".5", "'a'", "]", "}", ",", ":", "\x80", "\xff", "\xEF\xBB\xBF",
        "\xEF\xBB", "a", "\"unterminated", "\"ends in backslash\\", "\"\\",
        // Duplicate keys, the U+0000 key, key syntax.
        "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":{},\"a\":[]}", "{\"\\u0000\":1}", "{\"a\\u0000b\":1}",
        "{\"a\" 1}", "{\"a\"}", "{a:1}", "{1:1}", "{\"a\":}", "{\"a\":1 \"b\":2}",
        // Trailing commas and missing closers.
        "[1,]", "[1, ]", "{\"a\":1,}", "{\"a\":1, }", "[1", "[1,", "[", "{", "{\"a\":1", "{\"a\":1,",
        "[1 2]", "[true1]", "[nullx]", "[-]", "{\"a\":-}", "[,1]", "{,}", "[1}", "{\"a\":1]",
        // Literals.
        "True", "nul", "fals", "nan", "t", "[tru]",
        // Raw control characters and bad escapes.
        "\"a\tb\"", "\"\n\"", "\"\x01\"", "\"\x1f\"", "\"\\'\"", "\"\\x41\"", "\"\\U00e9\"", "\"\\a\"",
        "\"\\u12\"", "\"\\u12G4\"", "\"\\u\"", "\"\\udc00\"", "\"\\uDFFF\"", "\"\\ud800\"",
        "\"\\ud800x\"", "\"\\ud800\\n\"", "\"\\ud800\\u0041\"", "\"\\ud800\\ud800\"", "\"\\ud800\\udc0\"",
        "\"\\ud800\\u\"",
        // Numbers.
        "01", "-01", "00", "0e5", "-0e1", "-00", "0x10", "-0x10", "1e400", "-1e400", "-inf",
        "-infinity", "-nan", "-", "-a", "[1e400]", "[0x1p3]",
    };
    for (const std::string &text : cases)
        EXPECT_EQ(read_as(text), "<fail>") << testing::PrintToString(text);
    // Checked apart from the table, because a std::string cannot stand for a null pointer.
    EXPECT_EQ(json_parse_text(nullptr), nullptr);
}

// Covers the edges of what strtod accepts: underflow to a zero of either sign, the smallest and
// largest doubles, and forms strict JSON would refuse, such as "1." and "-.5".
TEST(JsonReader, NumbersReadAsTheirValue)
{
    struct Case {
        const char *text;
        double number;
    } cases[] = {
        {"0", 0},        {"-0", -0.0},      {"0.5", 0.5},      {"-0.5", -0.5},   {"1e5", 1e5},
        {"1E+2", 100},   {"2.5e-3", 2.5e-3}, {"1.", 1},        {"-.5", -0.5},    {"1e-400", 0},
        {"-1e-400", -0.0}, {"4.9e-324", 4.9e-324}, {"1.7976931348623157e308", 1.7976931348623157e308},
        {"8080 ", 8080}, {"-0.0", -0.0},    {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const Case &c : cases) {
        json_value *value = json_parse_text(c.text);
        // Ends the test here on a failed read, since the lines below use the value.
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_EQ(value->kind, JSON_NUMBER) << c.text;
        EXPECT_EQ(json_as_number(value), c.number) << c.text;
        // 0.0 == -0.0 is true, so the comparison above cannot see a lost minus sign. "-0" and
        // "-1e-400" need this check.
        EXPECT_EQ(signbit(json_as_number(value)), signbit(c.number)) << c.text;
        json_free_value(value);
    }
}

// Checks that the length, and not the first NUL, says where a string ends, in the stored value, in
// the writer and in json_read_quoted.
TEST(JsonReader, StringsKeepNulBytesAndExactSize)
{
    json_value *value = json_parse_text("\"a\\u0000b\"");
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->kind, JSON_STRING);
    EXPECT_EQ(value->u.string.length, 3u);
    // Compares four bytes: the three of the string and the terminator that decoding adds.
    EXPECT_EQ(memcmp(value->u.string.bytes, "a\0b", 4), 0);
    EXPECT_EQ(text_of(value), "\"a\\u0000b\"");
    EXPECT_EQ(json_text_size(value), 10);
    json_free_value(value);

    // json_read_quoted moves past the closing quotation mark only.
    const char *text = "\"x\\\"y\\u00e9\" rest";
    const char *cursor = text;
    // Starts at a value no string can have, so a length that was never stored would show.
    int length = -1;
    char *bytes = json_read_quoted(&cursor, &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(length, 5);
    EXPECT_STREQ(bytes, "x\"y\xC3\xA9");
    // The space is still there: skipping it is the job of whoever reads the next token.
    EXPECT_STREQ(cursor, " rest");
    free(bytes);
    // Without an opening quotation mark the call must fail and must not search ahead for one.
    cursor = "no quote";
    EXPECT_EQ(json_read_quoted(&cursor, &length), nullptr);
}

// Exactly four digits are read: in "d83dX" the fifth character is not looked at, while "123" fails
// at its terminator. Signs, spaces and an 0x prefix, which the strtol family would accept, are
// refused.
TEST(JsonReader, Hex4)
{
    struct Case {
        const char *digits;
        int result;
        unsigned int code;
    } cases[] = {
        {"0000", 1, 0},      {"00e9", 1, 0xE9},   {"00E9", 1, 0xE9},  {"FfFf", 1, 0xFFFF},
        {"d83dX", 1, 0xD83D}, {"12", 0, 0},       {"123", 0, 0},      {"", 0, 0},
        {"12g4", 0, 0},      {"-123", 0, 0},      {" 123", 0, 0},     {"0x12", 0, 0},
    };
    for (const Case &c : cases) {
        // Larger than four hexadecimal digits can express, so it cannot be confused with a stored
        // result.
        unsigned int code = 0xAAAAAAAAu;
        EXPECT_EQ(json_read_hex4(c.digits, &code), c.result) << c.digits;
        EXPECT_EQ(code, c.result ? c.code : 0xAAAAAAAAu) << c.digits;  // nothing stored on failure
    }
}

// Repeats open and close depth times around inner: nested(2, "[", "]", "1") gives "[[1]]". An
// empty close leaves the containers unclosed.
std::string nested(int depth, const std::string &open, const std::string &close, const std::string &inner)
{
    std::string text;
    for (int i = 0; i < depth; i++)
        text += open;
    text += inner;
    for (int i = 0; i < depth; i++)
        text += close;
    return text;
}

// The root is at nesting 0, so 2048 arrays put the 1 at nesting 2048, which is still allowed; one
// more array is too many. Empty containers get one level extra because they return before the
// limit is checked: 2049 empty brackets pass, 2050 do not. The mixed units hold two containers
// each, so 1024 of them make 2048 levels.
TEST(JsonReader, NestingLimit)
{
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {nested(2048, "[", "]", "1"), true},
        {nested(2049, "[", "]", "1"), false},
        {nested(2049, "[", "]", ""), true},
        {nested(2050, "[", "]", ""), false},
        {nested(2048, "{\"k\":", "}", "1"), true},
        {nested(2049, "{\"k\":", "}", "1"), false},
        {nested(2048, "{\"k\":", "}", "{}"), true},
        {nested(2049, "{\"k\":", "}", "{}"), false},
        {nested(1024, "[{\"k\":", "}]", "0"), true},
        {nested(1024, "[{\"k\":", "}]", "[0]"), false},
        {nested(1024, "{\"k\":[", "]}", "[]"), true},
        {nested(100000, "[", "]", ""), false},
        {nested(100000, "[", "", ""), false},
    };
    for (const Case &c : cases) {
        json_value *root = json_parse_text(c.text.c_str());
        // Prints the size alone, as the texts run to hundreds of thousands of characters.
        EXPECT_EQ(root != nullptr, c.accepted) << c.text.size();
        // Whatever the reader accepts, the writer gives back unchanged.
        if (root) {
            // The texts are built without spaces, so the writer's compact form must match them
            // byte for byte.
            EXPECT_EQ(text_of(root), c.text);
        }
        json_free_value(root);
    }
}

// Thread body for the small-stack test. Reading, writing and freeing all happen on this thread,
// since the depth of the tree matters for each of them. It returns arg when the text came back
// unchanged and null otherwise.
void *parse_deepest(void *arg)
{
    const std::string *text = static_cast<const std::string *>(arg);
    json_value *root = json_parse_text(text->c_str());
    char *out = json_to_text(root);
    bool same = out && *text == out;
    free(out);
    json_free_value(root);
    return same ? arg : nullptr;
}

TEST(JsonReader, DeepestTextFitsInASmallStack)
{
    // The deepest accepted text, read, written and freed on a thread whose
    // stack allows well under 1 KiB per nesting level (2 MiB under sanitizers
    // and without optimisation, whose frames are several times larger).
    const size_t stack = kLargeFrames ? (2u << 20) : (512u << 10);
    // The innermost "[]" is the extra empty container the limit lets through. The thread uses this
    // string by pointer, so it has to live until the join.
    std::string text = nested(1024, "[{\"k\":", "}]", "[]");  // 2049 containers
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, parse_deepest, &text), 0);
    void *result = nullptr;
    // Must come before result is read, as the join is what fills it in.
    ASSERT_EQ(pthread_join(thread, &result), 0);
    pthread_attr_destroy(&attr);
    // The thread hands back the pointer it was given only on success, so comparing addresses gives
    // the verdict.
    EXPECT_EQ(result, &text);
}

// Capacity grows to 16 first and then doubles, so 17 members would leave room for 32 without
// trimming, and 33 would leave room for 64. With 16 members the array is exactly full and there is
// nothing to trim.
TEST(JsonReader, ContainersAreTrimmedToTheirCount)
{
    struct Case {
        int members;
        uint32_t capacity;
    } cases[] = {{0, 0}, {1, 1}, {16, 16}, {17, 17}, {20, 20}, {33, 33}};
    for (const Case &c : cases) {
        std::string object_text = "{";
        std::string array_text = "[";
        for (int i = 0; i < c.members; i++) {
            // The keys are the numbers themselves, which keeps them distinct; a repeated key would
            // fail the whole text.
            object_text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
            array_text += (i ? "," : "") + std::to_string(i);
        }
        object_text += "}";
        array_text += "]";
        json_value *object_root = json_parse_text(object_text.c_str());
        json_value *array_root = json_parse_text(array_text.c_str());
        ASSERT_NE(object_root, nullptr);
        ASSERT_NE(array_root, nullptr);
        EXPECT_EQ(json_object(object_root)->count, static_cast<uint32_t>(c.members));
        EXPECT_EQ(json_object(object_root)->capacity, c.capacity);
        EXPECT_EQ(json_as_array(array_root)->count, static_cast<uint32_t>(c.members));
        EXPECT_EQ(json_as_array(array_root)->capacity, c.capacity);
        // An empty container holds no storage at all, so its pointers are null and not merely
        // unused.
        if (c.members == 0) {
            EXPECT_EQ(json_object(object_root)->keys, nullptr);
            EXPECT_EQ(json_as_array(array_root)->items, nullptr);
        }
        EXPECT_EQ(text_of(object_root), object_text);
        EXPECT_EQ(text_of(array_root), array_text);
        // A trimmed container still grows by the usual rule.
        ASSERT_EQ(json_array_append_value(json_as_array(array_root), json_new_number(1)), 0);
        // Doubling, with 16 as the least: a capacity of 1 goes to 16, 16 to 32 and 17 to 34.
        EXPECT_EQ(json_as_array(array_root)->capacity, c.capacity * 2 < 16 ? 16 : c.capacity * 2);
        json_free_value(object_root);
        json_free_value(array_root);
    }
}

// A parent is the json_value around a container, not the json_array or object inside it. The test
// follows the links through an object, an array and an object within that array.
TEST(JsonReader, ParentsPointAtTheWrappingValue)
{
    json_value *root = json_parse_text("{\"a\":[1,{\"b\":null}]}");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    json_value *a = json_object_get(json_object(root), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parent, root);
    json_array *items = json_as_array(a);
    // Stops the test before items[0] and items[1] are used on a shorter array.
    ASSERT_EQ(items->count, 2u);
    EXPECT_EQ(items->items[0]->parent, a);
    // The member's parent is the array's second item, the value that wraps the inner object.
    EXPECT_EQ(json_object_get(json_object(items->items[1]), "b")->parent, items->items[1]);
    json_free_value(root);
}

// Covers hits at several depths, misses in the middle and at the end, and members that are no
// objects. The key "a.b" is not found by the path "a.b", because every dot separates segments; a
// leading, trailing or doubled dot stands for the empty key.
TEST(JsonReader, FindPath)
{
    struct Case {
        const char *text;
        const char *path;
        std::string found;  // the found value's text, or "<null>"
    } cases[] = {
        {"{\"arguments\":{\"id\":3}}", "arguments.id", "3"},
        {"{\"arguments\":[1]}", "arguments.id", "<null>"},
        {"{\"arguments\":5}", "arguments.id", "<null>"},
        {"{}", "arguments.id", "<null>"},
        {"{\"a.b\":1}", "a.b", "<null>"},
        {"{\"a\":{\"\":{\"b\":2}}}", "a..b", "2"},
        {"{\"a\":{\"b\":{\"c\":\"x\"}}}", "a.b.c", "\"x\""},
        {"{\"a\":{\"b\":{\"c\":\"x\"}}}", "a.b", "{\"c\":\"x\"}"},
        {"{\"a\":{\"b\":{\"c\":\"x\"}}}", "a.x.c", "<null>"},
        {"{\"a\":1}", "a", "1"},
        {"{\"a\":{\"\":7}}", "a.", "7"},
        {"{\"\":{\"a\":8}}", ".a", "8"},
        {"{\"execute\":\"x\"}", "", "<null>"},
    };
    for (const Case &c : cases) {
        json_value *root = json_parse_text(c.text);
        ASSERT_NE(root, nullptr) << c.text;
        // On a miss the null goes straight to text_of, whose text for it the table expects as
        // "<null>".
        EXPECT_EQ(text_of(json_object_find_path(json_object(root), c.path)), c.found)
            << c.text << " " << c.path;
        json_free_value(root);
    }
    // The two calls take different ways: the dotted path sends the null object through the loop,
    // the plain one goes straight to the check after it.
    EXPECT_EQ(json_object_find_path(nullptr, "a.b"), nullptr);
    EXPECT_EQ(json_object_find_path(nullptr, "a"), nullptr);
}

// Reads a request with lookups chained and no null checks between them: a missing member or one of
// another kind gives 0 as a number and null as a string. A caller therefore cannot tell a missing
// number from a real 0 by json_as_number alone.
TEST(JsonReader, RequestAsTheHandlerReadsIt)
{
    json_value *root = json_parse_text(
        "{\"execute\":\"add_hostfwd\",\"arguments\":{\"proto\":\"tcp\",\"host_port\":8080,"
        "\"guest_port\":80}}");
    ASSERT_NE(root, nullptr);
    json_object_t *request = json_object(root);
    EXPECT_STREQ(json_as_string(json_object_get(request, "execute")), "add_hostfwd");
    EXPECT_STREQ(json_as_string(json_object_find_path(request, "arguments.proto")), "tcp");
    EXPECT_EQ(json_as_number(json_object_find_path(request, "arguments.host_port")), 8080);
    // proto is present but a string, so asking for a number gives 0; the text is not converted.
    EXPECT_EQ(json_as_number(json_object_find_path(request, "arguments.proto")), 0);
    EXPECT_EQ(json_as_string(json_object_find_path(request, "arguments.guest_port")), nullptr);
    EXPECT_EQ(json_as_string(json_object_find_path(request, "arguments.missing")), nullptr);
    json_free_value(root);
}

}  // namespace

// The completeness check against the JSON reader: tables of partial,
// complete and invalid texts, every prefix of real requests, and agreement
// with the reader wherever the check says the text is final.
#include "api/request_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace {

// One case of the table: the text is checked in a single call, so a row tells what the check says
// of those bytes as they stand, not of bytes arriving one after another.
struct Row {
    const char *what;
    // A std::string rather than a char pointer, because some rows hold a raw NUL and the length
    // has to count the bytes after it. Such rows are built from std::string(1, '\0') or by
    // appending '\0', since converting a plain literal would stop at the NUL.
    std::string text;
    request_text_state state;
};

// Turns a state into a word so that EXPECT_STREQ compares and prints "partial" instead of an enum
// number. A value that is neither complete nor partial reads as "invalid".
const char *name(request_text_state s)
{
    return s == REQUEST_TEXT_COMPLETE ? "complete" : s == REQUEST_TEXT_PARTIAL ? "partial" : "invalid";
}

// Passes the size along with the bytes, so a NUL inside the text reaches the check instead of
// cutting the text short.
request_text_state check(const std::string &text) { return request_text_check(text.data(), text.size()); }

TEST(RequestText, Table)
{
    const std::string LIST = R"({"execute":"list_hostfwd"})";
    // The same characters can give different states at the root and inside a container. "1ex" is
    // complete because the root value 1 ends before text that is ignored, while "[12x" is invalid
    // because only a comma or a bracket may follow there. "12" is partial since another digit
    // could make it 123, and "12 " is complete since the space ends the number.
    const std::vector<Row> rows = {
        // Nothing yet, or whitespace only: more may come.
        {"empty", "", REQUEST_TEXT_PARTIAL},
        {"whitespace of every kind", " \t\n\v\f\r", REQUEST_TEXT_PARTIAL},
        {"whole request", LIST, REQUEST_TEXT_COMPLETE},
        {"whole request with text after it", LIST + "garbage]]", REQUEST_TEXT_COMPLETE},
        {"whole request after space", "  \n" + LIST, REQUEST_TEXT_COMPLETE},
        {"byte-order mark, first byte", "\xEF", REQUEST_TEXT_PARTIAL},
        {"byte-order mark, two bytes", "\xEF\xBB", REQUEST_TEXT_PARTIAL},
        {"byte-order mark and request", "\xEF\xBB\xBF" + LIST, REQUEST_TEXT_COMPLETE},
        {"broken byte-order mark", "\xEF\xBB{}", REQUEST_TEXT_INVALID},
        {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", REQUEST_TEXT_INVALID},
        {"half an object", R"({"execute":)", REQUEST_TEXT_PARTIAL},
        {"object after a comma", R"({"a":1,)", REQUEST_TEXT_PARTIAL},
        {"array after a comma", "[1,", REQUEST_TEXT_PARTIAL},
        {"empty object", "{}", REQUEST_TEXT_COMPLETE},
        {"empty array", "[ ]", REQUEST_TEXT_COMPLETE},
        {"nested", R"({"a":[1,{"b":[]},"c",true,null,-0.5e+3]})", REQUEST_TEXT_COMPLETE},
        // Text that can never become valid.
        {"not json", "hello", REQUEST_TEXT_INVALID},
        {"closing bracket first", "}", REQUEST_TEXT_INVALID},
        {"comma after {", "{,", REQUEST_TEXT_INVALID},
        {"key not a string", "{execute", REQUEST_TEXT_INVALID},
        {"no colon", R"({"a" 1)", REQUEST_TEXT_INVALID},
        {"trailing comma in an object", R"({"a":1,})", REQUEST_TEXT_INVALID},
        {"trailing comma in an array", "[1,]", REQUEST_TEXT_INVALID},
        {"wrong closing bracket", "[1}", REQUEST_TEXT_INVALID},
        {"two values without a comma", "[1 2", REQUEST_TEXT_INVALID},
        {"single quotes", "{'a':1}", REQUEST_TEXT_INVALID},
        // Strings.
        {"open string", R"({"execute":"list_hos)", REQUEST_TEXT_PARTIAL},
        {"open escape", R"({"a":"\)", REQUEST_TEXT_PARTIAL},
        {"every short escape", R"(["\"\\\/\b\f\n\r\t"])", REQUEST_TEXT_COMPLETE},
        {"unknown escape", R"({"a":"\x)", REQUEST_TEXT_INVALID},
        {"open \\u escape", R"({"a":"\u00)", REQUEST_TEXT_PARTIAL},
        {"\\u with a non-hexadecimal digit", R"({"a":"\u00g0"})", REQUEST_TEXT_INVALID},
        {"\\u closed early", R"({"a":"\u00"})", REQUEST_TEXT_INVALID},
        {"raw control character", "{\"a\":\"x\x01", REQUEST_TEXT_INVALID},
        {"raw tab", "{\"a\":\"x\t", REQUEST_TEXT_INVALID},
        {"bytes above 0x7f", "[\"\xC3\xA9\x7F\"]", REQUEST_TEXT_COMPLETE},
        {"surrogate pair", R"(["\ud83d\ude00"])", REQUEST_TEXT_COMPLETE},
        {"high surrogate waits for its low half", R"(["\ud83d)", REQUEST_TEXT_PARTIAL},
        {"high surrogate, then a backslash", R"(["\ud83d\)", REQUEST_TEXT_PARTIAL},
        {"high surrogate alone", R"(["\ud83d"])", REQUEST_TEXT_INVALID},
        {"high surrogate, then another escape", R"(["\ud83d\n"])", REQUEST_TEXT_INVALID},
        {"high surrogate, then a high one", R"(["\ud83d\ud83d"])", REQUEST_TEXT_INVALID},
        {"low surrogate alone", R"(["\ude00"])", REQUEST_TEXT_INVALID},
        {"NUL escaped in a value", R"({"execute":"list_hostfwd\u0000"})", REQUEST_TEXT_COMPLETE},
        {"NUL escaped in a key", R"({"a\u0000)", REQUEST_TEXT_INVALID},
        // Numbers as strtod and the reader take them.
        {"minus", "[-", REQUEST_TEXT_PARTIAL},
        {"minus, then a letter", "[-i", REQUEST_TEXT_INVALID},
        {"minus, then a point (strtod takes -.5)", "[-.", REQUEST_TEXT_PARTIAL},
        {"minus, point, digit", "[-.05]", REQUEST_TEXT_COMPLETE},
        {"minus, point, letter", "[-.e", REQUEST_TEXT_INVALID},
        {"zero, then a digit", "[01", REQUEST_TEXT_INVALID},
        {"zero, then an exponent", "[0e1", REQUEST_TEXT_INVALID},
        {"zero, then hexadecimal", "[0x1", REQUEST_TEXT_INVALID},
        {"minus zero, then a digit", "[-01", REQUEST_TEXT_INVALID},
        {"zero point", "[0.", REQUEST_TEXT_PARTIAL},
        {"number and point", "[1.]", REQUEST_TEXT_COMPLETE},
        {"point and exponent", "[1.e5]", REQUEST_TEXT_COMPLETE},
        {"open exponent", "[1e", REQUEST_TEXT_PARTIAL},
        {"open exponent sign", "[1e-", REQUEST_TEXT_PARTIAL},
        {"exponent without digits", "[1e]", REQUEST_TEXT_INVALID},
        {"exponent sign without digits", "[1e+]", REQUEST_TEXT_INVALID},
        {"second point", "[1.5.", REQUEST_TEXT_INVALID},
        {"letter after a number", "[12x", REQUEST_TEXT_INVALID},
        {"number in an object", R"({"id":12.5})", REQUEST_TEXT_COMPLETE},
        {"root number may grow", "12", REQUEST_TEXT_PARTIAL},
        {"root number ends at a space", "12 ", REQUEST_TEXT_COMPLETE},
        {"root number ends at any byte", "1ex", REQUEST_TEXT_COMPLETE},
        // Literals.
        {"open literal", "[tr", REQUEST_TEXT_PARTIAL},
        {"literal", "[false]", REQUEST_TEXT_COMPLETE},
        {"misspelt literal", "[tru3", REQUEST_TEXT_INVALID},
        {"literal in capitals", "[True", REQUEST_TEXT_INVALID},
        {"letter after a literal", "[nullx", REQUEST_TEXT_INVALID},
        {"root literal", "null", REQUEST_TEXT_COMPLETE},
        {"root string", R"("list_hostfwd")", REQUEST_TEXT_COMPLETE},
        // A NUL ends the text for good.
        {"NUL after a whole request", LIST + std::string(1, '\0') + "{", REQUEST_TEXT_COMPLETE},
        {"NUL inside a request", std::string(R"({"execute")") + '\0' + R"(:"list_hostfwd"})",
         REQUEST_TEXT_INVALID},
        {"NUL first", std::string(1, '\0'), REQUEST_TEXT_INVALID},
        {"NUL after a root number", std::string("12") + '\0', REQUEST_TEXT_COMPLETE},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all failing rows, each by
    // its description.
    for (const Row &row : rows)
        EXPECT_STREQ(name(check(row.text)), name(row.state)) << row.what;
}

// Nesting as deep as the reader reads it is partial while open and
// complete once closed; one more level can never be valid.
TEST(RequestText, NestingLimit)
{
    // The limit counts levels below the root, hence the + 1: with a limit of 3, four opening
    // brackets would be accepted and a fifth refused.
    const std::string deepest(JSON_NESTING_LIMIT + 1, '[');
    EXPECT_STREQ(name(check(deepest)), "partial");
    EXPECT_STREQ(name(check(deepest + std::string(JSON_NESTING_LIMIT + 1, ']'))), "complete");
    // The joined string is a temporary that lives until the end of this statement, so its c_str()
    // pointer must not be kept for later lines.
    json_value *v = json_parse_text((deepest + std::string(JSON_NESTING_LIMIT + 1, ']')).c_str());
    EXPECT_NE(v, nullptr);
    json_free_value(v);
    // A plain number counts as a level too, so the deepest array can only stay empty: even "1"
    // inside it goes past the limit.
    EXPECT_STREQ(name(check(deepest + "1")), "invalid");
    EXPECT_STREQ(name(check(deepest + "[")), "invalid");
}

// Every proper prefix of a real request waits for more; the whole text is
// complete and parses.
TEST(RequestText, EveryPrefixOfARequestWaits)
{
    const std::vector<std::string> requests = {
        R"({"execute":"list_hostfwd"})",
        R"( { "execute" : "add_hostfwd" , "arguments" : { "proto" : "tcp" , "host_addr" : "127.0.0.1" ,)"
        R"( "host_port" : 8080.5 , "guest_port" : 80e0 } } )",
        R"({"execute":"remove_hostfwd","arguments":{"id":-1.25E-2,"x":[true,false,null,"\u00e9\ud83d\ude00\"\\"]}})",
        "\xEF\xBB\xBF{\"execute\":\"list_hostfwd\"}",
    };
    for (const std::string &request : requests) {
        // One past the last closing brace, which leaves out the trailing space of the second
        // request. For "{} " this gives 2, so lengths 0 and 1 are tried as partial. A brace in
        // text after the root object would put the end too far.
        size_t end = request.find_last_of("}") + 1;
        // Starts at 0, the empty text. The full request stays in memory behind the first n bytes,
        // so a check that read past its length would meet the real continuation and could answer
        // differently.
        for (size_t n = 0; n < end; n++)
            ASSERT_STREQ(name(request_text_check(request.data(), n)), "partial") << request.substr(0, n);
        EXPECT_STREQ(name(check(request)), "complete") << request;
        // The complete verdict covers only form, so the reader has to confirm that the text really
        // parses.
        json_value *v = json_parse_text(request.c_str());
        EXPECT_NE(v, nullptr) << request;
        json_free_value(v);
    }
}

// Where the check calls the text invalid, the reader refuses the text and
// every one of a set of continuations that would close what is open.
TEST(RequestText, InvalidMeansTheReaderRefusesEveryContinuation)
{
    const std::vector<std::string> texts = {
        "hello", "{,", "[1,]", "[1}", "[01", "[0e1", "[-i", "[1e]", "[tru3", "{\"a\":\"\\x",
        "[\"\\ude00\"]", "[\"\\ud83d\"]", "{\"a\\u0000\":1}", "\xEF\xBB{}", "[\"\x01\"]",
    };
    // The tails close an open string, array or object, some after supplying a value first. "[01"
    // with "]" gives "[01]", which would parse if leading zeros were allowed, and the open string
    // ending in \x is closed by a quote and a brace. The empty tail tries the text alone.
    const std::vector<std::string> tails = {"", "]", "}", "\"]", "\"}", "0]", "0}", ":0}", "\"]}", "1]}"};
    for (const std::string &text : texts) {
        // ASSERT, because the tails below prove something only for a text that the check calls
        // invalid.
        ASSERT_STREQ(name(check(text)), "invalid") << text;
        for (const std::string &tail : tails) {
            json_value *v = json_parse_text((text + tail).c_str());
            EXPECT_EQ(v, nullptr) << text + tail;
            // Matters when the expectation above fails: the reader then returned a tree, which is
            // released before the next tail is tried.
            json_free_value(v);
        }
    }
}

}  // namespace

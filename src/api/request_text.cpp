// The completeness check of a control request: one pass over the bytes with
// an explicit stack of the open arrays and objects, mirroring the JSON
// reader's grammar (json/reader.cpp) token by token, so that a prefix the
// reader could still accept is partial and a byte the reader would refuse in
// any continuation makes the text invalid at once. Where the two could
// differ (duplicate keys, numbers beyond the double range), the check errs
// towards partial: the client's half-close, the size limit or the
// connection's time bound then ends the wait, and the reader decides.
#include "api/request_text.hpp"

#include <stdint.h>

#include "json/reader.hpp"

namespace {

// What the next byte outside a token may be.
enum expect {
    EXPECT_VALUE,           // a value (after ':' or ',' in an array, or the root)
    EXPECT_VALUE_OR_CLOSE,  // after '['
    EXPECT_KEY_OR_CLOSE,    // after '{'
    EXPECT_KEY,             // after ',' in an object
    EXPECT_COLON,           // after a key
    EXPECT_AFTER_VALUE,     // ',' or the closing bracket of the container
};

// The token being read, if any.
enum token {
    TOKEN_NONE,
    TOKEN_STRING,
    TOKEN_NUMBER,
    TOKEN_LITERAL,
};

// Where a number stands; the reader takes what strtod takes, then refuses
// a leading zero followed by anything but '.'.
enum number_state {
    NUMBER_MINUS,       // "-": a digit or '.' must follow
    NUMBER_MINUS_POINT, // "-." (strtod takes "-.5"): a digit must follow
    NUMBER_ZERO,        // "0" or "-0": only '.' may continue it
    NUMBER_INT,         // digits after a non-zero first digit
    NUMBER_POINT,       // "1." (complete for strtod)
    NUMBER_FRACTION,    // "1.5"
    NUMBER_EXP,         // "1e": a sign or a digit must follow
    NUMBER_EXP_SIGN,    // "1e-": a digit must follow
    NUMBER_EXP_DIGITS,  // "1e5"
};

// Where a string stands after its opening quotation mark.
enum string_state {
    STRING_PLAIN,
    STRING_ESCAPE,       // after a backslash
    STRING_HEX,          // inside the four digits of \uXXXX
    STRING_LOW_ESCAPE,   // after a high surrogate: a backslash must follow
    STRING_LOW_U,        // then 'u'
};

constexpr char ARRAY = '[';
constexpr char OBJECT = '{';

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The whole scan. Fields are the scanner's state between bytes.
struct scanner {
    char stack[JSON_NESTING_LIMIT + 1];  // kinds of the open containers
    int depth = 0;                       // how many are open
    expect next = EXPECT_VALUE;
    token tok = TOKEN_NONE;
    number_state number = NUMBER_INT;
    string_state string = STRING_PLAIN;
    bool key = false;                    // the string is an object key
    bool low_surrogate = false;          // the \u digits must make a low surrogate
    unsigned code = 0;                   // the \u digits read so far
    int hex_digits = 0;
    const char *literal = nullptr;       // "true", "false" or "null"
    int matched = 0;                     // bytes of literal matched

    // Each returns PARTIAL to go on with the next byte, COMPLETE when the
    // root value has ended, INVALID when the byte can never fit.
    request_text_state value_start(unsigned char c);
    request_text_state value_end();
    request_text_state close_container();
    request_text_state at_end() const;
    request_text_state structural(unsigned char c);
    request_text_state in_string(unsigned char c);
    request_text_state in_number(unsigned char c, bool *ended);
    request_text_state in_literal(unsigned char c);
    request_text_state step(unsigned char c);
};

request_text_state scanner::value_end()
{
    if (depth == 0)
        return REQUEST_TEXT_COMPLETE;
    next = EXPECT_AFTER_VALUE;
    return REQUEST_TEXT_PARTIAL;
}

request_text_state scanner::value_start(unsigned char c)
{
    // The reader refuses to read an item of a container nested this deep.
    if (depth > JSON_NESTING_LIMIT)
        return REQUEST_TEXT_INVALID;
    switch (c) {
    case '"':
        tok = TOKEN_STRING;
        string = STRING_PLAIN;
        key = false;
        return REQUEST_TEXT_PARTIAL;
    case '-':
        tok = TOKEN_NUMBER;
        number = NUMBER_MINUS;
        return REQUEST_TEXT_PARTIAL;
    case '0':
        tok = TOKEN_NUMBER;
        number = NUMBER_ZERO;
        return REQUEST_TEXT_PARTIAL;
    case 't':
    case 'f':
    case 'n':
        tok = TOKEN_LITERAL;
        literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        matched = 1;
        return REQUEST_TEXT_PARTIAL;
    case ARRAY:
    case OBJECT:
        stack[depth++] = static_cast<char>(c);
        next = c == ARRAY ? EXPECT_VALUE_OR_CLOSE : EXPECT_KEY_OR_CLOSE;
        return REQUEST_TEXT_PARTIAL;
    default:
        if (!is_digit(c))
            return REQUEST_TEXT_INVALID;
        tok = TOKEN_NUMBER;
        number = NUMBER_INT;
        return REQUEST_TEXT_PARTIAL;
    }
}

request_text_state scanner::close_container()
{
    depth--;
    return value_end();
}

request_text_state scanner::structural(unsigned char c)
{
    if (json_is_space(static_cast<char>(c)))
        return REQUEST_TEXT_PARTIAL;
    switch (next) {
    case EXPECT_VALUE:
        return value_start(c);
    case EXPECT_VALUE_OR_CLOSE:
        return c == ']' ? close_container() : value_start(c);
    case EXPECT_KEY_OR_CLOSE:
        if (c == '}')
            return close_container();
        [[fallthrough]];
    case EXPECT_KEY:
        if (c != '"')
            return REQUEST_TEXT_INVALID;
        tok = TOKEN_STRING;
        string = STRING_PLAIN;
        key = true;
        return REQUEST_TEXT_PARTIAL;
    case EXPECT_COLON:
        if (c != ':')
            return REQUEST_TEXT_INVALID;
        next = EXPECT_VALUE;
        return REQUEST_TEXT_PARTIAL;
    case EXPECT_AFTER_VALUE:
        break;
    }
    const bool in_array = stack[depth - 1] == ARRAY;
    if (c == ',') {
        next = in_array ? EXPECT_VALUE : EXPECT_KEY;
        return REQUEST_TEXT_PARTIAL;
    }
    return c == (in_array ? ']' : '}') ? close_container() : REQUEST_TEXT_INVALID;
}

request_text_state scanner::in_string(unsigned char c)
{
    switch (string) {
    case STRING_PLAIN:
        if (c == '"') {
            tok = TOKEN_NONE;
            if (!key)
                return value_end();
            next = EXPECT_COLON;
            return REQUEST_TEXT_PARTIAL;
        }
        if (c == '\\')
            string = STRING_ESCAPE;
        // Control characters must be escaped.
        return c < 0x20 ? REQUEST_TEXT_INVALID : REQUEST_TEXT_PARTIAL;
    case STRING_ESCAPE:
        if (c == 'u') {
            string = STRING_HEX;
            code = 0;
            hex_digits = 0;
            return REQUEST_TEXT_PARTIAL;
        }
        string = STRING_PLAIN;
        switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return REQUEST_TEXT_PARTIAL;
        default:
            return REQUEST_TEXT_INVALID;
        }
    case STRING_HEX: {
        int digit = json_hex_digit(static_cast<char>(c));
        if (digit < 0)
            return REQUEST_TEXT_INVALID;
        code = code * 16 + static_cast<unsigned>(digit);
        if (++hex_digits < 4)
            return REQUEST_TEXT_PARTIAL;
        string = STRING_PLAIN;
        const bool low = code >= 0xDC00 && code <= 0xDFFF;
        if (low_surrogate) {
            low_surrogate = false;
            return low ? REQUEST_TEXT_PARTIAL : REQUEST_TEXT_INVALID;
        }
        if (low)
            return REQUEST_TEXT_INVALID;  // a low surrogate with no high one before it
        if (code >= 0xD800 && code <= 0xDBFF)
            string = STRING_LOW_ESCAPE;
        // A key may not hold a NUL.
        return key && code == 0 ? REQUEST_TEXT_INVALID : REQUEST_TEXT_PARTIAL;
    }
    case STRING_LOW_ESCAPE:
        string = STRING_LOW_U;
        return c == '\\' ? REQUEST_TEXT_PARTIAL : REQUEST_TEXT_INVALID;
    case STRING_LOW_U:
        string = STRING_HEX;
        code = 0;
        hex_digits = 0;
        low_surrogate = true;
        return c == 'u' ? REQUEST_TEXT_PARTIAL : REQUEST_TEXT_INVALID;
    }
    return REQUEST_TEXT_INVALID;
}

// The state a number takes with c, or false when c does not continue it.
bool number_continues(number_state state, unsigned char c, number_state *after)
{
    const bool digit = is_digit(c);
    const bool exp = c == 'e' || c == 'E';
    switch (state) {
    case NUMBER_MINUS:
        *after = c == '.' ? NUMBER_MINUS_POINT : c == '0' ? NUMBER_ZERO : NUMBER_INT;
        return digit || c == '.';
    case NUMBER_MINUS_POINT:
        *after = NUMBER_FRACTION;
        return digit;
    case NUMBER_ZERO:
        *after = NUMBER_POINT;
        return c == '.';
    case NUMBER_INT:
        *after = digit ? NUMBER_INT : exp ? NUMBER_EXP : NUMBER_POINT;
        return digit || exp || c == '.';
    case NUMBER_POINT:
    case NUMBER_FRACTION:
        *after = digit ? NUMBER_FRACTION : NUMBER_EXP;
        return digit || exp;
    case NUMBER_EXP:
        *after = digit ? NUMBER_EXP_DIGITS : NUMBER_EXP_SIGN;
        return digit || c == '+' || c == '-';
    case NUMBER_EXP_SIGN:
    case NUMBER_EXP_DIGITS:
        *after = NUMBER_EXP_DIGITS;
        return digit;
    }
    return false;
}

request_text_state scanner::in_number(unsigned char c, bool *ended)
{
    *ended = false;
    number_state after;
    if (number_continues(number, c, &after)) {
        number = after;
        return REQUEST_TEXT_PARTIAL;
    }
    // A root number ends at any other byte; the reader takes what strtod
    // takes and ignores the rest, so there is nothing to wait for.
    if (depth == 0)
        return REQUEST_TEXT_COMPLETE;
    // Inside a container the byte after the number must be a separator or
    // a closing bracket, which none of these can be followed by.
    const bool digit = is_digit(c);
    if (number == NUMBER_MINUS || number == NUMBER_MINUS_POINT || number == NUMBER_EXP || number == NUMBER_EXP_SIGN ||
        (number == NUMBER_ZERO && (digit || c == 'e' || c == 'E' || c == 'x' || c == 'X')))
        return REQUEST_TEXT_INVALID;
    *ended = true;
    tok = TOKEN_NONE;
    next = EXPECT_AFTER_VALUE;
    return REQUEST_TEXT_PARTIAL;
}

request_text_state scanner::in_literal(unsigned char c)
{
    if (c != static_cast<unsigned char>(literal[matched]))
        return REQUEST_TEXT_INVALID;
    if (literal[++matched] != '\0')
        return REQUEST_TEXT_PARTIAL;
    tok = TOKEN_NONE;
    return value_end();
}

request_text_state scanner::step(unsigned char c)
{
    switch (tok) {
    case TOKEN_STRING:
        return in_string(c);
    case TOKEN_LITERAL:
        return in_literal(c);
    case TOKEN_NUMBER: {
        bool ended = false;
        request_text_state state = in_number(c, &ended);
        if (!ended)
            return state;
        return structural(c);
    }
    case TOKEN_NONE:
        break;
    }
    return structural(c);
}

// What a NUL at this point means: the text ends there for good.
request_text_state scanner::at_end() const
{
    // A root number is read by strtod up to the NUL; "-" and "-." are none.
    if (tok == TOKEN_NUMBER && depth == 0 && number != NUMBER_MINUS && number != NUMBER_MINUS_POINT)
        return REQUEST_TEXT_COMPLETE;
    return REQUEST_TEXT_INVALID;
}

}  // namespace

request_text_state request_text_check(const char *text, size_t len)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    static const unsigned char BOM[] = {0xEF, 0xBB, 0xBF};
    size_t i = 0;
    // A byte-order mark is skipped only when whole; anything else starting
    // with its first byte starts no value.
    if (len > 0 && bytes[0] == BOM[0]) {
        for (i = 1; i < 3; i++) {
            if (i == len)
                return REQUEST_TEXT_PARTIAL;
            if (bytes[i] != BOM[i])
                return REQUEST_TEXT_INVALID;
        }
    }
    scanner s;
    for (; i < len; i++) {
        if (bytes[i] == 0)
            return s.at_end();
        request_text_state state = s.step(bytes[i]);
        if (state != REQUEST_TEXT_PARTIAL)
            return state;
    }
    return REQUEST_TEXT_PARTIAL;
}

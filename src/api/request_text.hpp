// Whether the bytes of a control request received so far can be answered:
// the connection layer reads a request in as many pieces as the client
// sends, and answers it once this says it is complete or can never become
// valid. Pure function over bytes; no state, no allocation.
#pragma once

#include <stddef.h>

enum request_text_state {
    REQUEST_TEXT_COMPLETE,  // one whole JSON value (text after it is ignored)
    REQUEST_TEXT_PARTIAL,   // a prefix that more bytes may still make valid
    REQUEST_TEXT_INVALID,   // no continuation can make it valid
};

// Checks the first len bytes of text as the JSON reader will read them: a
// leading UTF-8 byte-order mark skipped, the text ending at the first NUL
// byte (so text with a NUL in it is never partial), nesting bounded as the
// reader bounds it. Lexical and structural faults are found at once; a
// duplicate key or a number out of range only shows when the text is parsed.
request_text_state request_text_check(const char *text, size_t len);

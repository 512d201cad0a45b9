// Fuzz target for the completeness check of control requests, against the
// JSON reader it mirrors. For every input:
//  - text the reader accepts is complete (or, for a root number, may still
//    grow), never invalid: a request is never answered before its end
//    because the check is stricter than the reader;
//  - text called invalid stays refused by the reader whatever closes it: a
//    request is never answered early when more bytes could still make it
//    valid;
//  - a verdict other than partial does not change when a byte is added, as
//    the connection stops reading once it has one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "api/request_text.hpp"
#include "json/reader.hpp"

namespace {

// Texts that close what may be open: a string, a number, a key, a member.
const char *const TAILS[] = {"", "]", "}", "\"]", "\"}", "0]", "0}", ":0}", "\"]}", "1]}", "\":0}", "]}", "}]"};

// The reader's verdict on text (NUL-terminated); the root's kind through kind.
bool parses(const std::string &text, json_kind *kind)
{
    json_value *root = json_parse_text(text.c_str());
    if (root && kind)
        *kind = root->kind;
    json_free_value(root);
    return root != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return -1;
    const char *text = reinterpret_cast<const char *>(data);
    const request_text_state state = request_text_check(text, size);
    // The reader sees the text up to its first NUL.
    const std::string upto(text, strnlen(text, size));

    json_kind kind = JSON_NULL;
    if (parses(upto, &kind) && state != REQUEST_TEXT_COMPLETE &&
        !(state == REQUEST_TEXT_PARTIAL && kind == JSON_NUMBER))
        abort();
    if (state == REQUEST_TEXT_INVALID && upto.size() == size) {
        for (const char *tail : TAILS) {
            if (parses(upto + tail, nullptr))
                abort();
        }
    }
    if (size > 0) {
        const request_text_state shorter = request_text_check(text, size - 1);
        if (shorter != REQUEST_TEXT_PARTIAL && shorter != state)
            abort();
    }
    return 0;
}

// Fuzz target for the JSON reader. Every input either fails cleanly or gives
// a tree whose text reads back into a tree with byte-identical text; the
// sanitizers catch leaks and out-of-bounds access on the way.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "json/reader.hpp"

namespace {

// The writer's text of a tree the reader built; any failure is a finding.
char *text_or_abort(const json_value *root)
{
    int size = json_text_size(root);
    char *text = json_to_text(root);
    if (size < 0 || !text || strlen(text) != static_cast<size_t>(size))
        abort();
    // The buffer must hold the terminator as well.
    if (json_write_text(root, text, size) != -1 || json_write_text(root, text, size + 1) != 0)
        abort();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader takes NUL-terminated text, as the request handler passes it.
    char *input = static_cast<char *>(malloc(size + 1));
    if (!input)
        return 0;
    memcpy(input, data, size);
    input[size] = '\0';

    json_value *root = json_parse_text(input);
    if (root) {
        // Lookups the request handler makes must not misbehave on any tree.
        json_object_t *object = json_object(root);
        (void)json_as_string(json_object_get(object, "execute"));
        (void)json_as_number(json_object_find_path(object, "arguments.id"));
        (void)json_object_find_path(object, "a..b.");

        char *first = text_or_abort(root);
        json_value *again = json_parse_text(first);
        if (!again)
            abort();
        char *second = text_or_abort(again);
        if (strcmp(first, second) != 0)
            abort();
        free(second);
        free(first);
        json_free_value(again);
        json_free_value(root);
    }
    free(input);
    return 0;
}

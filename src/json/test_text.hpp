// Test support for the JSON unit tests: a tree shown as the writer's text.
#pragma once

#include <stdlib.h>

#include <string>

#include "json/value.hpp"

namespace json_test {

// The writer's compact text of value, or "<null>" when writing fails.
inline std::string text_of(const json_value *value)
{
    char *text = json_to_text(value);
    if (!text)
        return "<null>";
    std::string result(text);
    free(text);
    return result;
}

} // namespace json_test

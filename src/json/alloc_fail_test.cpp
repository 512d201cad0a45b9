// Allocation failures: every allocation made by a read, a build or a write is
// failed in turn, and the operation must fail cleanly with nothing left
// allocated. The C library's allocator is wrapped for this binary; under the
// sanitizers (which bring their own allocator) the wrapper is left out and
// the test is skipped.
#include "json/reader.hpp"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "json/test_alloc.hpp"

namespace {

using test_alloc::fail_each_allocation;

TEST(JsonAllocation, ReadFailuresFreeEverything)
{
    std::string big = "{";
    for (int i = 0; i < 40; i++)
        big += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(i) + ",\"s\\u00e9\"]";
    big += "}";
    const std::string texts[] = {
        "{\"execute\":\"add_hostfwd\",\"arguments\":{\"proto\":\"tcp\",\"host_port\":8080}}",
        "[1,[2,[3,{\"a\":null,\"b\":true}]],\"x\\ud83d\\ude00\"]",
        big,
    };
    for (const std::string &text : texts) {
        fail_each_allocation(text.c_str(), [&] {
            json_value *root = json_parse_text(text.c_str());
            bool ok = root != nullptr;
            json_free_value(root);
            return ok;
        });
    }
}

TEST(JsonAllocation, BuildAndWriteFailuresLeakNothing)
{
    fail_each_allocation("list reply", [] {
        // Built like the port-forward list: failed puts are ignored, as
        // there; a failed append or write fails the run.
        json_value *root = json_new_object();
        json_value *entries = json_new_array();
        bool ok = root && entries;
        for (int i = 0; ok && i < 20; i++) {
            json_value *entry = json_new_object();
            if (!entry) {
                ok = false;
                break;
            }
            bool stored = json_object_put_number(json_object(entry), "id", i) == 0;
            stored = json_object_put_string(json_object(entry), "proto", "tcp") == 0 && stored;
            stored = json_object_put_number(json_object(entry), "id", i + 1) == 0 && stored;
            if (json_array_append_value(json_as_array(entries), entry) != 0) {
                json_free_value(entry);
                ok = false;
            }
            ok = ok && stored;
        }
        if (ok && json_object_put(json_object(root), "entries", entries) == 0)
            entries = nullptr;
        else
            ok = false;
        char *text = ok ? json_to_text(root) : nullptr;
        ok = ok && text && strncmp(text, "{\"entries\":[{\"id\":1,\"proto\":\"tcp\"}", 34) == 0;
        free(text);
        json_free_value(entries);
        json_free_value(root);
        return ok;
    });
}

}  // namespace

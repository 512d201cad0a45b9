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

#if defined(__SANITIZE_ADDRESS__)
#define TW_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_OWN_ALLOCATOR 1
#endif
#endif

#ifndef TW_OWN_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
}

namespace {
// Single-threaded test state: while tracking, live counts allocations minus
// releases, and the allocation numbered fail_at (1-based) returns null.
bool tracking = false;
long live = 0;
long made = 0;
long fail_at = 0;

bool fail_this_one()
{
    if (!tracking)
        return false;
    made++;
    return made == fail_at;
}
}  // namespace

extern "C" void *malloc(size_t size)
{
    if (fail_this_one())
        return nullptr;
    void *p = __libc_malloc(size);
    if (p && tracking)
        live++;
    return p;
}

extern "C" void *calloc(size_t count, size_t size)
{
    if (fail_this_one())
        return nullptr;
    void *p = __libc_calloc(count, size);
    if (p && tracking)
        live++;
    return p;
}

extern "C" void *realloc(void *pointer, size_t size)
{
    if (fail_this_one())
        return nullptr;
    void *p = __libc_realloc(pointer, size);
    if (p && !pointer && tracking)
        live++;
    return p;
}

extern "C" void free(void *pointer)
{
    if (pointer && tracking)
        live--;
    __libc_free(pointer);
}
#endif

namespace {

// Runs step with the n-th allocation failing, for n = 1, 2, ... until a run
// makes no failing allocation. step returns true when it succeeded; a
// successful run must only happen once no allocation was failed.
template <typename Step>
void fail_each_allocation(const char *name, Step step)
{
#ifdef TW_OWN_ALLOCATOR
    (void)name;
    (void)step;
    GTEST_SKIP() << "the sanitizer's allocator cannot be wrapped";
#else
    // A tool that replaces the allocator (valgrind) bypasses some of the
    // wrappers; the counts then mean nothing.
    live = 0;
    made = 0;
    fail_at = 0;
    tracking = true;
    void *probe[3] = {malloc(8), calloc(1, 8), realloc(nullptr, 8)};
    long seen = made;
    for (void *p : probe)
        free(p);
    tracking = false;
    if (seen != 3 || live != 0)
        GTEST_SKIP() << "the allocator is replaced by a tool";
    for (long n = 1; n < 100000; n++) {
        live = 0;
        made = 0;
        fail_at = n;
        tracking = true;
        bool ok = step();
        tracking = false;
        ASSERT_EQ(live, 0) << name << ": leak with allocation " << n << " failing";
        if (made < n) {
            EXPECT_TRUE(ok) << name << ": failed with no allocation failing";
            return;
        }
        EXPECT_FALSE(ok) << name << ": allocation " << n << " failed but the result was success";
    }
    FAIL() << name << ": did not finish";
#endif
}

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

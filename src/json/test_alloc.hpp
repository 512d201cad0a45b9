// Test support: the C library's allocator wrapped so that a test can fail
// each allocation of an operation in turn and count what is left allocated.
// Defines malloc, calloc, realloc and free for the whole test binary, so
// exactly one file of a binary includes it. Under the sanitizers (which
// bring their own allocator) the wrapper is left out and the tests using it
// skip. Single-threaded.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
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

namespace test_alloc {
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
}  // namespace test_alloc

extern "C" void *malloc(size_t size)
{
    if (test_alloc::fail_this_one())
        return nullptr;
    void *p = __libc_malloc(size);
    if (p && test_alloc::tracking)
        test_alloc::live++;
    return p;
}

extern "C" void *calloc(size_t count, size_t size)
{
    if (test_alloc::fail_this_one())
        return nullptr;
    void *p = __libc_calloc(count, size);
    if (p && test_alloc::tracking)
        test_alloc::live++;
    return p;
}

extern "C" void *realloc(void *pointer, size_t size)
{
    if (test_alloc::fail_this_one())
        return nullptr;
    void *p = __libc_realloc(pointer, size);
    if (p && !pointer && test_alloc::tracking)
        test_alloc::live++;
    return p;
}

extern "C" void free(void *pointer)
{
    if (pointer && test_alloc::tracking)
        test_alloc::live--;
    __libc_free(pointer);
}
#endif

namespace test_alloc {

// Runs step with the n-th allocation failing, for n = 1, 2, ... until a run
// makes no failing allocation. step returns true when it succeeded; a
// successful run must only happen once no allocation was failed.
template <typename Step>
inline void fail_each_allocation(const char *name, Step step)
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

}  // namespace test_alloc

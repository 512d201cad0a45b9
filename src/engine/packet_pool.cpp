// The packet-buffer pool and the allocation functions it provides; see
// packet_pool.hpp.
//
// Theory of operation
//
// The pool is one address range reserved at enable (inaccessible, so it
// costs no memory and no commit charge), made accessible GROW_BLOCKS blocks
// at a time as blocks are first needed, up to MAX_BLOCKS; past that, or when
// the system refuses more, band allocations go to the heap like the others.
// A block is page-aligned and its size a whole number of pages, so a free
// block can be given back whole. Free blocks are kept on a stack of block
// numbers beside the blocks (a block's own memory holds nothing of the
// pool's, so a trimmed block needs no page to stay resident): the block
// freed last is used first, while it is still in the cache. The stack's
// bottom `trimmed` entries have been given back; a trim gives back those
// above and moves the mark to the top.
//
// Everything here runs inside malloc and free: no allocation, no message, no
// static constructor (the functions may be called before any has run; every
// variable is constant-initialised). The range's bounds are written once, at
// enable, before any block exists (the end last), so free can tell a block
// by its address without the lock.
#include "engine/packet_pool.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

// A build whose sanitizer intercepts malloc keeps its own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define TW_PACKET_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define TW_PACKET_POOL 0
#endif
#endif
#ifndef TW_PACKET_POOL
#define TW_PACKET_POOL 1
#endif

#if TW_PACKET_POOL

extern "C" {
// The C library's allocator under its own names.
void *__libc_malloc(size_t size);
void __libc_free(void *ptr);
void *__libc_realloc(void *ptr, size_t size);
}

namespace {

constexpr size_t PAGE = 4096;
// Room above the MTU for the buffer's own header and the link-layer
// headers libslirp reserves in front of a packet (about 130 bytes in 4.7).
constexpr size_t BAND_ABOVE_MTU = 1024;
// 65,536 blocks: a flow each for more flows than a descriptor limit of
// 65,536 lets libslirp open, and its queued packets.
constexpr size_t MAX_BLOCKS = 65536;
constexpr size_t GROW_BLOCKS = 64;

struct pool_state {
    char *base;             // the reserved range (nullptr: not enabled)
    char *end;
    size_t block;           // block size
    size_t band_lo;         // sizes [band_lo, band_hi] come from the pool
    size_t band_hi;
    size_t carved;          // blocks handed out at least once
    size_t accessible;      // blocks made accessible
    uint32_t *stack;        // free block numbers, MAX_BLOCKS entries
    size_t free_count;
    size_t trimmed;         // stack entries [0, trimmed) have been given back
    size_t in_use;
    int lock;
};

pool_state pool = {};

void lock()
{
    while (__atomic_exchange_n(&pool.lock, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&pool.lock, __ATOMIC_RELAXED) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

void unlock()
{
    __atomic_store_n(&pool.lock, 0, __ATOMIC_RELEASE);
}

// The end is written last at enable: until then nothing is a block.
bool owned(const void *p)
{
    const char *c = static_cast<const char *>(p);
    return c < __atomic_load_n(&pool.end, __ATOMIC_ACQUIRE) && c >= pool.base;
}

bool in_band(size_t size)
{
    return size - pool.band_lo <= pool.band_hi - pool.band_lo;
}

// A block, or nullptr when the pool has none to give.
void *take()
{
    void *p = nullptr;
    lock();
    if (pool.free_count > 0) {
        size_t n = pool.stack[--pool.free_count];
        if (pool.trimmed > pool.free_count)
            pool.trimmed = pool.free_count;
        p = pool.base + n * pool.block;
    } else if (pool.carved < MAX_BLOCKS) {
        if (pool.carved == pool.accessible) {
            size_t grow = GROW_BLOCKS < MAX_BLOCKS - pool.accessible ? GROW_BLOCKS : MAX_BLOCKS - pool.accessible;
            if (mprotect(pool.base + pool.accessible * pool.block, grow * pool.block, PROT_READ | PROT_WRITE) == 0)
                pool.accessible += grow;
        }
        if (pool.carved < pool.accessible)
            p = pool.base + pool.carved++ * pool.block;
    }
    if (p != nullptr)
        pool.in_use++;
    unlock();
    return p;
}

void give_back(void *p)
{
    size_t n = static_cast<size_t>(static_cast<char *>(p) - pool.base) / pool.block;
    lock();
    pool.stack[pool.free_count++] = static_cast<uint32_t>(n);
    pool.in_use--;
    unlock();
}

using usable_size_fn = size_t (*)(void *);

// The C library's malloc_usable_size, looked up once.
usable_size_fn libc_usable_size()
{
    static usable_size_fn fn = nullptr;
    if (fn == nullptr)
        fn = reinterpret_cast<usable_size_fn>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    return fn;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size) noexcept
{
    if (__atomic_load_n(&pool.base, __ATOMIC_ACQUIRE) != nullptr && in_band(size)) {
        void *p = take();
        if (p != nullptr)
            return p;
    }
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void free(void *ptr) noexcept
{
    if (owned(ptr)) {
        give_back(ptr);
        return;
    }
    __libc_free(ptr);
}

__attribute__((visibility("default"))) void *realloc(void *ptr, size_t size) noexcept
{
    if (!owned(ptr)) {
        if (ptr == nullptr)
            return malloc(size);
        return __libc_realloc(ptr, size);
    }
    if (size == 0) {
        give_back(ptr);
        return nullptr;
    }
    if (size <= pool.block)
        return ptr;
    void *q = __libc_malloc(size);
    if (q == nullptr)
        return nullptr;  // the block stays, as realloc leaves a buffer it cannot move
    memcpy(q, ptr, pool.block);
    give_back(ptr);
    return q;
}

__attribute__((visibility("default"))) void *reallocarray(void *ptr, size_t nmemb, size_t size) noexcept
{
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(ptr, bytes);
}

__attribute__((visibility("default"))) size_t malloc_usable_size(void *ptr) noexcept
{
    if (owned(ptr))
        return pool.block;
    usable_size_fn fn = libc_usable_size();
    return fn != nullptr ? fn(ptr) : 0;
}

}  // extern "C"

bool packet_pool_enable(uint32_t mtu)
{
    if (pool.base != nullptr)
        return true;
    if (mtu < PACKET_POOL_MIN_MTU)
        return false;
    // Before the first block: the look-up may allocate.
    libc_usable_size();
    size_t hi = mtu + BAND_ABOVE_MTU;
    size_t block = (hi + PAGE - 1) / PAGE * PAGE;
    size_t stack_bytes = (MAX_BLOCKS * sizeof(uint32_t) + PAGE - 1) / PAGE * PAGE;
    void *stack = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED)
        return false;
    void *range = mmap(nullptr, MAX_BLOCKS * block, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
        munmap(stack, stack_bytes);
        return false;
    }
    lock();
    pool.stack = static_cast<uint32_t *>(stack);
    pool.block = block;
    pool.band_lo = mtu;
    pool.band_hi = hi;
    // malloc looks at base, free at end, without the lock.
    __atomic_store_n(&pool.base, static_cast<char *>(range), __ATOMIC_RELEASE);
    __atomic_store_n(&pool.end, static_cast<char *>(range) + MAX_BLOCKS * block, __ATOMIC_RELEASE);
    unlock();
    return true;
}

size_t packet_pool_trim()
{
    if (pool.base == nullptr)
        return 0;
    lock();
    size_t given = 0;
    for (size_t i = pool.trimmed; i < pool.free_count; i++) {
        madvise(pool.base + pool.stack[i] * pool.block, pool.block, MADV_DONTNEED);
        given++;
    }
    pool.trimmed = pool.free_count;
    unlock();
    return given;
}

bool packet_pool_owns(const void *p)
{
    return owned(p);
}

packet_pool_stats packet_pool_stats_now()
{
    lock();
    packet_pool_stats s = {pool.block, pool.in_use, pool.free_count, pool.trimmed};
    unlock();
    return s;
}

#else  // !TW_PACKET_POOL

bool packet_pool_enable(uint32_t)
{
    return false;
}

size_t packet_pool_trim()
{
    return 0;
}

bool packet_pool_owns(const void *)
{
    return false;
}

packet_pool_stats packet_pool_stats_now()
{
    return {0, 0, 0, 0};
}

#endif

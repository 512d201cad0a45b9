// A home of their own for libslirp's packet buffers.
//
// libslirp takes every packet buffer at one size, its link MTU plus room for
// headers (16.5 KiB with the TAP offloads), from the C library's heap, and a
// UDP flow keeps the buffer of its last datagram for as long as the flow
// lives (four minutes after its last datagram). In the heap those buffers
// fall between libslirp's socket records, one record every 17 KiB: with
// thousands of flows open the pass libslirp makes over all its sockets in
// every iteration of the loop misses the cache at every record, and the cost
// of a frame grows with the flows open.
//
// Once enabled, allocations in the size band of those buffers come from a
// pool of fixed, page-aligned blocks in one reserved address range instead,
// reused last freed first; the socket records stay dense in the heap. The
// pool works by providing malloc, free, realloc, reallocarray and
// malloc_usable_size for the whole process (libslirp and GLib allocate
// through them); everything outside the band, and everything before the
// pool is enabled, goes straight to the C library's allocator. In a build
// whose sanitizer provides malloc itself the pool is left out and never
// enabled. Thread-safe (a spin lock around the pool's own lists).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Below this link MTU libslirp's buffers are small enough that its records
// stay close together in the heap, and the pool is not used.
constexpr uint32_t PACKET_POOL_MIN_MTU = 4096;

// Routes allocations of libslirp's packet-buffer size for link MTU mtu to the
// pool from now on. Returns true when the pool serves them (also when it was
// enabled before, for this or another MTU: the first band stays); false when
// mtu is below PACKET_POOL_MIN_MTU, in a sanitizer build, or when the address
// range could not be reserved; those allocations then stay in the heap.
bool packet_pool_enable(uint32_t mtu);

// Gives the pages of the free blocks back to the system (they read as zeros
// when used again). Returns how many blocks it gave back.
size_t packet_pool_trim();

// True when p is a block of the pool.
bool packet_pool_owns(const void *p);

// What the pool holds, for tests and inspection.
struct packet_pool_stats {
    size_t block_size;  // bytes a block takes (0 until enabled)
    size_t in_use;      // blocks handed out and not freed
    size_t free;        // blocks free, trimmed ones included
    size_t trimmed;     // of free, those whose pages have been given back
};
packet_pool_stats packet_pool_stats_now();

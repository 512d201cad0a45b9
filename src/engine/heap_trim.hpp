// Returning freed heap memory to the system after a burst of traffic.
//
// libslirp allocates its socket buffers and packets from the C library's
// heap and frees them when the connections close, but the heap keeps the
// freed pages: after a burst the engine would hold tens of MiB it no longer
// uses for the rest of its life. Once the loop has seen no descriptor event
// for HEAP_TRIM_IDLE_MS after some activity, the heap is trimmed, and the free
// blocks of the packet pool (packet_pool.hpp) given back, once; the
// next activity arms it again. A busy loop never trims, so throughput pays
// nothing; an idle one trims once per quiet spell. Single thread.
#pragma once

#include <stdint.h>

// How long the loop must be quiet before the heap is trimmed.
constexpr int64_t HEAP_TRIM_IDLE_MS = 500;

// The trim's state; starts with nothing to trim.
struct heap_trim {
    int64_t last_activity_ms = 0;  // monotonic ms of the last descriptor event
    bool pending = false;          // activity since the last trim
};

// Notes a descriptor event at now_ms.
void heap_trim_activity(heap_trim *t, int64_t now_ms);

// Lowers *timeout (milliseconds; UINT32_MAX means no limit) so that a
// pending trim is not slept through.
void heap_trim_lower_timeout(const heap_trim *t, int64_t now_ms, uint32_t *timeout);

// Trims the heap when a trim is pending and the loop has been quiet for
// HEAP_TRIM_IDLE_MS at now_ms. Returns true when it trimmed.
bool heap_trim_if_idle(heap_trim *t, int64_t now_ms);

// Returning freed heap memory to the system after a burst of traffic.
//
// libslirp allocates its socket buffers and packets from the C library's
// heap and frees them when the connections close, but the heap keeps the
// freed pages: after a burst the engine would hold tens of MiB it no longer
// uses for the rest of its life. Once the loop has seen no descriptor event
// for HEAP_TRIM_IDLE_MS after some activity, the heap is trimmed, once; the
// next activity arms it again. A busy loop never trims, so throughput pays
// nothing; an idle one trims once per quiet spell. Single thread.
//
// Memory is also freed where no descriptor event leads to it: libslirp
// expires its TCP connections from its timeouts (slirp_pollfds_poll after a
// wait that timed out) and its UDP flows while it fills the watch set, and
// the engine's own tables expire entries from their timers. Such work calls
// heap_trim_freed, which arms the trim as an event does, so that what it
// freed goes back after the same quiet spell. libslirp's part is the
// unregister_poll_fd callback (slirp_instance.cpp): every connection or flow
// it gives up closes its host socket there, and that is where its socket
// records, buffers and the packets they held are freed. A timer that fires is
// not taken as a sign by itself (libslirp's only one, the IPv6 router
// advertisement, frees nothing it held): an idle engine that frees nothing
// never wakes for the trim.
//
// Blocks of 16 KiB or more (libslirp's packet and socket buffers among them)
// have mappings of their own (engine_setup.cpp) and go back to the system
// when freed; the trim is for the smaller ones left in the heap.
#pragma once

#include <stdint.h>

// How long the loop must be quiet before the heap is trimmed.
constexpr int64_t HEAP_TRIM_IDLE_MS = 500;

// The trim's state; starts with nothing to trim.
struct heap_trim {
    int64_t last_activity_ms = 0;  // monotonic ms of the last descriptor event or heap_trim_freed
    bool pending = false;          // activity or memory freed since the last trim
};

// Notes a descriptor event at now_ms.
void heap_trim_activity(heap_trim *t, int64_t now_ms);

// Notes that work outside a descriptor event (a timer, an expiry run from
// the loop's timeout or fill) freed memory at now_ms (monotonic_now_ms): the
// heap is trimmed once the loop has then been quiet for HEAP_TRIM_IDLE_MS,
// with no further event needed. Like an event, it postpones a trim already
// pending. Cheap (two stores): call it once per entry freed, or once per
// batch. Call it only when something was freed, or an idle engine wakes for
// nothing.
void heap_trim_freed(heap_trim *t, int64_t now_ms);

// Lowers *timeout (milliseconds; UINT32_MAX means no limit) so that a
// pending trim is not slept through.
void heap_trim_lower_timeout(const heap_trim *t, int64_t now_ms, uint32_t *timeout);

// Trims the heap when a trim is pending and the loop has been quiet for
// HEAP_TRIM_IDLE_MS at now_ms. Returns true when it trimmed.
bool heap_trim_if_idle(heap_trim *t, int64_t now_ms);

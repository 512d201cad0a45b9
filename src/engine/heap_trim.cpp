// Heap trimming after bursts; see heap_trim.hpp.
#include "engine/heap_trim.hpp"

#include <malloc.h>

void heap_trim_activity(heap_trim *t, int64_t now_ms)
{
    t->last_activity_ms = now_ms;
    t->pending = true;
}

void heap_trim_freed(heap_trim *t, int64_t now_ms)
{
    // What was freed goes back as what an event freed does: after a quiet
    // spell from now.
    heap_trim_activity(t, now_ms);
}

void heap_trim_lower_timeout(const heap_trim *t, int64_t now_ms, uint32_t *timeout)
{
    if (!t->pending)
        return;
    int64_t remaining = t->last_activity_ms + HEAP_TRIM_IDLE_MS - now_ms;
    if (remaining < 0)
        remaining = 0;
    if (remaining < static_cast<int64_t>(*timeout))
        *timeout = static_cast<uint32_t>(remaining);
}

bool heap_trim_if_idle(heap_trim *t, int64_t now_ms)
{
    if (!t->pending || now_ms - t->last_activity_ms < HEAP_TRIM_IDLE_MS)
        return false;
    // Returns the free pages in the middle of the heap too, not only its top.
    malloc_trim(0);
    t->pending = false;
    return true;
}

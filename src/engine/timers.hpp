// The loop's side of libslirp's timers: how long the poll may sleep for
// them, and firing the ones that are due. The timers themselves are created,
// armed and freed by libslirp through the callbacks of slirp_instance.
#pragma once

#include <glib.h>
#include <stdint.h>

// Current CLOCK_MONOTONIC time in whole milliseconds (truncated).
int64_t monotonic_now_ms(void);

// Lowers *timeout (milliseconds; UINT32_MAX means no limit) to the time left
// until the earliest armed timer of the list (of slirp_timer*), 0 when one
// is already due.
void timers_lower_timeout(const GSList *timers, int64_t now_ms, uint32_t *timeout);

// Fires every armed timer of the list whose expiry is not after now_ms, in
// list order: each is disarmed before its handler runs, so a handler may
// re-arm it, and it is looked at again only in a later scan.
// REQUIRES: a handler does not free its own timer.
void timers_fire(GSList *timers, int64_t now_ms);

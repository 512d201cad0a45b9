// The seccomp filter that kills the process on any of 31 listed calls.
#pragma once

#include <glib.h>
#include <seccomp.h>
#include <stdint.h>

// Loads the filter and prints the blocked list. Returns 0, or a negative
// value on failure.
int enable_seccomp(void);

// Adds one kill rule for name and records the outcome in exactly one list.
void block_syscall(scmp_filter_ctx ctx, const char *name, uint32_t action, GString *blocked,
                   GString *undefined, GString *failed);

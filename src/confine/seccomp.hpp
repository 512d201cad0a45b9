// The seccomp filter that kills the process on any of 31 listed calls and on
// clone with a namespace flag, and fails clone3 with ENOSYS.
#pragma once

#include <glib.h>
#include <seccomp.h>
#include <stdint.h>

// Loads the filter and prints the blocked list. Returns 0, or a negative
// value on failure. all_threads: for every thread of the process
// (SECCOMP_FILTER_FLAG_TSYNC), not only the calling one and those it
// creates afterwards.
int enable_seccomp(bool all_threads = false);

// Adds one rule with action for name and records the outcome in exactly one list.
void block_syscall(scmp_filter_ctx ctx, const char *name, uint32_t action, GString *blocked,
                   GString *undefined, GString *failed);

// Adds the rules that apply action to clone with any namespace flag, and
// records " clone" in exactly one list, like block_syscall.
void block_namespace_clone(scmp_filter_ctx ctx, uint32_t action, GString *blocked, GString *undefined,
                           GString *failed);

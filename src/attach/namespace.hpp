// Entry into the target's namespaces.
#pragma once

#include <sys/types.h>

// Full mode (userns_only false): joins the user namespace (from userns_path,
// or from the PID when the path is null and pid is not 0; a refused join is
// silent) and then the network namespace (netns_path, or the PID's).
// User-namespace-only mode: joins only the user namespace from the PID;
// with pid 0 it does nothing. Returns 0, or -1 after its message.
int join_target_ns(pid_t pid, const char *netns_path, const char *userns_path, bool userns_only);

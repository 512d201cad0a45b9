// The sandbox the engine applies to itself before it starts serving.
#pragma once

#include <sys/types.h>

// The identity an engine started by root takes in the sandbox: the overflow
// user and group ("nobody", "nogroup"), which own nothing the engine needs.
constexpr uid_t SANDBOX_UID = 65534;
constexpr gid_t SANDBOX_GID = 65534;

// Builds the private mount namespace with a read-only root that shows only
// /etc and the directories below /run that /etc/resolv.conf's links go
// through (every mount below them read-only too), sets
// no-new-privileges, becomes SANDBOX_UID and SANDBOX_GID with no
// supplementary groups when drop_root is set (an engine started by root;
// kept as uid 0 where SANDBOX_UID is not mapped and uid 0 is not the parent
// namespace's root),
// keeps only CAP_NET_BIND_SERVICE and leaves the process not dumpable.
// Returns 0, or -1 after the failing step's message.
int create_sandbox(bool drop_root);

// Warns once on standard error when /etc/resolv.conf resolves to a file
// outside /etc and /run, which the sandbox does not show; silent otherwise.
void check_resolv_conf(void);

// Makes target a read-only bind mount of source, with every mount below it
// read-only too. Returns 0, or the negative result of the failing mount
// call after its message.
int bind_mount_ro(const char *source, const char *target);

// Makes the mount at target and every mount below it read-only, nosuid,
// nodev and noexec: with mount_setattr where the kernel has it, else with
// remount_tree_ro. Returns 0, or -1 with errno set; prints nothing.
int make_tree_ro(const char *target);

// The same through /proc/self/mountinfo: each mount at or below target is
// remounted on its own. Returns 0, or -1 with errno set; prints nothing.
int remount_tree_ro(const char *target);

// The seccomp filter: every system call is allowed except a fixed deny list
// of 31 calls and clone with a namespace flag, on which the kernel kills the
// process, and clone3, which fails with ENOSYS.
//
// clone3 passes its flags in a structure in memory, which a filter cannot
// read, so it cannot be checked for namespace flags; failing it with ENOSYS
// (rather than killing) makes the C library fall back to clone, whose flags
// are a register the filter does check. Threads and plain forks keep
// working that way.
//
// A process with several threads (an engine serving several queues of a
// multi-queue device) loads it for all of them at once (all_threads:
// SECCOMP_FILTER_FLAG_TSYNC); without it the filter would hold for the
// calling thread only. The threads exist by then: the sandbox's namespaces
// need a process of one thread, and so come before them.
//
// The engine loads it right after the sandbox (which needs mount, umount2,
// pivot_root, unshare and prctl, all on the list) and before the ready byte,
// once every descriptor of the start-up is open. The report is formatted
// into GLib strings before the filter is loaded; what runs after the load
// (printf to a stream, seccomp_release, g_string_free) needs only write,
// fstat and memory calls, none of which is on the list, so reporting can
// never trip the filter.
#include "confine/seccomp.hpp"

#include <errno.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The deny list, in the order the rules are added and reported.
constexpr const char *DENY_LIST[] = {
    "execve",           "lookup_dcookie",    "pidfd_getfd",     "ptrace",        "process_vm_readv",
    "process_vm_writev", "delete_module",    "finit_module",    "init_module",   "chroot",
    "fsconfig",         "fsmount",           "fsopen",          "fspick",        "mount",
    "move_mount",       "open_tree",         "pivot_root",      "umount",        "umount2",
    "open_by_handle_at", "execveat",         "pidfd_open",      "pidfd_send_signal", "prctl",
    "setns",            "unshare",           "kexec_file_load", "kexec_load",    "reboot",
    "name_to_handle_at",
};
static_assert(sizeof(DENY_LIST) / sizeof(DENY_LIST[0]) == 31, "the deny list has 31 calls");

// The flags that make clone create namespaces. CLONE_NEWTIME is left out:
// its bit is part of the exit-signal byte for clone, and only unshare and
// clone3 take it (both are covered without looking at flags).
constexpr uint64_t NAMESPACE_FLAGS[] = {
    CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET,
};

// The action of every rule: kill the whole process when the kernel supports
// it, else kill the calling thread (without all_threads the engine has
// only that one).
uint32_t choose_kill_action(void)
{
    uint32_t action = SECCOMP_RET_KILL_PROCESS;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0) {
        return SCMP_ACT_KILL_PROCESS;
    }
    return SCMP_ACT_KILL;
}

// Frees the three report lists together with their text.
void free_lists(GString *blocked, GString *undefined, GString *failed)
{
    g_string_free(blocked, TRUE);
    g_string_free(undefined, TRUE);
    g_string_free(failed, TRUE);
}

}  // namespace

void block_syscall(scmp_filter_ctx ctx, const char *name, uint32_t action, GString *blocked,
                   GString *undefined, GString *failed)
{
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) {
        g_string_append_printf(undefined, " %s", name);
        return;
    }
    int r = seccomp_rule_add(ctx, action, nr, 0);
    if (r != 0) {
        g_string_append_printf(failed, " %s(%s)", name, strerror(-r));
        return;
    }
    g_string_append_printf(blocked, " %s", name);
}

void block_namespace_clone(scmp_filter_ctx ctx, uint32_t action, GString *blocked, GString *undefined,
                           GString *failed)
{
    int nr = seccomp_syscall_resolve_name("clone");
    if (nr == __NR_SCMP_ERROR) {
        g_string_append(undefined, " clone");
        return;
    }
    // libseccomp has no "any of these bits" comparison: one rule per flag,
    // and the kernel acts when any of them matches.
    for (uint64_t flag : NAMESPACE_FLAGS) {
        int r = seccomp_rule_add(ctx, action, nr, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
        if (r != 0) {
            g_string_append_printf(failed, " clone(%s)", strerror(-r));
            return;
        }
    }
    g_string_append(blocked, " clone");
}

int enable_seccomp(bool all_threads)
{
    uint32_t action = choose_kill_action();

    GString *blocked = g_string_new("");
    GString *undefined = g_string_new("");
    GString *failed = g_string_new("");

    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        seccomp_release(ctx);
        free_lists(blocked, undefined, failed);
        return -1;
    }
    for (const char *name : DENY_LIST) {
        block_syscall(ctx, name, action, blocked, undefined, failed);
    }
    block_namespace_clone(ctx, action, blocked, undefined, failed);
    block_syscall(ctx, "clone3", SCMP_ACT_ERRNO(ENOSYS), blocked, undefined, failed);
    // Every thread of the process under the same filter, or none: the load
    // fails when one cannot take it.
    if (all_threads && seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0) {
        fprintf(stderr, "seccomp: cannot apply the filter to every thread\n");
        seccomp_release(ctx);
        free_lists(blocked, undefined, failed);
        return -1;
    }

    int r = seccomp_load(ctx);
    if (r != 0) {
        fprintf(stderr, "seccomp: seccomp_load(): %s\n", strerror(-r));
        seccomp_release(ctx);
        free_lists(blocked, undefined, failed);
        return r < 0 ? r : -1;
    }

    // From here on the filter is in force.
    printf("seccomp: The following syscalls are blocked:%s\n", blocked->str);
    // Standard output may be a pipe: push the line out whole now rather than
    // leave it to a later buffer flush or to the process exit.
    fflush(stdout);
    if (undefined->len > 0) {
        fprintf(stderr,
                "seccomp: WARNING: the following syscalls are not defined in libseccomp and cannot be "
                "blocked:%s\n",
                undefined->str);
    }
    if (failed->len > 0) {
        fprintf(stderr,
                "seccomp: WARNING: the following syscalls cannot be blocked due to unexpected errors:%s\n",
                failed->str);
    }
    seccomp_release(ctx);
    free_lists(blocked, undefined, failed);
    return 0;
}

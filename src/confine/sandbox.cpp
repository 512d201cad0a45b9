// The sandbox the engine applies to itself once it is fully set up.
//
// Theory of operation. The engine calls create_sandbox after the libslirp
// instance, the control socket and every other descriptor of the start-up
// exist, and before the seccomp filter and the ready byte. Every descriptor
// opened earlier stays usable; only new path lookups are confined. The stages
// run in this order, and each one needs the ones before it:
//
//  1. Resolver check. libslirp re-reads /etc/resolv.conf for DNS forwarding,
//     and after the pivot only /etc and /run are visible. A resolv.conf that
//     resolves elsewhere would silently break DNS, so say so now, while the
//     whole file system can still be seen. It never fails the sandbox.
//  2. A new mount namespace, so that nothing below touches the host's mounts.
//  3. Every mount is made a slave, recursively, so that nothing done here
//     (the old root's unmount above all) propagates back to the host's
//     mounts, while what the host mounts later still comes in; then the
//     root mount is made private (not recursively): pivot_root refuses a
//     shared root.
//  4. A 1 KiB tmpfs over /tmp becomes the future root. It is mounted nosuid,
//     nodev and noexec and is seen only in the new namespace.
//  5. Mount points for /etc, the old root and /run are created on it.
//  6. /etc is bound onto it read-only (bind_mount_ro); this needs the old
//     root, so it comes before the pivot. The bind is recursive, so the
//     mounts below /etc (a resolv.conf bound over the host's) come along:
//     each of them is made read-only too, or the engine could write under
//     them. Of /run only what the resolver needs is bound the same way: the
//     directory of each link of /etc/resolv.conf's chain, and of the file
//     it ends at, that lies below /run, at its own place. The rest of /run
//     holds sockets (a session bus, a container daemon's), FIFOs and the
//     namespace files of /run/netns, and a read-only mount stops neither a
//     connect to a socket nor a write to a FIFO; a resolv.conf that is no
//     link into /run leaves /run an empty directory.
//  7. pivot_root(".", "old") from inside /tmp swaps the roots ...
//  8. ... and chdir("/") leaves the old tree entirely.
//  9. The old root is detached lazily and its mount point removed, so no
//     path leads back to the host's file system.
// 10. The tmpfs root is remounted read-only. Some kernels refuse this; the
//     root then stays writable but holds only 1 KiB, so it is only a warning.
// 11. No-new-privileges: nothing executed later can gain privileges. It also
//     lets the seccomp filter be loaded without CAP_SYS_ADMIN.
// 12. The ambient set is cleared ...
// 13. ... then the bounding set is emptied of everything but
//     CAP_NET_BIND_SERVICE, counting up until the kernel answers EINVAL (one
//     past its last capability), so no fixed upper bound is assumed. This
//     needs CAP_SETPCAP, which the final step takes away, so it comes first.
// 14. An engine started by root gives up uid 0 (drop_root): root owns the
//     files that only root may read (/etc/shadow and the like), and with
//     uid 0 the engine could still read them without any capability. It
//     becomes SANDBOX_UID and SANDBOX_GID with no supplementary groups.
//     Changing the uids needs CAP_SETUID and CAP_SETGID, which the next
//     step takes away; keep-caps carries the permitted set across the
//     change, which empties the effective set. An engine that is root only
//     in the target's user namespace (the rootless case) is already an
//     ordinary user to the host's files and keeps its identity: that
//     namespace may map no other user. For the same reason an engine
//     started as uid 0 of a user namespace that maps no SANDBOX_UID, and
//     whose uid 0 is not uid 0 of the namespace above, keeps uid 0 (read
//     from /proc before the pivot).
// 15. capset leaves CAP_NET_BIND_SERVICE alone in the effective, permitted
//     and inheritable sets.
// 16. Not dumpable, again: changing the uids set the flag back to the
//     system's suid_dumpable, which may allow the new user to trace the
//     engine (the launcher has cleared it before; see launcher.cpp).
//
// The mount and capability steps need privilege: either real root, or (when
// not run as root) root identity inside the target's user namespace, which
// the launcher takes before the engine starts. The seccomp filter blocks
// mount, umount2, pivot_root, unshare and prctl, so it is loaded only after
// this routine has returned. A failure leaves the process half confined; the
// caller then ends the engine, so nothing is rolled back.
#include "confine/sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#ifndef MOUNT_ATTR_RDONLY  // a C library before 2.36 leaves the kernel's record to its header
#include <linux/mount.h>
#endif
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The only capability the engine keeps: libslirp may bind low host ports for
// forwards when the process is allowed to.
constexpr int KEPT_CAPABILITY = CAP_NET_BIND_SERVICE;  // 10

#ifndef AT_RECURSIVE
constexpr int AT_RECURSIVE = 0x8000;  // the kernel's value; C libraries before 2.33 lack it
#endif

// What every mount of a read-only bind gets, its submounts included.
constexpr uint64_t READ_ONLY_ATTRS = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;

// Turns each octal escape of a mountinfo field ("\040" for a blank) back
// into its byte, in place.
void unescape_mount_point(char *s)
{
    char *out = s;
    for (const char *in = s; *in != '\0'; out++) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// True when point is target or lies below it.
bool is_at_or_below(const char *point, const char *target)
{
    size_t n = strlen(target);
    return strncmp(point, target, n) == 0 && (point[n] == '\0' || point[n] == '/');
}

}  // namespace

void check_resolv_conf(void)
{
    char *resolved = realpath("/etc/resolv.conf", nullptr);
    if (resolved == nullptr) {
        return;
    }
    // A whole component: a file in /etcetera is not shown.
    if (!is_at_or_below(resolved, "/etc") && !is_at_or_below(resolved, "/run")) {
        fprintf(stderr,
                "sandbox: /etc/resolv.conf (-> %s) seems a symlink to a file outside {/etc, /run}. "
                "DNS will not work.\n",
                resolved);
    }
    free(resolved);
}

namespace {

// What /proc/self/uid_map or gid_map (path) says of id: whether it is mapped
// in this user namespace, and what it is in the namespace above. Returns
// false when the map cannot be read.
bool id_in_map(const char *path, unsigned id, bool *mapped, unsigned long *outside)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    *mapped = false;
    unsigned long first = 0, lower = 0, count = 0;
    while (fscanf(f, "%lu %lu %lu", &first, &lower, &count) == 3) {
        if (id >= first && id - first < count) {
            *mapped = true;
            *outside = lower + (id - first);
        }
    }
    fclose(f);
    return true;
}

// True when an engine started as uid 0 should keep it: the sandbox's
// identity does not exist in the user namespace it runs in (a rootless
// runtime's namespace with a single mapping), and uid and gid 0 there are
// not uid and gid 0 of the namespace above, so they own nothing that only
// the host's root may read. Anywhere else (the initial namespace maps
// every id) the identity is given up, or the sandbox fails.
bool keep_root_identity(void)
{
    bool uid_mapped = false, gid_mapped = false, root_mapped = false, group_mapped = false;
    unsigned long unused = 0, root_outside = 0, group_outside = 0;
    if (!id_in_map("/proc/self/uid_map", SANDBOX_UID, &uid_mapped, &unused) ||
        !id_in_map("/proc/self/gid_map", SANDBOX_GID, &gid_mapped, &unused) ||
        !id_in_map("/proc/self/uid_map", 0, &root_mapped, &root_outside) ||
        !id_in_map("/proc/self/gid_map", 0, &group_mapped, &group_outside)) {
        return false;
    }
    return (!uid_mapped || !gid_mapped) && root_mapped && group_mapped && root_outside != 0 &&
           group_outside != 0;
}

// Gives up uid and gid 0 and the supplementary groups for SANDBOX_UID and
// SANDBOX_GID, keeping the permitted capabilities across the change. Returns
// 0, or -1 after the message.
int drop_root_identity(void)
{
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) {
        fprintf(stderr, "prctl(PR_SET_KEEPCAPS)\n");
        return -1;
    }
    if (setgroups(0, nullptr) < 0) {
        fprintf(stderr, "setgroups(0)\n");
        return -1;
    }
    if (setresgid(SANDBOX_GID, SANDBOX_GID, SANDBOX_GID) < 0) {
        fprintf(stderr, "setresgid(%u)\n", static_cast<unsigned>(SANDBOX_GID));
        return -1;
    }
    if (setresuid(SANDBOX_UID, SANDBOX_UID, SANDBOX_UID) < 0) {
        fprintf(stderr, "setresuid(%u)\n", static_cast<unsigned>(SANDBOX_UID));
        return -1;
    }
    // Only this one change needed it; keep-caps must not outlive it.
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0) {
        fprintf(stderr, "prctl(PR_SET_KEEPCAPS)\n");
        return -1;
    }
    return 0;
}

// True when dir is /run or lies below it.
bool in_run(const char *dir)
{
    return is_at_or_below(dir, "/run");
}

// Appends to dirs (owned strings) the real directory of every link of
// /etc/resolv.conf's chain, and of the file it ends at, that lies in /run.
void collect_resolver_dirs(GPtrArray *dirs)
{
    char *path = g_strdup("/etc/resolv.conf");
    for (int hop = 0; hop < 40; hop++) {  // the kernel's own bound on a chain of links
        char *dir = g_path_get_dirname(path);
        char *real_dir = realpath(dir, nullptr);
        g_free(dir);
        if (real_dir == nullptr) {
            break;
        }
        char *base = g_path_get_basename(path);
        char *here = g_build_filename(real_dir, base, nullptr);
        g_free(base);
        if (in_run(real_dir)) {
            g_ptr_array_add(dirs, g_strdup(real_dir));
        }
        char *link = g_file_read_link(here, nullptr);
        g_free(path);
        path = nullptr;
        if (link == nullptr) {  // not a link: the chain ends here
            free(real_dir);
            g_free(here);
            break;
        }
        path = g_path_is_absolute(link) ? g_strdup(link) : g_build_filename(real_dir, link, nullptr);
        free(real_dir);
        g_free(here);
        g_free(link);
    }
    g_free(path);
}

// True when dirs holds an ancestor of dir (or dir itself) before index.
bool covered(GPtrArray *dirs, guint index, const char *dir)
{
    for (guint i = 0; i < index; i++) {
        if (is_at_or_below(dir, static_cast<const char *>(g_ptr_array_index(dirs, i)))) {
            return true;
        }
    }
    return false;
}

// Binds each directory of collect_resolver_dirs read-only at its own place
// below /tmp/run (once, and not below another). Returns 0, or -1 after the
// failing step's message.
int bind_resolver_dirs(void)
{
    GPtrArray *dirs = g_ptr_array_new_with_free_func(g_free);
    collect_resolver_dirs(dirs);
    // Shorter first, so that a directory below another one is skipped.
    g_ptr_array_sort(dirs, [](gconstpointer a, gconstpointer b) {
        return static_cast<int>(strlen(*static_cast<char *const *>(a))) -
               static_cast<int>(strlen(*static_cast<char *const *>(b)));
    });
    int rc = 0;
    for (guint i = 0; i < dirs->len && rc == 0; i++) {
        const char *dir = static_cast<const char *>(g_ptr_array_index(dirs, i));
        if (covered(dirs, i, dir)) {
            continue;
        }
        char *target = g_strconcat("/tmp", dir, nullptr);
        if (g_mkdir_with_parents(target, 0755) < 0) {
            fprintf(stderr, "cannot mkdir %s\n", dir);
            rc = -1;
        } else if (bind_mount_ro(dir, target) < 0) {
            rc = -1;
        }
        g_free(target);
    }
    g_ptr_array_free(dirs, TRUE);
    return rc;
}

// Empties the bounding set except for KEPT_CAPABILITY. Returns 0, or -1
// after the message.
int drop_bounding_set(void)
{
    for (unsigned long c = 0;; c++) {
        if (c == KEPT_CAPABILITY) {
            continue;
        }
        if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) < 0) {
            if (errno == EINVAL) {
                return 0;  // one past the kernel's last capability
            }
            fprintf(stderr, "prctl(PR_CAPBSET_DROP)\n");
            return -1;
        }
    }
}

// Sets the effective, permitted and inheritable sets to KEPT_CAPABILITY
// alone. The C library has no declared wrapper, so the kernel's records go
// to the system call directly. Returns 0, or -1 after the message.
int keep_only_net_bind_service(void)
{
    struct __user_cap_header_struct header;
    memset(&header, 0, sizeof(header));
    header.version = _LINUX_CAPABILITY_VERSION_3;  // 0x20080522: two data records
    header.pid = 0;                                // the calling process

    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof(data));
    const __u32 bit = 1u << KEPT_CAPABILITY;  // 0x400, in the record for 0-31
    data[0].effective = bit;
    data[0].permitted = bit;
    data[0].inheritable = bit;

    if (syscall(SYS_capset, &header, data) < 0) {
        fprintf(stderr, "capset(0)\n");
        return -1;
    }
    return 0;
}

}  // namespace

int remount_tree_ro(const char *target)
{
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) {
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    int rc = 0;
    // The file is read to its end before anything is remounted, since a
    // remount changes what a further read of it would show; the mount
    // points are kept in one list, each ending in a null byte.
    GString *points = g_string_new("");
    while (getline(&line, &cap, f) > 0) {
        char point[4096];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) {
            continue;
        }
        unescape_mount_point(point);
        if (is_at_or_below(point, target)) {
            g_string_append_len(points, point, static_cast<gssize>(strlen(point) + 1));
        }
    }
    free(line);
    fclose(f);
    for (size_t at = 0; at < points->len; at += strlen(points->str + at) + 1) {
        const char *point = points->str + at;
        if (mount("", point, "", MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
            rc = -1;
            break;
        }
    }
    g_string_free(points, TRUE);
    return rc;
}

int make_tree_ro(const char *target)
{
    struct mount_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.attr_set = READ_ONLY_ATTRS;
#ifdef SYS_mount_setattr
    // Through syscall: the C library's wrapper is younger than the call.
    if (syscall(SYS_mount_setattr, AT_FDCWD, target, AT_RECURSIVE, &attr, sizeof(attr)) == 0) {
        return 0;
    }
#else
    errno = ENOSYS;
#endif
    // Kernels before 5.12 have no mount_setattr: each mount of the tree is
    // then remounted on its own.
    if (errno != ENOSYS) {
        return -1;
    }
    return remount_tree_ro(target);
}

int bind_mount_ro(const char *source, const char *target)
{
    int r = mount("", source, "", MS_REC | MS_SLAVE, nullptr);
    // EINVAL: the source is not a mount point of its own; the bind below
    // still works and there is nothing to make a slave.
    if (r < 0 && errno != EINVAL) {
        fprintf(stderr, "cannot make mount propagation slave %s\n", source);
        return r;
    }
    r = mount(source, target, "", MS_BIND | MS_REC | MS_SLAVE | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr);
    if (r < 0) {
        fprintf(stderr, "cannot bind mount %s to %s\n", source, target);
        return r;
    }
    r = mount("", target, "", MS_REC | MS_SLAVE, nullptr);
    if (r < 0) {
        fprintf(stderr, "cannot make mount propagation slave %s\n", target);
        return r;
    }
    // The top of the bind and every mount the recursive bind brought along
    // (each keeps its own flags until then).
    if (make_tree_ro(target) < 0) {
        fprintf(stderr, "cannot remount ro %s\n", target);
        return -1;
    }
    return 0;
}

int create_sandbox(bool drop_root)
{
    check_resolv_conf();
    // Read while /proc is still in view.
    if (drop_root && keep_root_identity())
        drop_root = false;

    if (unshare(CLONE_NEWNS) < 0) {
        fprintf(stderr, "cannot unshare new mount namespace\n");
        return -1;
    }
    // Every mount a slave first, recursively: a new mount namespace of the
    // host's own user namespace keeps the host's shared mounts shared, and
    // the lazy unmount of the old root below would then unmount their
    // copies on the host too (every namespace file of /run/netns, for one).
    // A slave still sees what the host mounts later (a resolv.conf bound
    // anew) and sends nothing back.
    if (mount("", "/", "", MS_REC | MS_SLAVE, nullptr) < 0) {
        fprintf(stderr, "cannot make mount propagation slave /\n");
        return -1;
    }
    if (mount("", "/", "", MS_PRIVATE, nullptr) < 0) {
        fprintf(stderr, "cannot remount / private\n");
        return -1;
    }
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=1k") < 0) {
        fprintf(stderr, "cannot mount tmpfs on /tmp\n");
        return -1;
    }
    if (mkdir("/tmp/etc", 0755) < 0) {
        fprintf(stderr, "cannot mkdir /etc\n");
        return -1;
    }
    if (mkdir("/tmp/old", 0755) < 0) {
        fprintf(stderr, "cannot mkdir /old\n");
        return -1;
    }
    if (mkdir("/tmp/run", 0755) < 0) {
        fprintf(stderr, "cannot mkdir /run\n");
        return -1;
    }
    if (bind_mount_ro("/etc", "/tmp/etc") < 0) {
        return -1;
    }
    if (bind_resolver_dirs() < 0) {
        return -1;
    }
    if (chdir("/tmp") < 0) {
        fprintf(stderr, "cannot chdir to /tmp\n");
        return -1;
    }
    if (syscall(SYS_pivot_root, ".", "old") < 0) {
        fprintf(stderr, "cannot pivot_root to /tmp\n");
        return -1;
    }
    if (chdir("/") < 0) {
        fprintf(stderr, "cannot chdir to /\n");
        return -1;
    }
    if (umount2("/old", MNT_DETACH) < 0) {
        fprintf(stderr, "cannot umount /old\n");
        return -1;
    }
    if (rmdir("/old") < 0) {
        fprintf(stderr, "cannot rmdir /old\n");
        return -1;
    }
    if (mount("tmpfs", "/", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=0k") < 0) {
        fprintf(stderr, "cannot remount / as read-only\n");  // warning only
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
        fprintf(stderr, "prctl(PR_SET_NO_NEW_PRIVS)\n");
        return -1;
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0) {
        fprintf(stderr, "prctl(PR_CAP_AMBIENT_CLEAR_ALL)\n");
        return -1;
    }
    if (drop_bounding_set() < 0) {
        return -1;
    }
    if (drop_root && drop_root_identity() < 0) {
        return -1;
    }
    if (keep_only_net_bind_service() < 0) {
        return -1;
    }
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) {
        fprintf(stderr, "prctl(PR_SET_DUMPABLE)\n");
        return -1;
    }
    return 0;
}

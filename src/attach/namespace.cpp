// Entry into the target's namespaces. The network-namespace file is opened
// while the process is still in its own user namespace: once it has joined
// the target's user namespace it may no longer be allowed to open it.
#include "attach/namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include "plan/owned_fd.hpp"

namespace {

// "/proc/<pid>/ns/<kind>" for any pid_t; the longest is 29 characters.
struct ns_path {
    char text[40];
};

ns_path proc_ns_path(pid_t pid, const char *kind)
{
    ns_path p;
    snprintf(p.text, sizeof(p.text), "/proc/%d/ns/%s", static_cast<int>(pid), kind);
    return p;
}

// The user-namespace-only mode, used by the parent before it builds the
// sandbox: the user namespace always comes from the PID.
int join_userns_only(pid_t pid)
{
    if (pid == 0)
        return 0;
    const ns_path path = proc_ns_path(pid, "user");
    owned_fd fd(open(path.text, O_RDONLY));
    if (!fd.valid()) {
        perror(path.text);
        return -1;
    }
    int rc = setns(fd.get(), CLONE_NEWUSER);
    if (rc < 0)
        perror("setns(CLONE_NEWUSER)");
    return rc < 0 ? -1 : 0;
}

}  // namespace

int join_target_ns(pid_t pid, const char *netns_path, const char *userns_path, bool userns_only)
{
    if (userns_only)
        return join_userns_only(pid);

    const ns_path net_of_pid = proc_ns_path(pid, "net");
    const ns_path user_of_pid = proc_ns_path(pid, "user");
    if (netns_path == nullptr)
        netns_path = net_of_pid.text;
    if (userns_path == nullptr && pid != 0)
        userns_path = user_of_pid.text;

    owned_fd netfd(open(netns_path, O_RDONLY));
    if (!netfd.valid()) {
        perror(netns_path);
        return -1;
    }
    if (userns_path != nullptr) {
        owned_fd userfd(open(userns_path, O_RDONLY));
        if (!userfd.valid()) {
            perror(userns_path);
            return -1;
        }
        // Refused when the target's user namespace is our own or an ancestor
        // of it; the network namespace may still be joinable, so go on.
        (void)setns(userfd.get(), CLONE_NEWUSER);
    }
    if (setns(netfd.get(), CLONE_NEWNET) < 0) {
        perror("setns(CLONE_NEWNET)");
        return -1;
    }
    return 0;
}

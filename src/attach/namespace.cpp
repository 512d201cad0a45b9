// Entry into the target's namespaces. The network-namespace file is opened
// while the process is still in its own user namespace: once it has joined
// the target's user namespace it may no longer be allowed to open it.
#include "attach/namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The user-namespace-only mode, used by the parent before it builds the
// sandbox: the user namespace always comes from the PID.
int join_userns_only(pid_t pid)
{
    if (pid == 0)
        return 0;
    char *path = nullptr;
    if (asprintf(&path, "/proc/%d/ns/user", static_cast<int>(pid)) < 0) {
        perror("cannot get userns path");
        return -1;
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        free(path);
        return -1;
    }
    free(path);
    int rc = setns(fd, CLONE_NEWUSER);
    if (rc < 0)
        perror("setns(CLONE_NEWUSER)");
    close(fd);
    return rc < 0 ? -1 : 0;
}

}  // namespace

int join_target_ns(pid_t pid, const char *netns_path, const char *userns_path, bool userns_only)
{
    if (userns_only)
        return join_userns_only(pid);

    char *net_owned = nullptr;
    char *user_owned = nullptr;
    int netfd = -1;
    int rc = -1;

    if (netns_path == nullptr) {
        if (asprintf(&net_owned, "/proc/%d/ns/net", static_cast<int>(pid)) < 0) {
            net_owned = nullptr;
            perror("cannot get netns path");
            return -1;
        }
        netns_path = net_owned;
    }
    if (userns_path == nullptr && pid != 0) {
        if (asprintf(&user_owned, "/proc/%d/ns/user", static_cast<int>(pid)) < 0) {
            user_owned = nullptr;
            perror("cannot get userns path");
            goto out;
        }
        userns_path = user_owned;
    }

    netfd = open(netns_path, O_RDONLY);
    if (netfd < 0) {
        perror(netns_path);
        goto out;
    }
    if (userns_path != nullptr) {
        int userfd = open(userns_path, O_RDONLY);
        if (userfd < 0) {
            perror(userns_path);
            goto out;
        }
        // Refused when the target's user namespace is our own or an ancestor
        // of it; the network namespace may still be joinable, so go on.
        (void)setns(userfd, CLONE_NEWUSER);
        close(userfd);
    }
    if (setns(netfd, CLONE_NEWNET) < 0) {
        perror("setns(CLONE_NEWNET)");
        goto out;
    }
    rc = 0;
out:
    if (netfd >= 0)
        close(netfd);
    free(net_owned);
    free(user_owned);
    return rc;
}

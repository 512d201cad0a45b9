// For fuzz targets that open real sockets: a network namespace of the
// target's own, with only lo up, so nothing an input makes can reach
// anything but that loopback. Without root, inside a new user namespace.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// perror(what), then abort: a target that cannot set itself up must not run.
[[noreturn]] inline void fuzz_die(const char *what)
{
    perror(what);
    abort();
}

inline void fuzz_write_file(const char *file, const std::string &text)
{
    FILE *f = fopen(file, "w");
    if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
        fuzz_die(file);
}

// Enters the new namespace and brings lo up; name labels the messages.
inline void fuzz_private_netns(const char *name)
{
    std::string label = name;
    if (unshare(CLONE_NEWNET) != 0) {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            fuzz_die((label + ": unshare").c_str());
        fuzz_write_file("/proc/self/setgroups", "deny");
        fuzz_write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        fuzz_write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        fuzz_die((label + ": lo").c_str());
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        fuzz_die((label + ": lo up").c_str());
    close(fd);
}

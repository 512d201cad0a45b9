// See descriptors.hpp for why the engine keeps descriptors in reserve.
#include "engine/descriptors.hpp"

#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

long raise_descriptor_limit()
{
    struct rlimit lim = {};
    if (getrlimit(RLIMIT_NOFILE, &lim) < 0) {
        perror("getrlimit(RLIMIT_NOFILE)");
        return -1;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) < 0) {
            perror("setrlimit(RLIMIT_NOFILE)");
            return -1;
        }
    }
    return static_cast<long>(lim.rlim_cur);
}

void descriptor_reserve::fill()
{
    while (held_ < DESCRIPTOR_RESERVE) {
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0)
            return;
        fds_[held_++] = fd;
    }
}

void descriptor_reserve::release_to(int keep)
{
    while (held_ > keep && held_ > 0)
        close(fds_[--held_]);
}

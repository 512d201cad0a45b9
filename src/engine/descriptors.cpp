// See descriptors.hpp for why the engine keeps descriptors in reserve.
#include "engine/descriptors.hpp"

#include <errno.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

// Raises the soft descriptor limit, and keeps a stock of idle eventfds whose closing frees table
// slots for other sockets. fill() must run before lend(), which takes a short stock as proof of a
// full table. lend() then shrinks the stock through release_to().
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

void descriptor_reserve::lend(int64_t now_ms)
{
    if (held_ < DESCRIPTOR_RESERVE) {
        full_ = true;  // fill() found no slot
        probed_ms_ = now_ms;
    } else if (probed_ms_ == INT64_MIN || now_ms - probed_ms_ >= TABLE_PROBE_MS || now_ms < probed_ms_) {
        // INT64_MIN is tested first because subtracting it would overflow; a clock that stepped
        // back also brings a new probe.
        int fd = eventfd(0, EFD_CLOEXEC);
        full_ = fd < 0 && (errno == EMFILE || errno == ENFILE);
        if (fd >= 0)
            close(fd);
        probed_ms_ = now_ms;
    }
    // A full finding under 100 ms old still counts after a refill: 32 held drop to 4 again without
    // a probe.
    if (full_)
        release_to(CONTROL_RESERVE);
}

// owned_fd: a descriptor with exactly one owner, closed when the owner goes.
// Every subsystem holds the descriptors it opens in one of these instead of
// closing them by hand on each exit path. Single-threaded use.
#pragma once

#include <errno.h>
#include <unistd.h>

class owned_fd {
public:
    owned_fd() = default;
    // Takes ownership of fd (-1 for none).
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    owned_fd(owned_fd &&other) noexcept : fd_(other.release()) {}
    owned_fd &operator=(owned_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~owned_fd() { reset(); }

    // The descriptor, still owned; -1 when none.
    int get() const { return fd_; }
    // True when a descriptor is held.
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the caller owns it now.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (keeping errno, so a failure reported just
    // before stays readable) and takes fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

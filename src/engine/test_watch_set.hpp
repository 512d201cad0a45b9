// Helpers of the watch set's tests: the kernel's own list of an epoll
// descriptor's registrations (/proc/self/fdinfo), the descriptors a case
// opens, and one fill. Single-threaded, like the set.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/watch_set.hpp"

namespace watch_test {

// Registrations of the epoll descriptor epfd as the kernel lists them.
inline int kernel_watched(int epfd)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(epfd);
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    int n = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
        n += strncmp(line, "tfd:", 4) == 0;
    fclose(f);
    return n;
}

// The events of fd's registration as the kernel lists it (-1: none).
inline long kernel_events(int epfd, int fd)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(epfd);
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    long events = -1;
    int tfd = -1;
    unsigned long ev = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "tfd: %d events: %lx", &tfd, &ev) == 2 && tfd == fd)
            events = static_cast<long>(ev);
    fclose(f);
    return events;
}

// The tag (epoll_data.u64) of fd's registration as the kernel lists it;
// false when fd has none.
inline bool kernel_tag(int epfd, int fd, uint64_t *tag)
{
    std::string path = "/proc/self/fdinfo/" + std::to_string(epfd);
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    bool found = false;
    int tfd = -1;
    unsigned long ev = 0;
    unsigned long long data = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "tfd: %d events: %lx data: %llx", &tfd, &ev, &data) == 3 && tfd == fd) {
            *tag = data;
            found = true;
        }
    }
    fclose(f);
    return found;
}

// Descriptors a case opened, closed at the end of the test.
struct Fds {
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            close(fd);
    }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    // A pipe; returns {read end, write end}.
    std::pair<int, int> pipe()
    {
        int p[2] = {-1, -1};
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        return {keep(p[0]), keep(p[1])};
    }
    std::pair<int, int> stream_pair()
    {
        int sv[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        return {keep(sv[0]), keep(sv[1])};
    }
    // Closes one descriptor early (it is no longer closed at the end).
    void close_now(int fd)
    {
        for (int &f : fds)
            if (f == fd)
                f = -1;
        close(fd);
    }
};

// One fill of ws asking for each (fd, events); returns the indices.
inline std::vector<int> fill(watch_set &ws, const std::vector<std::pair<int, short>> &asks)
{
    std::vector<int> idx;
    ws.begin_fill();
    for (auto [fd, ev] : asks)
        idx.push_back(ws.add(fd, ev));
    ws.end_fill();
    return idx;
}

}  // namespace watch_test

// The descriptors the loop waits on: an epoll set whose registrations are
// kept from one iteration to the next, so that a wait costs the kernel work
// in proportion to the descriptors that are ready, not to those that are
// open. Readiness is reported with poll's flags and poll's meaning.
// Single-threaded: the engine's loop and libslirp's callbacks only.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>

#include <vector>

class watch_set {
  public:
    watch_set() = default;
    // Closes the epoll descriptor.
    ~watch_set();
    watch_set(const watch_set &) = delete;
    watch_set &operator=(const watch_set &) = delete;

    // Creates the epoll descriptor. Returns 0, or -1 after perror("epoll_create1").
    int open();

    // Watches fd for events (POLLIN, POLLOUT, ...; POLLERR and POLLHUP are
    // always reported) until remove_fixed, whatever the fills ask for.
    void add_fixed(int fd, short events);
    // Stops watching a fixed descriptor; nothing more is reported for it.
    void remove_fixed(int fd);
    // The poll revents of a fixed descriptor in the last wait (0: none).
    short fixed_revents(int fd) const;

    // Starts a fill: the indices of the previous one are no longer valid.
    void begin_fill();
    // Asks for events on fd in this fill. A registration is only added or
    // changed when fd was not asked for, or asked for other events, in the
    // previous fill. Returns the index that revents takes, -1 for fd < 0.
    int add(int fd, short events);
    // Ends a fill: a descriptor asked for in the previous fill and not in
    // this one is no longer watched.
    void end_fill();

    // Waits at most timeout_ms (-1: no limit) for the watched descriptors.
    // Returns how many are ready, 0 when the time ran out, or -1 with errno
    // set (EINTR included; nothing is retried here).
    int wait(int timeout_ms);
    // The poll revents of index idx of this fill in the last wait, masked
    // as poll masks them by the events asked for; 0 for an unknown index.
    short revents(int idx) const;

    // Drops every record of fd: call it when fd is about to be closed or
    // has just been created, so that a later descriptor with the same
    // number is registered afresh (the kernel drops a closed descriptor's
    // registration silently, and a stale record would say it is watched).
    void forget(int fd);

    // How many descriptors are watched (registered, or polled on the side).
    size_t watched() const { return watched_; }
    // The epoll descriptor (-1 before open), for inspection.
    int epoll_fd() const { return epfd_; }

  private:
    // How a descriptor is watched.
    enum class how : uint8_t { NONE, EPOLL, POLLED };

    // What is known about one descriptor: its registration and its last result.
    struct entry {
        uint64_t asked_gen = 0;   // fill in which it was last asked for (0: never)
        uint64_t ready_gen = 0;   // wait whose result `ready` holds (0: none)
        uint32_t registered = 0;  // epoll events registered (when EPOLL)
        short asked = 0;          // poll events asked for (fixed, or in asked_gen)
        short ready = 0;          // poll revents of wait ready_gen
        how state = how::NONE;
        int prev = -1;            // neighbours in the fill order list (-1: none)
        int next = -1;
    };

    // A fixed descriptor: any number (one that is not open included), so
    // it is kept beside the table, not in it.
    struct fixed_entry {
        int fd;
        entry e;
    };

    // One index of the current fill.
    struct slot {
        int fd;
        short events;
    };

    entry *find(uint64_t tag);
    const entry *find_fixed(int fd) const;
    void sync(uint64_t tag, entry &e);
    void drop(uint64_t tag, entry &e);
    void unlink(entry &e);
    void push_front(int fd, entry &e);
    void note_ready(uint64_t tag, short revents);

    int epfd_ = -1;
    uint64_t fill_gen_ = 0;
    uint64_t wait_gen_ = 0;
    size_t watched_ = 0;
    size_t registered_ = 0;             // of watched_, how many through epoll
    std::vector<entry> table_;          // libslirp's descriptors, by number
    std::vector<fixed_entry> fixed_;    // the loop's own descriptors
    std::vector<slot> slots_;           // indices of the current fill
    std::vector<uint64_t> polled_;      // tags of descriptors epoll refused, polled on the side
    std::vector<pollfd> pfds_;          // scratch for the side poll
    std::vector<epoll_event> events_;   // results of one epoll_wait
    int head_ = -1;                     // most recently asked of libslirp's descriptors
    int tail_ = -1;                     // least recently asked
};

// The descriptors the loop waits on: an epoll set whose registrations are
// kept from one iteration to the next, so that a wait costs the kernel work
// in proportion to the descriptors that are ready, not to those that are
// open. Readiness is reported with poll's flags and poll's meaning. The
// flow paths register their host sockets in the same set themselves
// (epoll_fd, with tags that carry FLOW_TAG, flow/flow_common.hpp): the one
// wait reports those too, as epoll reported them, by path (flow_events).
// Single-threaded: the engine's loop and libslirp's callbacks only.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>

#include <vector>

#include "flow/flow_common.hpp"

class watch_set {
  public:
    watch_set() = default;
    // Closes the epoll descriptor.
    ~watch_set();
    watch_set(const watch_set &) = delete;
    watch_set &operator=(const watch_set &) = delete;

    // Creates the epoll descriptor. Returns 0, or -1 after perror("epoll_create1").
    int open();
    // Closes the epoll descriptor and forgets everything; safe to call again.
    void close();

    // Watches fd for events (POLLIN, POLLOUT, ...; POLLERR and POLLHUP are
    // always reported) until remove_fixed, whatever the fills ask for. fd
    // may be any number, one that is not open included (POLLNVAL), and
    // several handles may name the same descriptor. Returns the handle.
    int add_fixed(int fd, short events);
    // Stops watching for a handle; nothing more is reported for it.
    void remove_fixed(int handle);
    // Watches a live handle for events from now on instead of those it had;
    // an unknown or removed handle is left as it is.
    void set_fixed_events(int handle, short events);
    // The poll revents of a handle in the last wait, masked by its events
    // as poll masks them (0: none, or an unknown handle).
    short fixed_revents(int handle) const;

    // Starts a fill: the indices of the previous one are no longer valid.
    void begin_fill();
    // Asks for events on fd in this fill. A registration is only added or
    // changed when fd was not asked for, or asked for other events, in the
    // previous fill; with checked, and in the fill after a checked one, the
    // registration is confirmed with the kernel (one EPOLL_CTL_MOD), for
    // descriptors whose closing is not reported through forget. Returns the
    // index that revents takes, -1 for fd < 0.
    inline int add(int fd, short events, bool checked = false);
    // Ends a fill: a descriptor asked for in the previous fill and not in
    // this one is no longer watched.
    // REQUIRES: every begin_fill is followed by its end_fill before the next.
    void end_fill();

    // Waits at most timeout_ms (-1: no limit) for the watched descriptors
    // and the flow paths' registrations. Returns how many are ready (those
    // of flow_events included), 0 when the time ran out, or -1 with errno
    // set (EINTR included; nothing is retried here). One wait reports at
    // most FLOW_EVENT_ROOM events more than the set has registrations of
    // its own, whoever's they are: all that are ready while fewer are, and
    // while more are, what does not fit comes with the next waits (the
    // kernel keeps them ahead of those it reported), but for the fixed
    // descriptors, which are then polled at once (no wait) and reported all
    // the same.
    int wait(int timeout_ms);
    // The events of the last wait whose tags carry FLOW_TAG, of one path
    // (flow_path_of), as epoll reported them and in its order; empty before
    // the first wait. Valid until the next wait or close. Every one of them
    // must be served: an edge-triggered registration is not reported again.
    const std::vector<epoll_event> &flow_events(flow_path_index path) const { return flow_events_[path]; }
    // Room for the flow paths' events in one wait, beyond the set's own.
    static constexpr size_t FLOW_EVENT_ROOM = FLOW_PATHS * FLOW_EVENTS_PER_SERVE;
    // The poll revents of index idx of this fill in the last wait, masked
    // as poll masks them by the events asked for; 0 for an unknown index.
    inline short revents(int idx) const;

    // Drops every record of fd: call it when fd is about to be closed or
    // has just been created, so that a later descriptor with the same
    // number is registered afresh (the kernel drops a closed descriptor's
    // registration silently, and a stale record would say it is watched).
    // A flow path calls it (through its created hook) for every descriptor
    // it opens, before it registers it in epoll_fd: a record of a number
    // that libslirp closed without saying so would otherwise make the set
    // remove the flow socket's registration (end_fill, a checked add) as
    // its own. (A fixed descriptor is never closed while it is watched, so
    // its number is never a flow socket's.)
    void forget(int fd);

    // How many of the set's own descriptors are watched (registered, or
    // polled on the side); the flow paths' registrations are theirs.
    size_t watched() const { return watched_; }
    // The epoll descriptor (-1 before open): the flow paths register their
    // host sockets in it (shared_epoll), and the tests inspect it.
    int epoll_fd() const { return epfd_; }

  private:
    // How a descriptor is watched.
    enum class how : uint8_t { NONE, EPOLL, POLLED };

    // The events that epoll takes; POLLERR and POLLHUP are always reported.
    static constexpr short EPOLL_ASKABLE = POLLIN | POLLPRI | POLLOUT;
    // What poll reports whatever was asked for.
    static constexpr short ALWAYS = POLLERR | POLLHUP | POLLNVAL;
    // A registration that has to be confirmed with the kernel.
    static constexpr uint8_t UNKNOWN = 0xff;

    // What is known about one descriptor's registration; looked at only
    // off the fast path of add, and kept to 8 bytes for the fills in which
    // every index moves.
    struct entry {
        int slot = -1;            // its last index in the latest fill that asked for it
        short asked = 0;          // poll events asked for (fixed, or in that fill)
        uint8_t registered = 0;   // epoll events registered (when EPOLL); UNKNOWN: to be confirmed
        how state = how::NONE;
    };

    // One handle of add_fixed.
    struct fixed_handle {
        int fd;
        short events;
        bool live;
    };
    // The registration of a descriptor that fixed handles name: beside the
    // table, since it may be any number.
    struct fixed_entry {
        int fd;
        entry e;
        uint64_t ready_gen;       // wait whose result `ready` holds (0: none)
        short ready;              // poll revents of wait ready_gen
    };

    // An index of a fill, as one word: the descriptor in the low 32 bits,
    // the events asked for in the next 16, SAME_AGAIN above them when the
    // next fill may take the index as it is (see add), and EARLIER when the
    // descriptor has an earlier index in the fill (same_ holds it).
    static constexpr uint64_t SAME_AGAIN = 1ULL << 48;
    static constexpr uint64_t EARLIER = 1ULL << 49;
    static uint64_t slot_key(int fd, short events)
    {
        return static_cast<uint32_t>(fd) | static_cast<uint64_t>(static_cast<uint16_t>(events)) << 32;
    }
    static int slot_fd(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key)); }
    static short slot_events(uint64_t key) { return static_cast<short>(static_cast<uint16_t>(key >> 32)); }

    int add_slow(int fd, short events, bool checked);
    int add_changed(int fd, short events, bool checked);
    bool asked_now(int fd, const entry &e) const;
    void unmark(int fd, const entry &e);
    entry *find(uint64_t tag);
    fixed_entry *find_fixed(int fd);
    const fixed_entry *find_fixed(int fd) const;
    void sync_fixed(int fd);
    void sync(uint64_t tag, entry &e);
    void drop(uint64_t tag, entry &e);
    void note_ready(uint64_t tag, short revents);
    int poll_fixed_left_out();

    int epfd_ = -1;
    uint64_t wait_gen_ = 0;
    size_t watched_ = 0;
    size_t registered_ = 0;             // of watched_, how many through epoll
    size_t table_watched_ = 0;          // of watched_, how many of libslirp's
    size_t count_ = 0;                  // indices of the current fill
    size_t prev_count_ = 0;             // indices of the previous fill
    size_t slow_count_ = 0;             // of count_, those add_slow gave
    size_t slow_distinct_ = 0;          // of those, distinct descriptors new to this fill
    std::vector<uint64_t> slots_;       // indices of the current fill, then of the previous one
    std::vector<short> ready_;          // by index: poll revents of the last wait, masked
    std::vector<int> same_;             // by index: an earlier index of the same descriptor, with EARLIER
    std::vector<entry> table_;          // libslirp's descriptors, by number
    std::vector<fixed_handle> handles_; // the loop's own descriptors, by handle
    std::vector<fixed_entry> fixed_;    // their registrations, one per descriptor
    std::vector<uint64_t> polled_;      // tags of descriptors epoll refused, polled on the side
    std::vector<int> dirty_;            // indices that hold a result of the last wait
    std::vector<pollfd> pfds_;          // scratch for the side poll and poll_fixed_left_out
    std::vector<epoll_event> events_;   // results of one epoll_wait
    std::vector<epoll_event> flow_events_[FLOW_PATHS];  // of the last wait, by path
};

inline int watch_set::add(int fd, short events, bool checked)
{
    // The common case, inline: libslirp goes through its sockets in the
    // same order in every fill, so the descriptor at this index in the
    // previous fill is asked for again with the same events. Its
    // registration stands and the index keeps its word: nothing is written
    // but the count. SAME_AGAIN is only ever set on a descriptor's single
    // index in a fill, and cleared when its registration changes.
    size_t k = count_;
    if (!checked && k < prev_count_ && slots_[k] == (slot_key(fd, events) | SAME_AGAIN)) {
        count_ = k + 1;
        return static_cast<int>(k);
    }
    return add_slow(fd, events, checked);
}

inline short watch_set::revents(int idx) const
{
    if (static_cast<unsigned>(idx) >= count_)
        return 0;
    return ready_[static_cast<size_t>(idx)];
}

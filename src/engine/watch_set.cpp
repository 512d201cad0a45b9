// The loop's epoll set. Theory of operation:
//
// libslirp asks for its descriptors afresh in every iteration (the fill), but
// from one iteration to the next almost all of them are asked for with the
// same events. Each descriptor's registration is therefore kept, and a fill
// only costs a system call for a descriptor that is new, that is asked for
// other events (EPOLL_CTL_MOD), or that was asked for in the previous fill
// and not in this one (EPOLL_CTL_DEL: poll would not report it, and epoll
// reports a hang-up or error even with no events registered). To find those
// without a pass over every registration, the fill moves each descriptor it
// asks for to the front of a list; after the fill, the ones left at the back
// are exactly those it did not ask for.
//
// The kernel drops the registration of a descriptor when it is closed,
// silently, and the same number may come back for a new socket within one
// iteration. A record that still said "registered with these events" would
// then keep the new socket from ever being registered, so forget() is called
// whenever libslirp closes or creates a descriptor (its unregister and
// register callbacks). Where the record and the kernel still disagree, the
// call that fails is mended: EPOLL_CTL_MOD with ENOENT becomes EPOLL_CTL_ADD,
// EPOLL_CTL_ADD with EEXIST becomes EPOLL_CTL_MOD, and a failed
// EPOLL_CTL_DEL (EBADF, ENOENT: the kernel has already dropped it) is fine.
//
// A descriptor that epoll refuses (EPERM for a regular file or a directory,
// EBADF for one that is not open, ENOSPC past the per-user limit) is polled
// on the side: the wait then polls the epoll descriptor together with those
// few, with poll's own results (always readable and writable for a file,
// POLLNVAL for a descriptor that is not open), so the set answers exactly as
// the poll over everything did.
//
// Results are recorded in the entry of each ready descriptor with the number
// of the wait, so that nothing has to be cleared between waits; an index of
// the fill answers with its descriptor's result masked, as poll masks it, by
// the events asked for at that index.
#include "engine/watch_set.hpp"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The events that epoll takes; POLLERR and POLLHUP are always reported.
constexpr short EPOLL_ASKABLE = POLLIN | POLLPRI | POLLOUT;
// What poll reports whatever was asked for.
constexpr short ALWAYS = POLLERR | POLLHUP | POLLNVAL;
// The tag bit of a fixed descriptor in epoll_data.u64 and in the side list.
constexpr uint64_t FIXED = 1ULL << 32;

int fd_of(uint64_t tag) { return static_cast<int>(static_cast<uint32_t>(tag)); }
uint64_t tag_of(int fd, bool fixed) { return static_cast<uint32_t>(fd) | (fixed ? FIXED : 0); }

}  // namespace

watch_set::~watch_set()
{
    if (epfd_ >= 0)
        close(epfd_);
}

int watch_set::open()
{
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
        perror("epoll_create1");
        return -1;
    }
    return 0;
}

watch_set::entry *watch_set::find(uint64_t tag)
{
    int fd = fd_of(tag);
    if (tag & FIXED) {
        for (fixed_entry &f : fixed_)
            if (f.fd == fd)
                return &f.e;
        return nullptr;
    }
    if (fd < 0 || static_cast<size_t>(fd) >= table_.size())
        return nullptr;
    return &table_[static_cast<size_t>(fd)];
}

const watch_set::entry *watch_set::find_fixed(int fd) const
{
    for (const fixed_entry &f : fixed_)
        if (f.fd == fd)
            return &f.e;
    return nullptr;
}

void watch_set::sync(uint64_t tag, entry &e)
{
    int fd = fd_of(tag);
    uint32_t want = static_cast<uint32_t>(e.asked & EPOLL_ASKABLE);
    epoll_event ev = {};
    ev.events = want;
    ev.data.u64 = tag;
    switch (e.state) {
    case how::POLLED:
        return;  // the side poll takes e.asked as it is at the wait
    case how::EPOLL:
        if (e.registered == want)
            return;
        if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0 ||
            (errno == ENOENT && epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0)) {
            e.registered = want;
            return;
        }
        registered_--;
        break;
    case how::NONE:
        watched_++;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0 ||
            (errno == EEXIST && epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
            e.state = how::EPOLL;
            e.registered = want;
            registered_++;
            return;
        }
        break;
    }
    // Refused: from now on this descriptor is polled on the side.
    e.state = how::POLLED;
    polled_.push_back(tag);
}

void watch_set::drop(uint64_t tag, entry &e)
{
    if (e.state == how::EPOLL) {
        // EBADF or ENOENT: the descriptor was closed and the kernel has
        // already dropped its registration.
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd_of(tag), nullptr);
        registered_--;
        watched_--;
    } else if (e.state == how::POLLED) {
        polled_.erase(std::find(polled_.begin(), polled_.end(), tag));
        watched_--;
    }
    e.state = how::NONE;
    e.registered = 0;
    if (!(tag & FIXED))
        unlink(e);
}

void watch_set::unlink(entry &e)
{
    // Only entries in the list have neighbours or are the head.
    if (e.prev >= 0)
        table_[static_cast<size_t>(e.prev)].next = e.next;
    if (e.next >= 0)
        table_[static_cast<size_t>(e.next)].prev = e.prev;
    int self = static_cast<int>(&e - table_.data());
    if (head_ == self)
        head_ = e.next;
    if (tail_ == self)
        tail_ = e.prev;
    e.prev = e.next = -1;
}

void watch_set::push_front(int fd, entry &e)
{
    e.prev = -1;
    e.next = head_;
    if (head_ >= 0)
        table_[static_cast<size_t>(head_)].prev = fd;
    head_ = fd;
    if (tail_ < 0)
        tail_ = fd;
}

void watch_set::add_fixed(int fd, short events)
{
    if (fd < 0)
        return;
    remove_fixed(fd);
    fixed_.push_back({fd, entry{}});
    entry &e = fixed_.back().e;
    e.asked = events;
    sync(tag_of(fd, true), e);
}

void watch_set::remove_fixed(int fd)
{
    for (size_t i = 0; i < fixed_.size(); i++) {
        if (fixed_[i].fd == fd) {
            drop(tag_of(fd, true), fixed_[i].e);
            fixed_.erase(fixed_.begin() + static_cast<long>(i));
            return;
        }
    }
}

short watch_set::fixed_revents(int fd) const
{
    const entry *e = find_fixed(fd);
    if (e == nullptr || e->ready_gen != wait_gen_)
        return 0;
    return static_cast<short>(e->ready & (e->asked | ALWAYS));
}

void watch_set::begin_fill()
{
    fill_gen_++;
    slots_.clear();
}

int watch_set::add(int fd, short events)
{
    if (fd < 0)
        return -1;
    if (static_cast<size_t>(fd) >= table_.size())
        table_.resize(static_cast<size_t>(fd) + 1);
    entry &e = table_[static_cast<size_t>(fd)];
    if (e.asked_gen == fill_gen_) {
        // Asked for twice in one fill: watched for both, each index masked
        // by its own events.
        e.asked = static_cast<short>(e.asked | events);
    } else {
        e.asked = events;
        e.asked_gen = fill_gen_;
        if (e.state != how::NONE)
            unlink(e);
    }
    sync(tag_of(fd, false), e);
    if (e.prev < 0 && head_ != fd)
        push_front(fd, e);
    slots_.push_back({fd, events});
    return static_cast<int>(slots_.size() - 1);
}

void watch_set::end_fill()
{
    // Every descriptor of this fill has been moved to the front; what is
    // left behind it was not asked for.
    while (tail_ >= 0 && table_[static_cast<size_t>(tail_)].asked_gen != fill_gen_) {
        int fd = tail_;
        drop(tag_of(fd, false), table_[static_cast<size_t>(fd)]);
    }
}

void watch_set::note_ready(uint64_t tag, short revents)
{
    entry *e = find(tag);
    if (e == nullptr || e->state == how::NONE)
        return;
    e->ready = revents;
    e->ready_gen = wait_gen_;
}

int watch_set::wait(int timeout_ms)
{
    wait_gen_++;
    // Room for every registration, so one call reports all that are ready,
    // as one poll does.
    if (events_.size() < registered_ + 1)
        events_.resize(std::max<size_t>({registered_ + 1, 2 * events_.size(), 64}));
    int n;
    int count = 0;
    if (polled_.empty()) {
        n = epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
        if (n < 0)
            return -1;
    } else {
        pfds_.clear();
        pfds_.push_back({epfd_, POLLIN, 0});
        for (uint64_t tag : polled_)
            pfds_.push_back({fd_of(tag), find(tag)->asked, 0});
        if (poll(pfds_.data(), pfds_.size(), timeout_ms) < 0)
            return -1;
        for (size_t i = 1; i < pfds_.size(); i++) {
            if (pfds_[i].revents != 0) {
                note_ready(polled_[i - 1], pfds_[i].revents);
                count++;
            }
        }
        n = 0;
        if (pfds_[0].revents & POLLIN) {
            n = epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 0);
            if (n < 0)
                return -1;
        }
    }
    for (int i = 0; i < n; i++)
        note_ready(events_[static_cast<size_t>(i)].data.u64,
                   static_cast<short>(events_[static_cast<size_t>(i)].events & (EPOLL_ASKABLE | ALWAYS)));
    return count + n;
}

short watch_set::revents(int idx) const
{
    if (idx < 0 || static_cast<size_t>(idx) >= slots_.size())
        return 0;
    const slot &s = slots_[static_cast<size_t>(idx)];
    const entry &e = table_[static_cast<size_t>(s.fd)];
    if (e.ready_gen != wait_gen_)
        return 0;
    return static_cast<short>(e.ready & (s.events | ALWAYS));
}

void watch_set::forget(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= table_.size())
        return;
    entry &e = table_[static_cast<size_t>(fd)];
    drop(tag_of(fd, false), e);
    e = entry{};
}

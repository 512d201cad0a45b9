// The loop's epoll set. Theory of operation:
//
// libslirp asks for its descriptors afresh in every iteration (the fill), but
// from one iteration to the next almost all of them are asked for with the
// same events. Each descriptor's registration is therefore kept, and a fill
// only costs a system call for a descriptor that is new, that is asked for
// other events (EPOLL_CTL_MOD), or that was asked for in the previous fill
// and not in this one (EPOLL_CTL_DEL: poll would not report it, and epoll
// reports a hang-up or error even with no events registered).
//
// What a fill costs beyond that is what libslirp's own pass costs per
// socket, or less: libslirp goes through its sockets in the same order every
// time, so the fill's indices are kept in place as one word each (descriptor
// and events), and a descriptor asked for at the same index with the same
// events as in the previous fill costs one compare with that word and
// nothing written. Only an index that differs goes through the descriptor's
// record (by number); a socket that comes or goes shifts the indices after
// it for that one fill. An index is taken as it is only when it carries
// SAME_AGAIN: its descriptor is registered for exactly those events without
// a check and is asked for once in the fill; whatever changes that (another
// index of the descriptor, forget, a check) clears the mark first. Before a
// fill, the watched descriptors that are not fixed are exactly those of the
// previous fill, so when the fill asked for as many distinct descriptors as
// are watched, none is left over; only when it asked for fewer are the
// records gone through to find the ones left over.
//
// The kernel drops the registration of a descriptor when it is closed,
// silently, and the same number may come back for a new socket within one
// iteration. A record that still said "registered with these events" would
// then keep the new socket from ever being registered, so forget() is called
// whenever a descriptor that fills ask for is created or is about to be
// closed (libslirp's register and unregister callbacks, the relays' hooks,
// the control server's forget). Where the record and the kernel still disagree, the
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
// Results are written, already masked as poll masks them by the events
// asked for at each index, into a dense array by index for each ready
// descriptor (and cleared again before the next wait or fill, so a wait
// costs nothing for the descriptors that are not ready): revents is one
// load.
//
// The flow paths share the epoll descriptor: they register their host
// sockets and forwards' sockets in it themselves, with tags of their own
// (flow/flow_common.hpp: FLOW_TAG, which the set's tags never carry, then
// which path, a listener, a generation and a slot). So one epoll_wait a
// wake-up reports everything, where the paths' own sets cost one more each.
// The set does not look into those events: it only sorts them by path into
// flow_events, for the loop to hand to each path's serve, and keeps no
// record of those registrations. The event array has room for every
// registration of the set's own and FLOW_EVENT_ROOM more, so a wake-up
// serves about as many of the paths' events as their own sets gave them
// (FLOW_EVENTS_PER_SERVE each a wake-up), and the loop's pass stays
// bounded however many sockets are ready. Events that do not fit stay on
// the kernel's ready list, ahead of those reported, and come with the next
// wait: a level-triggered registration that was reported is queued again
// at the tail, an edge-triggered one stays queued until it is reported, so
// nothing is lost and everything ready is reported in turn. libslirp's
// descriptors may so wait a wake-up or a few behind the paths' events, as
// the paths' sockets waited behind their budgets before; the fixed ones
// (the frame descriptor, the exit descriptor, the signals) do not: when a
// wait fills the array, those it did not report are polled at once, with
// no wait, one poll for the few of them (that poll is the only call beyond
// the one epoll_wait, and only under such a load).
// With descriptors polled on the side, the paths' events come from the
// epoll_wait(0) that follows the poll, like the set's own.
//
// Sharing the descriptor means sharing the numbers. The set removes a
// registration by number (a descriptor no longer asked for in end_fill,
// forget, a changed registration of a checked one), believing the number
// its own; a number that libslirp closed without saying so and a flow path
// took would be the flow socket's, and removing its registration would
// stall that connection. So a flow path calls forget for every descriptor
// it opens (its created hook), right after opening it and before
// registering it: the set's record of the number goes, and the one
// EPOLL_CTL_DEL that may come with it finds nothing registered yet. The
// other way round, a number a flow path closed (the kernel drops its
// registration) and libslirp took is forgotten by libslirp's register
// callback before the set registers it; an event of the closed flow still
// in flow_events carries its old generation, and the path ignores it.
#include "engine/watch_set.hpp"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The tag bit of a fixed descriptor in epoll_data.u64 and in the side list.
constexpr uint64_t FIXED = 1ULL << 32;
// The set's own tags (a descriptor in the low 32 bits, FIXED) never look
// like a flow path's.
static_assert((FIXED & (FLOW_TAG | FLOW_UDP_TAG | FLOW_LISTENER_TAG)) == 0);

int fd_of(uint64_t tag) { return static_cast<int>(static_cast<uint32_t>(tag)); }
uint64_t tag_of(int fd, bool fixed) { return static_cast<uint32_t>(fd) | (fixed ? FIXED : 0); }

}  // namespace

watch_set::~watch_set()
{
    close();
}

void watch_set::close()
{
    if (epfd_ >= 0)
        ::close(epfd_);
    epfd_ = -1;
    watched_ = registered_ = 0;
    table_watched_ = 0;
    count_ = prev_count_ = slow_count_ = slow_distinct_ = 0;
    table_.clear();
    dirty_.clear();
    handles_.clear();
    fixed_.clear();
    slots_.clear();
    ready_.clear();
    same_.clear();
    polled_.clear();
    for (std::vector<epoll_event> &l : flow_events_)
        l.clear();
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

watch_set::fixed_entry *watch_set::find_fixed(int fd)
{
    for (fixed_entry &f : fixed_)
        if (f.fd == fd)
            return &f;
    return nullptr;
}

const watch_set::fixed_entry *watch_set::find_fixed(int fd) const
{
    for (const fixed_entry &f : fixed_)
        if (f.fd == fd)
            return &f;
    return nullptr;
}

void watch_set::sync(uint64_t tag, entry &e)
{
    int fd = fd_of(tag);
    uint8_t want = static_cast<uint8_t>(e.asked & EPOLL_ASKABLE);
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
        if (!(tag & FIXED))
            table_watched_++;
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
    if (e.state != how::NONE && !(tag & FIXED))
        table_watched_--;
    e.state = how::NONE;
    e.registered = 0;
    e.slot = -1;
}

int watch_set::add_fixed(int fd, short events)
{
    handles_.push_back({fd, events, true});
    sync_fixed(fd);
    return static_cast<int>(handles_.size() - 1);
}

void watch_set::remove_fixed(int handle)
{
    if (handle < 0 || static_cast<size_t>(handle) >= handles_.size() || !handles_[static_cast<size_t>(handle)].live)
        return;
    handles_[static_cast<size_t>(handle)].live = false;
    sync_fixed(handles_[static_cast<size_t>(handle)].fd);
}

void watch_set::set_fixed_events(int handle, short events)
{
    if (handle < 0 || static_cast<size_t>(handle) >= handles_.size() || !handles_[static_cast<size_t>(handle)].live)
        return;
    handles_[static_cast<size_t>(handle)].events = events;
    sync_fixed(handles_[static_cast<size_t>(handle)].fd);
}

void watch_set::sync_fixed(int fd)
{
    // One registration per descriptor, for the union of its live handles.
    short events = 0;
    bool live = false;
    for (const fixed_handle &h : handles_) {
        if (h.live && h.fd == fd) {
            events = static_cast<short>(events | h.events);
            live = true;
        }
    }
    size_t i = 0;
    while (i < fixed_.size() && fixed_[i].fd != fd)
        i++;
    if (i == fixed_.size()) {
        if (!live)
            return;
        fixed_.push_back({fd, entry{}, 0, 0});
    }
    entry &e = fixed_[i].e;
    if (!live) {
        drop(tag_of(fd, true), e);
        fixed_.erase(fixed_.begin() + static_cast<long>(i));
        return;
    }
    e.asked = events;
    sync(tag_of(fd, true), e);
}

short watch_set::fixed_revents(int handle) const
{
    if (handle < 0 || static_cast<size_t>(handle) >= handles_.size())
        return 0;
    const fixed_handle &h = handles_[static_cast<size_t>(handle)];
    const fixed_entry *f = find_fixed(h.fd);
    if (!h.live || f == nullptr || f->ready_gen != wait_gen_)
        return 0;
    return static_cast<short>(f->ready & (h.events | ALWAYS));
}

void watch_set::begin_fill()
{
    // The previous fill's indices stay where they are, for add to compare
    // with; only its results go.
    for (int idx : dirty_)
        ready_[static_cast<size_t>(idx)] = 0;
    dirty_.clear();
    prev_count_ = count_;
    count_ = slow_count_ = slow_distinct_ = 0;
}

bool watch_set::asked_now(int fd, const entry &e) const
{
    // The indices below count_ are this fill's: fd was asked for in it when
    // its latest index is one of them and still names it.
    return e.slot >= 0 && static_cast<size_t>(e.slot) < count_ && slot_fd(slots_[static_cast<size_t>(e.slot)]) == fd;
}

void watch_set::unmark(int fd, const entry &e)
{
    // A descriptor's only index that may carry SAME_AGAIN is its latest.
    if (e.slot >= 0 && static_cast<size_t>(e.slot) < slots_.size() && slot_fd(slots_[static_cast<size_t>(e.slot)]) == fd)
        slots_[static_cast<size_t>(e.slot)] &= ~SAME_AGAIN;
}

int watch_set::add_slow(int fd, short events, bool checked)
{
    // A descriptor whose index moved (a socket came or went ahead of it),
    // asked for as in the previous fill: its registration stands, and only
    // its index changes. The rest of such a fill comes here, so it takes
    // no more than it must.
    size_t k = count_;
    if (!checked && fd >= 0 && static_cast<size_t>(fd) < table_.size() && k < slots_.size()) {
        entry &e = table_[static_cast<size_t>(fd)];
        if (e.state == how::EPOLL && e.registered == static_cast<uint8_t>(events & EPOLL_ASKABLE) &&
            !asked_now(fd, e)) {
            unmark(fd, e);
            e.asked = events;
            slots_[k] = slot_key(fd, events) | SAME_AGAIN;
            e.slot = static_cast<int>(k);
            count_ = k + 1;
            slow_count_++;
            slow_distinct_++;
            return static_cast<int>(k);
        }
    }
    return add_changed(fd, events, checked);
}

int watch_set::add_changed(int fd, short events, bool checked)
{
    if (fd < 0)
        return -1;
    if (static_cast<size_t>(fd) >= table_.size())
        table_.resize(static_cast<size_t>(fd) + 1);
    entry &e = table_[static_cast<size_t>(fd)];
    size_t k = count_;
    if (k == slots_.size()) {
        slots_.push_back(0);
        ready_.push_back(0);
        same_.push_back(-1);
    }
    // Whatever happens below, an index of fd's from the previous fill that
    // is still ahead must not be taken as it is: fd's registration or its
    // indices change.
    unmark(fd, e);
    int same = -1;
    if (asked_now(fd, e)) {
        // Asked for twice in one fill: watched for both, each index masked
        // by its own events.
        e.asked = static_cast<short>(e.asked | events);
        same = e.slot;
    } else {
        e.asked = events;
        slow_distinct_++;
    }
    // A descriptor the caller checks may have been closed and its number
    // taken by another since the last fill, the registration gone with it:
    // a change that fails with ENOENT becomes an addition. So is the first
    // fill after that, whoever asks (a listening socket of libslirp's, which
    // is created without being reported, may take the number): the
    // registration stays unknown after the check.
    if (checked && e.state == how::EPOLL)
        e.registered = UNKNOWN;
    sync(tag_of(fd, false), e);
    if (checked && e.state == how::EPOLL)
        e.registered = UNKNOWN;
    // The next fill may take this index as it is if the descriptor stays
    // registered for exactly these events without a check.
    bool again = same < 0 && e.state == how::EPOLL && !checked;
    slots_[k] = slot_key(fd, events) | (again ? SAME_AGAIN : 0) | (same >= 0 ? EARLIER : 0);
    if (same >= 0)
        same_[k] = same;
    e.slot = static_cast<int>(k);
    count_ = k + 1;
    slow_count_++;
    return e.slot;
}

void watch_set::end_fill()
{
    // Every descriptor asked for is watched now, and what was watched
    // before was asked for in the previous fill: more watched than asked
    // means some of the previous fill's were not asked for again. Each
    // index add took as it was is a distinct descriptor.
    if (table_watched_ == count_ - slow_count_ + slow_distinct_)
        return;
    for (size_t fd = 0; fd < table_.size(); fd++) {
        entry &e = table_[fd];
        if (e.state != how::NONE && !asked_now(static_cast<int>(fd), e))
            drop(tag_of(static_cast<int>(fd), false), e);
    }
}

void watch_set::note_ready(uint64_t tag, short revents)
{
    int fd = fd_of(tag);
    if (tag & FIXED) {
        fixed_entry *f = find_fixed(fd);
        if (f != nullptr && f->e.state != how::NONE) {
            f->ready = revents;
            f->ready_gen = wait_gen_;
        }
        return;
    }
    entry *e = find(tag);
    if (e == nullptr || e->state == how::NONE || !asked_now(fd, *e))
        return;
    // Into every index of this fill that asked for it, masked as poll masks
    // it by the events asked for there.
    for (int idx = e->slot; idx >= 0;) {
        uint64_t key = slots_[static_cast<size_t>(idx)];
        ready_[static_cast<size_t>(idx)] = static_cast<short>(revents & (slot_events(key) | ALWAYS));
        dirty_.push_back(idx);
        idx = key & EARLIER ? same_[static_cast<size_t>(idx)] : -1;
    }
}

int watch_set::wait(int timeout_ms)
{
    wait_gen_++;
    // The results of an earlier wait in this fill go.
    for (int idx : dirty_)
        ready_[static_cast<size_t>(idx)] = 0;
    dirty_.clear();
    for (std::vector<epoll_event> &l : flow_events_)
        l.clear();
    // Room for every registration of the set's own, so one call reports
    // all of them that are ready, as one poll does, and for FLOW_EVENT_ROOM
    // of the flow paths' beside them (see the top of the file for those
    // that do not fit).
    size_t room = registered_ + 1 + FLOW_EVENT_ROOM;
    if (events_.size() < room)
        events_.resize(std::max(room, 2 * events_.size()));
    int n;
    int count = 0;
    if (polled_.empty()) {
        n = epoll_wait(epfd_, events_.data(), static_cast<int>(room), timeout_ms);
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
            n = epoll_wait(epfd_, events_.data(), static_cast<int>(room), 0);
            if (n < 0)
                return -1;
        }
    }
    for (int i = 0; i < n; i++) {
        const epoll_event &ev = events_[static_cast<size_t>(i)];
        if (ev.data.u64 & FLOW_TAG)
            flow_events_[flow_path_of(ev.data.u64)].push_back(ev);
        else
            note_ready(ev.data.u64, static_cast<short>(ev.events & (EPOLL_ASKABLE | ALWAYS)));
    }
    // A full array may have left a fixed descriptor out behind the paths'
    // events: those few are looked at all the same, so that the loads of
    // the flow paths never keep the frame descriptor, the exit descriptor
    // or the signals waiting for a wake-up.
    if (static_cast<size_t>(n) == room)
        count += poll_fixed_left_out();
    return count + n;
}

int watch_set::poll_fixed_left_out()
{
    pfds_.clear();
    for (const fixed_entry &f : fixed_)
        if (f.e.state == how::EPOLL && f.ready_gen != wait_gen_)
            pfds_.push_back({f.fd, f.e.asked, 0});
    if (pfds_.empty() || poll(pfds_.data(), pfds_.size(), 0) <= 0)
        return 0;
    int count = 0;
    for (const pollfd &p : pfds_) {
        if (p.revents != 0) {
            note_ready(tag_of(p.fd, true), p.revents);
            count++;
        }
    }
    return count;
}

void watch_set::forget(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= table_.size())
        return;
    entry &e = table_[static_cast<size_t>(fd)];
    unmark(fd, e);
    drop(tag_of(fd, false), e);
    e = entry{};
}

// The event loop: the engine's life between its start-up and its end
// (engine_setup.cpp), until the exit descriptor or a stop signal.
//
// Theory of operation
//
// One iteration: a fill of the watch set, which keeps its registrations
// from one iteration to the next and changes only those that differ: let
// libslirp ask for its sockets and lower the timeout, let the relays ask for
// theirs, let the control socket ask for its listening socket and open
// connections and lower the timeout to the nearest connection deadline;
// lower it further for the armed timers and for a pending heap trim
// (heap_trim.hpp); wait (EINTR is retried with the same timeout; the wait
// costs the kernel work in proportion to the ready descriptors, not to the
// open ones), then serve in a fixed order: the frames from the TAP
// descriptor into slirp_input (the one the wait reported and, while more are
// queued, up to FRAME_BATCH: each iteration costs libslirp a pass over all
// its sockets, so queued frames share one), then the TCP connections held
// back when the descriptor has room again, then the host sockets of the TCP
// flow path that the wait reported (with the reserve lent: it accepts
// forwards' connections) and those of the UDP flow path, then an
// exit-descriptor event or a stop signal (either ends the loop, so frames
// that came with it are still delivered and a control request is not),
// then the relays, then the control connections that are ready or due and
// at most one new one (api/server.hpp: none of it waits for a client), then
// slirp_pollfds_poll, then the due timers. When a frame was read, libslirp
// is told that the poll "failed" (select-error 1), as it is when the poll
// timed out. A poll that timed out after a quiet spell first trims the
// heap, so memory freed after a burst goes back.
//
// One wait a wake-up: the flow paths (flow/tcp_flows.hpp, udp_flows.hpp)
// register their host sockets and forwards' sockets in the watch set's
// epoll set itself, with tags of their own, and the wait sorts their
// events out by path (watch_set::flow_events) for each path's serve. So a
// wake-up for a host socket costs one epoll_wait, where a set of each
// path's own, watched as a fixed descriptor, cost one more per path (with
// a descriptor polled on the side, it costs the poll and the epoll_wait(0)
// behind it, as before). Every event the wait gave a path is served in the
// same iteration: an edge-triggered registration is not reported again.
// The events are as old as the wait, older than the frames served ahead of
// them, and the paths allow for that: a flow closed since is known by its
// generation, and for one still open an event is only a reason to look.
//
// Writes to the frame descriptor never wait: it is non-blocking, and a
// frame it has no room for (a BESS peer that does not read; a TAP device
// always takes its frames) is refused at once. What cannot wait is dropped
// and counted by the frame path, as a full device queue drops it: libslirp's
// frames (its TCP sends again), the UDP flow path's datagrams, ICMP errors.
// The TCP flow path holds back instead, its data left in the host sockets
// (tcp_flows.hpp); while it does, and only then, the descriptor is watched
// for room too, and the connections held go on once there is. So a peer
// that also blocks on its own sends to the engine (the simplest relay
// between a TAP device and the socket) is still read, the control socket
// and the exit descriptor are still served, and an idle engine sleeps.
//
// A frame descriptor that is gone for good (end of file with a hang-up on a
// BESS connection, a read error such as EBADFD or EIO from a TAP device
// that has been removed) would be reported by every poll from then on and
// make the loop spin at full CPU. The first such read is handled like any
// other; then the TAP descriptor is no longer watched, one line says so, and
// the loop goes on serving the exit descriptor and the control socket.
//
// Every descriptor that is not fixed is forgotten by the watch set when it
// is created or closed (libslirp's register and unregister callbacks, the
// relays' hooks, the control server's forget), so that a number closed and
// taken again between two fills is registered afresh; and so is every
// socket a flow path opens, before the path registers it (its created
// hook), so that the watch set never removes a flow socket's registration
// for a number it believes is still libslirp's (watch_set.cpp).
//
// The guest's flows cannot take the descriptors the rest needs: the flow
// paths stop at their budget, short of the limit (flow/flow_common.hpp),
// and at the limit itself the guest's new flows are refused, not the
// control socket: a reserve of descriptors is held while guest frames are
// handled and let go around a control request, and, when the table is
// full, down to a floor around the forward relays and slirp_pollfds_poll
// (descriptors.hpp).
//
// Everything runs on this one thread: libslirp's callbacks, the timers and
// the control requests run between two polls, so nothing is locked. A
// multi-queue device's further queues have a thread each (worker.hpp),
// whose frames for libslirp come here through a frame queue and an eventfd
// watched as a fixed entry, and are handed to slirp_input in the frames
// step, after this queue's own. The forwards' TCP connections accepted
// here go to the queues in turn, the guest's SYNs placed on another
// queue and the guest's segments of a worker's connection that reach this
// thread go on to that worker (forward_spread.hpp); the
// workers' eventfds for both are raised once at the end of the step that
// filled their inboxes (the frames, the TCP flow path's host sockets).
#include "engine/event_loop.hpp"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/forward.hpp"
#include "api/server.hpp"
#include "engine/descriptors.hpp"
#include "engine/forward_spread.hpp"
#include "engine/heap_trim.hpp"
#include "engine/slirp_instance.hpp"
#include "engine/stop_signals.hpp"
#include "engine/timers.hpp"
#include "engine/watch_set.hpp"
#include "frame/frame_path.hpp"

namespace {

// The timeout that means "no limit" (the wait receives it as -1).
constexpr uint32_t NO_TIMEOUT = 0xffffffffu;

// What one read from the frame descriptor came to.
enum class frame_read { SERVED, EMPTY, FAILED, GONE };

// Reads one frame from the TAP entry and hands it to the frame path. EMPTY
// when nothing is queued (a read after the first of a batch); GONE when the
// descriptor is gone for good and must no longer be polled.
frame_read serve_frame(frame_path *path, int tap_fd, bool first, short revents, uint8_t *frame_buf, size_t buf_size)
{
    // The descriptor is non-blocking (engine_create): a read after the
    // first does not wait.
    ssize_t n = read(tap_fd, frame_buf, buf_size);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return frame_read::EMPTY;
        perror("do_slirp: read");
        return frame_read_error_is_final(err) ? frame_read::GONE : frame_read::FAILED;
    }
    // What the frame path drops, it drops silently (a guest could flood any log).
    frame_path_from_guest(path, frame_buf, static_cast<size_t>(n), monotonic_now_ms());
    // A zero-byte read is the end of a connection only together with a
    // hang-up or error; alone it is an empty SOCK_SEQPACKET message. After
    // the first read the hang-up is not known: a zero-byte message ends the
    // batch, and the next wait tells.
    if (n == 0 && !first)
        return frame_read::EMPTY;
    return n == 0 && (revents & (POLLHUP | POLLERR)) != 0 ? frame_read::GONE : frame_read::SERVED;
}

// At most this many frames are read in one iteration. A pass of the loop
// costs libslirp a look at every socket it has (thousands with many UDP
// flows open), so frames that are already queued are served together.
constexpr int FRAME_BATCH = 64;

// The control server's forget: the descriptor is about to be closed.
void forget_fd(int fd, void *opaque)
{
    static_cast<watch_set *>(opaque)->forget(fd);
}

}  // namespace

// Serves the frame the wait reported, then, while the descriptor has more
// and none failed, up to FRAME_BATCH in all: each read after the first
// takes what is queued without waiting, so an empty queue costs one call.
bool serve_frames(frame_path *path, int tap_fd, short revents, uint8_t *frame_buf, size_t buf_size)
{
    for (int served = 1;; served++) {
        frame_read r = serve_frame(path, tap_fd, served == 1, revents, frame_buf, buf_size);
        if (r != frame_read::SERVED || served == FRAME_BATCH)
            return r == frame_read::GONE;
    }
}

bool frame_read_error_is_final(int err)
{
    switch (err) {
    case EBADF:      // the descriptor is not open (POLLNVAL)
    case EBADFD:     // a TAP descriptor whose device has been removed
    case EIO:
    case ENXIO:
    case ENODEV:
    case ENOTCONN:
    case ECONNRESET:
    case EPIPE:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}
int engine_run(engine *e)
{
    const int tap_fd = e->in.tap_fd;
    // libslirp reads its clock only in slirp_pollfds_poll. Before the first
    // call its time is 0, and a flow that a frame opens then (the first
    // batch often holds a datagram right behind the ARP request) would get
    // an expiry in the past and be closed by the next fill. With the select
    // error set, the call only reads the clock (no timer is due yet, nothing
    // is queued, no socket is looked at).
    slirp_pollfds_poll(e->slirp, 1, engine_get_revents, &e->watch);
    for (;;) {
        uint32_t timeout = NO_TIMEOUT;
        // The watch set's storage only grows: once it has reached its
        // largest size the loop allocates nothing.
        e->watch.begin_fill();
        slirp_pollfds_fill(e->slirp, &timeout, engine_add_poll, &e->watch);
        if (e->ctx != nullptr)
            api_relays_fill(e->ctx, engine_add_poll, &e->watch, monotonic_now_ms());
        if (e->server != nullptr)
            api_server_fill(e->server, &timeout, monotonic_now_ms(), engine_add_poll, &e->watch);
        e->watch.end_fill();
        // Room on the frame descriptor is waited for only while the TCP
        // flow path holds something back: an idle engine sleeps.
        bool want_room = e->tcp && e->tcp->held();
        if (want_room != e->watching_room) {
            e->watch.set_fixed_events(e->tap_handle, static_cast<short>(POLLIN | POLLHUP | (want_room ? POLLOUT : 0)));
            e->watching_room = want_room;
        }
        timers_lower_timeout(e->data.timer_list, monotonic_now_ms(), &timeout);
        if (e->tcp)
            e->tcp->lower_timeout(monotonic_now_ms(), &timeout);
        if (e->udp)
            e->udp->lower_timeout(monotonic_now_ms(), &timeout);
        heap_trim_lower_timeout(&e->trim, monotonic_now_ms(), &timeout);

        int polled;
        do {
            polled = e->watch.wait(static_cast<int>(timeout));
        } while (polled < 0 && errno == EINTR);
        if (polled < 0)
            return -1;
        if (polled > 0)
            heap_trim_activity(&e->trim, monotonic_now_ms());
        else
            heap_trim_if_idle(&e->trim, monotonic_now_ms());

        // Full while libslirp handles guest frames, which is where guest
        // flows open their host sockets (descriptors.hpp).
        e->reserve.fill();
        short tap_revents = e->watch.fixed_revents(e->tap_handle);
        bool gone = false;
        if ((tap_revents & ~POLLOUT) != 0) {
            e->ends.now_ms = monotonic_now_ms();
            gone = serve_frames(e->path.get(), tap_fd, tap_revents, e->frame_buf, e->frame_buf_size);
            if (gone) {
                fprintf(stderr, "do_slirp: tapfd %d is gone; no longer polling it\n", tap_fd);
                e->watch.remove_fixed(e->tap_handle);
                e->watching_room = false;
                // The guest's SYNs are placed on the other queues.
                if (e->spread)
                    e->spread->loads[0].gone.store(true, std::memory_order_relaxed);
            }
            // One acknowledgement per connection for the whole batch, and
            // the datagrams of a flow in a row sent together.
            if (e->tcp)
                e->tcp->flush(monotonic_now_ms());
            if (e->udp)
                e->udp->flush();
            polled = -1;
        }
        // The further queues' frames for libslirp, which their workers'
        // flow paths did not take (worker.hpp), after queue 0's own: to
        // the main thread's flow paths first (the forwards'), then libslirp.
        bool fed = false;
        e->ends.now_ms = monotonic_now_ms();
        for (const std::unique_ptr<queue_worker> &w : e->workers) {
            if (e->watch.fixed_revents(w->main_handle) != 0 && queue_worker_feed_slirp(w.get(), &e->ends) != 0)
                fed = true;
        }
        if (fed) {
            if (e->tcp)
                e->tcp->flush(monotonic_now_ms());
            if (e->udp)
                e->udp->flush();
            polled = -1;
        }
        // The segments of the workers' connections among them, to their
        // workers (forward_spread.hpp).
        if (e->spread)
            queue_spread_wake(e->spread.get());
        // Room again (or no peer any more, whose writes fail for good): the
        // connections held back go on, after those the frames just served
        // have held.
        if (e->tcp && e->tcp->held() && ((tap_revents & POLLOUT) != 0 || gone))
            e->tcp->resume(monotonic_now_ms());
        // The host side's work, like libslirp's: it accepts connections to
        // forwards, and may use the reserve down to its floor. The events
        // are those of this iteration's wait, all of them served (see the
        // top of the file).
        const std::vector<epoll_event> &tcp_events = e->watch.flow_events(FLOW_PATH_TCP);
        if (e->tcp && !tcp_events.empty()) {
            e->reserve.lend(monotonic_now_ms());
            e->tcp->serve(monotonic_now_ms(), tcp_events.data(), tcp_events.size());
            e->reserve.fill();
            // The connections accepted for the workers.
            if (e->spread)
                queue_spread_wake(e->spread.get());
        }
        // Datagrams from the host side open no socket.
        const std::vector<epoll_event> &udp_events = e->watch.flow_events(FLOW_PATH_UDP);
        if (e->udp && !udp_events.empty())
            e->udp->serve(monotonic_now_ms(), udp_events.data(), udp_events.size());
        if (e->exit_handle >= 0 && e->watch.fixed_revents(e->exit_handle) != 0) {
            fprintf(stderr, "exitfd event\n");
            return 0;
        }
        if (e->watch.fixed_revents(e->signal_handle) != 0) {
            const char *name = stop_signal_read(e->signal_fd.get());
            if (name != nullptr) {
                fprintf(stderr, "signalfd event (%s)\n", name);
                return 0;
            }
        }
        // Before the control request, which may remove a relay. Its
        // clients come from the host side and may use the reserve down to
        // its floor, as connections to libslirp's forwards do.
        if (e->ctx != nullptr) {
            e->reserve.lend(monotonic_now_ms());
            api_relays_serve(e->ctx, engine_get_revents, &e->watch, monotonic_now_ms());
            e->reserve.fill();
        }
        // The reserve is let go only when there is control work: an accept,
        // or a request whose command may open a forward's sockets.
        if (e->server != nullptr && api_server_due(e->server, monotonic_now_ms(), engine_get_revents, &e->watch)) {
            e->reserve.release_to(0);
            api_server_poll(e->server, e->slirp, monotonic_now_ms(), engine_get_revents, forget_fd, &e->watch);
            e->reserve.fill();
        }
        e->reserve.lend(monotonic_now_ms());
        slirp_pollfds_poll(e->slirp, polled <= 0 ? 1 : 0, engine_get_revents, &e->watch);
        e->reserve.fill();
        timers_fire(e->data.timer_list, monotonic_now_ms());
        if (e->tcp)
            e->tcp->fire(monotonic_now_ms());
        if (e->udp)
            e->udp->fire(monotonic_now_ms());
    }
}

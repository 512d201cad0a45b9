// The event loop: the engine's whole life after the startup report.
//
// Theory of operation
//
// Start-up, in this order, each step for a reason:
//   1. engine_data (empty timer list) and the watch set (an epoll set,
//      watch_set.hpp) exist before the instance, because slirp_new may
//      already create timers.
//   2. create_slirp builds the libslirp instance from the network plan.
//   3. The one frame buffer (FRAME_BUFFER_SIZE bytes) is allocated; every
//      frame is read into it, so the loop never allocates for frames.
//   4. The fixed entries are watched: the TAP descriptor (POLLIN|POLLHUP),
//      then the exit descriptor (POLLHUP only, so data written to it is not
//      an event). They stay watched for the whole run, whatever the fills
//      ask for; the loop serves them in this order.
//      Before the control socket, SIGTERM, SIGINT and SIGHUP are blocked
//      and their signalfd becomes a fixed entry too, so a signal from the
//      moment the socket file exists ends the loop like the exit descriptor.
//   5. The control socket and its context are opened before confinement,
//      because the sandbox hides the file system and the seccomp filter may
//      forbid the calls needed to create them.
//   6. SIGPIPE is ignored, so a write to a peer that has gone (a BESS peer,
//      a control client) fails with EPIPE instead of ending the process.
//   7. The sandbox, then the seccomp filter: the filter comes last, after
//      every descriptor of the start-up has been opened. A root engine's
//      sandbox gives up uid 0, so the control socket's file-removal helper
//      (confine/remover.hpp) is forked just before it, with the signals of
//      step 4 already blocked.
//   8. Only then is "1" written to the ready descriptor, once, and the
//      descriptor closed: a caller that sees the byte knows that the network
//      is served and that the requested confinement is in place. A failure
//      before this point leaves it unwritten.
// Steps 1-5 are engine_create, 6-8 engine_confine; both leave what they made
// in the engine record, so a failure anywhere has the one release path.
//
// The end: engine_destroy releases the record in dependency order. libslirp
// goes first (slirp_cleanup closes its sockets and frees its own timers
// through the callbacks, which still need the timer list), then the timers
// left, the frame path, the watch set, the frame buffer, the signal
// descriptor, and the control socket's connections, context, file and
// descriptor. Every released member is cleared, so a second call finds
// nothing to do.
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
// its sockets, so queued frames share one), then an exit-descriptor event or
// a stop signal (either ends the loop, so frames that came with it are still
// delivered and a control request is not), then the control connections
// that are ready or due and at most one new one (api/server.hpp: none of it
// waits for a client), then slirp_pollfds_poll, then the due timers. When a
// frame was read, libslirp is told that the poll "failed" (select-error 1),
// as it is when the poll timed out. A poll that timed out after a quiet
// spell first trims the heap, so memory freed after a burst goes back.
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
// taken again between two fills is registered afresh.
//
// Every frame read goes through the frame path (frame/frame_path.hpp)
// before slirp_input: it reassembles IPv4 fragments itself (libslirp's own
// reassembly writes through a wild pointer on a lone last fragment) and
// IPv6 ones (libslirp has none), and with --disable-host-loopback drops
// frames whose destination is the host's own loopback or unspecified address
// (libslirp only stops translating the gateway address, and would otherwise
// open a host socket to such an address). Frames from libslirp to the guest
// go through it as well.
//
// Before the instance exists the soft descriptor limit is raised to the
// hard one, and libslirp's log goes through the message budget
// (message_budget.hpp). At the limit the guest's new flows are refused, not
// the control socket: a reserve of descriptors is held while guest frames
// are handled and let go around a control request, and, when the table is
// full, down to a floor around the forward relays and slirp_pollfds_poll
// (descriptors.hpp).
//
// Everything runs on this one thread: libslirp's callbacks, the timers and
// the control requests run between two polls, so nothing is locked.
#include "engine/event_loop.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "api/forward.hpp"
#include "api/server.hpp"
#include "api/socket.hpp"
#include "confine/remover.hpp"
#include "confine/sandbox.hpp"
#include "confine/seccomp.hpp"
#include "engine/descriptors.hpp"
#include "engine/heap_trim.hpp"
#include "engine/message_budget.hpp"
#include "engine/packet_pool.hpp"
#include "engine/slirp_instance.hpp"
#include "engine/stop_signals.hpp"
#include "engine/timers.hpp"
#include "engine/watch_set.hpp"
#include "frame/frame_path.hpp"
#include "frame/offload.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"

namespace {

// The timeout that means "no limit" (the wait receives it as -1).
constexpr uint32_t NO_TIMEOUT = 0xffffffffu;

// Writes the ready byte once (retrying EINTR) and closes the descriptor;
// a failed write is not reported.
void signal_ready(int ready_fd)
{
    while (write(ready_fd, "1", 1) < 0 && errno == EINTR) {
    }
    close(ready_fd);
}

// An exit descriptor that is not open is an exit event at the first wait.
// Its number is taken at once by the read end of a pipe whose writer is
// gone (a hang-up), so that no descriptor the engine opens before the wait
// lands on it and hides the event.
void hold_closed_exit_fd(int fd)
{
    if (fd < 0 || fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
        return;
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return;
    close(p[1]);
    if (p[0] != fd) {
        dup3(p[0], fd, O_CLOEXEC);
        close(p[0]);
    }
}

void frame_to_slirp(const uint8_t *frame, size_t len, void *opaque)
{
    frame_ends *ends = static_cast<frame_ends *>(opaque);
    // The guest's TCP connections and UDP flows go to host sockets of
    // their own; what the flow path does not take is libslirp's.
    if (ends->tcp != nullptr && ends->tcp->from_guest(frame, len, ends->now_ms))
        return;
    if (ends->udp != nullptr && ends->udp->from_guest(frame, len, ends->now_ms))
        return;
    slirp_input(ends->slirp, frame, static_cast<int>(len));
}

bool tcp_takes_whole(const uint8_t *frame, size_t len, void *opaque)
{
    tcp_flows *tcp = static_cast<frame_ends *>(opaque)->tcp;
    return tcp != nullptr && tcp->holds(frame, len);
}

ssize_t tcp_segment_to_guest(uint8_t *frame, size_t len, uint32_t mss, void *opaque)
{
    return frame_path_to_guest_tcp(static_cast<frame_ends *>(opaque)->path, frame, len, mss);
}

ssize_t udp_datagram_to_guest(uint8_t *frame, size_t len, void *opaque)
{
    return frame_path_to_guest(static_cast<frame_ends *>(opaque)->path, frame, len);
}

ssize_t udp_run_to_guest(uint8_t *frame, size_t len, uint32_t gso_size, void *opaque)
{
    return frame_path_to_guest_udp(static_cast<frame_ends *>(opaque)->path, frame, len, gso_size);
}

void flows_freed(void *opaque)
{
    heap_trim_freed(static_cast<frame_ends *>(opaque)->trim, monotonic_now_ms());
}

// The control socket's TCP and UDP forwards, on the flow path.
int tcp_forward_listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                       socklen_t guest_len, void *opaque)
{
    return static_cast<tcp_flows *>(opaque)->listen(host, host_len, guest, guest_len);
}

void tcp_forward_unlisten(int handle, void *opaque)
{
    static_cast<tcp_flows *>(opaque)->unlisten(handle);
}

int udp_forward_listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                       socklen_t guest_len, void *opaque)
{
    return static_cast<udp_flows *>(opaque)->listen(host, host_len, guest, guest_len);
}

void udp_forward_unlisten(int handle, void *opaque)
{
    static_cast<udp_flows *>(opaque)->unlisten(handle);
}

ssize_t frame_to_guest(const struct iovec *iov, int iovcnt, void *opaque)
{
    // One write per frame: a TAP device and a SOCK_SEQPACKET connection both
    // take a frame as one unit (a virtio-net header and its frame too).
    int fd = static_cast<frame_ends *>(opaque)->tap_fd;
    if (iovcnt == 1)
        return write(fd, iov[0].iov_base, iov[0].iov_len);
    return writev(fd, iov, iovcnt);
}

// What one read from the frame descriptor came to.
enum class frame_read { SERVED, EMPTY, FAILED, GONE };

// Reads one frame from the TAP entry and hands it to the frame path. EMPTY
// when nothing is queued (a read after the first of a batch); GONE when the
// descriptor is gone for good and must no longer be polled.
frame_read serve_frame(frame_path *path, int tap_fd, bool tap, bool first, short revents, uint8_t *frame_buf,
                       size_t buf_size)
{
    // A TAP descriptor is non-blocking; a BESS connection stays blocking
    // (its peer's frames are written with blocking writes), and a read
    // after the first does not wait.
    ssize_t n = tap || first ? read(tap_fd, frame_buf, buf_size) : recv(tap_fd, frame_buf, buf_size, MSG_DONTWAIT);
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

// Serves the frame the wait reported, then, while the descriptor has more
// and none failed, up to FRAME_BATCH in all: each read after the first
// takes what is queued without waiting, so an empty queue costs one call.
// Returns true when the descriptor is gone for good.
bool serve_frames(frame_path *path, int tap_fd, bool tap, short revents, uint8_t *frame_buf, size_t buf_size)
{
    for (int served = 1;; served++) {
        frame_read r = serve_frame(path, tap_fd, tap, served == 1, revents, frame_buf, buf_size);
        if (r != frame_read::SERVED || served == FRAME_BATCH)
            return r == frame_read::GONE;
    }
}

// The control server's forget: the descriptor is about to be closed.
void forget_fd(int fd, void *opaque)
{
    static_cast<watch_set *>(opaque)->forget(fd);
}

// The frame path's settings for this engine: the loopback guard, the
// offloads when the TAP device has them, the MTUs of both sides; packets
// larger than the guest's MTU are cut for a TAP device (which takes any
// length written to it), not for a BESS peer.
frame_path_config frame_path_plan(const network_config *cfg, bool offloads, uint32_t link_mtu, bool tap,
                                  frame_ends *ends)
{
    frame_path_config c;
    c.guard_loopback = cfg->disable_host_loopback;
    c.vnet_header = offloads;
    c.fit_guest_mtu = tap;
    c.guest_mtu = cfg->mtu;
    c.stack_mtu = link_mtu;
    c.gateway = cfg->gateway.s_addr;
    c.to_stack = frame_to_slirp;
    c.to_guest = frame_to_guest;
    if (!cfg->enable_slirp_tcp)
        c.takes_whole = tcp_takes_whole;
    c.opaque = ends;
    return c;
}

}  // namespace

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

const engine_steps ENGINE_STEPS = {api_ctx_alloc, create_sandbox, enable_seccomp};

engine::~engine()
{
    engine_destroy(this);
}

int engine_create(engine *e, const engine_inputs *in)
{
    e->in = *in;
    if (e->in.steps == nullptr)
        e->in.steps = &ENGINE_STEPS;
    e->data.timer_list = nullptr;
    hold_closed_exit_fd(in->exit_fd);
    if (e->watch.open() < 0)
        return -1;
    e->data.watch = &e->watch;
    e->data.trim = &e->trim;  // libslirp's closes arm the trim (heap_trim_freed)
    e->ends = {nullptr, in->tap_fd};

    // A failure to raise the limit has been reported; the engine runs with
    // the limit it has.
    raise_descriptor_limit();
    limit_libslirp_log();
    // The child opened the TAP device with a virtio-net header only when
    // every offload request succeeded; a BESS connection has none.
    const bool offloads = in->kind.vnet_header;
    // libslirp's MTU, which also sizes the pool's buffers and the frame
    // path's packets to and from libslirp.
    const uint32_t link_mtu = slirp_link_mtu(in->cfg->mtu, offloads);
    // A super-frame from the TAP offloads is longer than a frame can be.
    e->frame_buf_size = offloads ? OFFLOAD_READ_MAX : FRAME_BUFFER_SIZE;
    // Before the instance, so that every packet buffer of libslirp's comes
    // from the pool; without it they stay in the heap.
    packet_pool_enable(link_mtu);
    e->slirp = create_slirp(&e->data, in->cfg, link_mtu);
    if (e->slirp == nullptr) {
        fprintf(stderr, "create_slirp failed\n");
        return -1;
    }
    e->frame_buf = static_cast<uint8_t *>(malloc(e->frame_buf_size));
    if (e->frame_buf == nullptr) {
        fprintf(stderr, "cannot allocate the frame buffer\n");
        return -1;
    }
    e->ends.slirp = e->slirp;
    e->path = frame_path_new(frame_path_plan(in->cfg, offloads, link_mtu, in->kind.tap, &e->ends));
    if (!e->path) {
        fprintf(stderr, "cannot allocate the frame path\n");
        return -1;
    }
    e->data.path = e->path.get();
    e->ends.path = e->path.get();
    e->ends.trim = &e->trim;
    if (!in->cfg->enable_slirp_tcp) {
        tcp_flows_config tc;
        tc.net = in->cfg;
        tc.large_segments = offloads;
        tc.guest_mtu = in->cfg->mtu;
        tc.to_guest = tcp_segment_to_guest;
        tc.freed = flows_freed;
        tc.opaque = &e->ends;
        e->tcp = tcp_flows::create(tc);
        if (!e->tcp) {
            perror("tcp_flows_create");
            return -1;
        }
        e->ends.tcp = e->tcp.get();
        e->tcp_handle = e->watch.add_fixed(e->tcp->epoll_fd(), POLLIN);
    }
    if (!in->cfg->enable_slirp_udp) {
        udp_flows_config uc;
        uc.net = in->cfg;
        uc.to_guest = udp_datagram_to_guest;
        // The frame path sums each datagram only where the guest's kernel
        // will not (no offloads, or fragments).
        uc.to_guest_udp = udp_run_to_guest;
        uc.gro = in->kind.udp_offload;
        uc.freed = flows_freed;
        uc.opaque = &e->ends;
        e->udp = udp_flows::create(uc);
        if (!e->udp) {
            perror("udp_flows_create");
            return -1;
        }
        e->ends.udp = e->udp.get();
        e->udp_handle = e->watch.add_fixed(e->udp->epoll_fd(), POLLIN);
    }

    // A TAP device's reads after the first of a batch must not wait; its
    // writes never do (its send buffer is unlimited).
    if (in->kind.tap) {
        int fl = fcntl(in->tap_fd, F_GETFL);
        if (fl >= 0)
            fcntl(in->tap_fd, F_SETFL, fl | O_NONBLOCK);
    }
    e->tap_handle = e->watch.add_fixed(in->tap_fd, POLLIN | POLLHUP);
    if (in->exit_fd >= 0)
        e->exit_handle = e->watch.add_fixed(in->exit_fd, POLLHUP);
    e->signal_fd.reset(stop_signals_open());
    if (!e->signal_fd.valid())
        return -1;
    e->signal_handle = e->watch.add_fixed(e->signal_fd.get(), POLLIN);

    if (in->api_socket != nullptr) {
        e->listen_fd.reset(api_bindlisten(in->api_socket, &e->api_file));
        if (!e->listen_fd.valid())
            return -1;
        e->ctx = e->in.steps->ctx_alloc(in->cfg);
        if (e->ctx == nullptr) {
            fprintf(stderr, "api_ctx_alloc failed\n");
            return -1;
        }
        // The relays' descriptors are announced as libslirp's are.
        e->ctx->relay_fds = {engine_register_poll_fd, engine_unregister_poll_fd, &e->data};
        if (e->tcp) {
            e->flow_forwards.tcp_listen = tcp_forward_listen;
            e->flow_forwards.tcp_unlisten = tcp_forward_unlisten;
            e->flow_forwards.tcp_opaque = e->tcp.get();
        }
        if (e->udp) {
            e->flow_forwards.udp_listen = udp_forward_listen;
            e->flow_forwards.udp_unlisten = udp_forward_unlisten;
            e->flow_forwards.udp_opaque = e->udp.get();
        }
        if (e->tcp || e->udp)
            e->ctx->flow_forwards = &e->flow_forwards;
        e->server = api_server_new(e->listen_fd.get(), e->ctx);
        if (e->server == nullptr) {
            fprintf(stderr, "api_server_new failed\n");
            return -1;
        }
    }
    return 0;
}

int engine_confine(engine *e)
{
    signal(SIGPIPE, SIG_IGN);

    // A root engine gives up uid 0 in the sandbox and may then no longer
    // unlink in the socket's directory: a helper forked now, still root,
    // does it at the end.
    if (e->in.conf->enable_sandbox && e->in.conf->drop_root && e->api_file.recorded &&
        file_remover_start(&e->api_remover, &e->api_file) < 0) {
        fprintf(stderr, "create_sandbox failed\n");
        return -1;
    }
    if (e->in.conf->enable_sandbox && e->in.steps->sandbox(e->in.conf->drop_root) < 0) {
        fprintf(stderr, "create_sandbox failed\n");
        return -1;
    }
    if (e->in.conf->enable_seccomp && e->in.steps->seccomp() < 0) {
        fprintf(stderr, "enable_seccomp failed\n");
        return -1;
    }
    if (e->in.ready_fd >= 0) {
        signal_ready(e->in.ready_fd);
        e->in.ready_fd = -1;
    }
    return 0;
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
        if (tap_revents != 0) {
            e->ends.now_ms = monotonic_now_ms();
            if (serve_frames(e->path.get(), tap_fd, e->in.kind.tap, tap_revents, e->frame_buf, e->frame_buf_size)) {
                fprintf(stderr, "do_slirp: tapfd %d is gone; no longer polling it\n", tap_fd);
                e->watch.remove_fixed(e->tap_handle);
            }
            // One acknowledgement per connection for the whole batch, and
            // the datagrams of a flow in a row sent together.
            if (e->tcp)
                e->tcp->flush(monotonic_now_ms());
            if (e->udp)
                e->udp->flush();
            polled = -1;
        }
        // The host side's work, like libslirp's: it accepts connections to
        // forwards, and may use the reserve down to its floor.
        if (e->tcp && e->watch.fixed_revents(e->tcp_handle) != 0) {
            e->reserve.lend(monotonic_now_ms());
            e->tcp->serve(monotonic_now_ms());
            e->reserve.fill();
        }
        // Datagrams from the host side open no socket.
        if (e->udp && e->watch.fixed_revents(e->udp_handle) != 0)
            e->udp->serve(monotonic_now_ms());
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

void engine_destroy(engine *e)
{
    // libslirp first: its clean-up closes its sockets and frees its own
    // timers through the callbacks, which need the timer list.
    if (e->slirp != nullptr) {
        slirp_cleanup(e->slirp);
        e->slirp = nullptr;
    }
    g_slist_free_full(e->data.timer_list, g_free);
    e->data.timer_list = nullptr;
    // The flow path's sockets close with it; the watch set is closed below.
    e->tcp.reset();
    e->tcp_handle = -1;
    e->udp.reset();
    e->udp_handle = -1;
    e->data.path = nullptr;
    e->path.reset();
    e->ends = {nullptr, -1};
    // After libslirp: its clean-up forgets each socket in the watch set.
    e->data.watch = nullptr;
    e->watch.close();
    free(e->frame_buf);
    e->frame_buf = nullptr;
    e->signal_fd.reset();
    e->reserve.release_to(0);
    api_server_free(e->server);
    e->server = nullptr;
    api_ctx_release(e->ctx);
    e->ctx = nullptr;
    // Through the directory descriptor taken at bind: the sandbox may hide
    // the path by now, and only the socket bind created is removed.
    socket_file_remove(&e->api_file);
    file_remover_finish(&e->api_remover);
    e->listen_fd.reset();
    e->tap_handle = -1;
    e->exit_handle = -1;
    e->signal_handle = -1;
}

int engine_main(const engine_inputs *in)
{
    engine e;
    int rc = -1;
    if (engine_create(&e, in) == 0 && engine_confine(&e) == 0)
        rc = engine_run(&e);
    // Every end of the engine, start-up failures included, says so once.
    fprintf(stderr, "do_slirp is exiting\n");
    engine_destroy(&e);
    return rc;
}

int do_slirp(int tap_fd, frame_descriptor_kind kind, int exit_fd, int ready_fd, const char *api_socket,
             const network_config *cfg, const confinement_plan *conf)
{
    const engine_inputs in = {tap_fd, kind, exit_fd, ready_fd, api_socket, cfg, conf, &ENGINE_STEPS};
    return engine_main(&in);
}

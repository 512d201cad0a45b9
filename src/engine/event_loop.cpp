// The event loop: the engine's whole life after the startup report.
//
// Theory of operation
//
// Start-up, in this order, each step for a reason:
//   1. engine_data (TAP descriptor, empty timer list) and the poll set exist
//      before the instance, because slirp_new may already create timers.
//   2. create_slirp builds the libslirp instance from the network plan.
//   3. The one frame buffer (FRAME_BUFFER_SIZE bytes) is allocated; every
//      frame is read into it, so the loop never allocates for frames.
//   4. The fixed poll entries are appended: index 0 the TAP descriptor
//      (G_IO_IN|G_IO_HUP), then the exit descriptor (G_IO_HUP only, so data
//      written to it is not an event), then the control socket. They keep
//      these indices for the whole run; libslirp's entries follow them.
//      Before the control socket, SIGTERM, SIGINT and SIGHUP are blocked
//      and their signalfd becomes a fixed entry too, so a signal from the
//      moment the socket file exists ends the loop like the exit descriptor.
//   5. The control socket and its context are opened before confinement,
//      because the sandbox hides the file system and the seccomp filter may
//      forbid the calls needed to create them.
//   6. SIGPIPE is ignored, so a write to a peer that has gone (a BESS peer,
//      a control client) fails with EPIPE instead of ending the process.
//   7. The sandbox, then the seccomp filter: the filter comes last, after
//      every descriptor of the start-up has been opened.
//   8. Only then is "1" written to the ready descriptor, once, and the
//      descriptor closed: a caller that sees the byte knows that the network
//      is served and that the requested confinement is in place. A failure
//      before this point leaves it unwritten.
//
// One iteration: shrink the poll set to the fixed entries, let libslirp
// append its sockets and lower the timeout, lower it further for the armed
// timers, g_poll (EINTR is retried with the same timeout), then serve in a
// fixed order: one frame from the TAP descriptor into slirp_input, then an
// exit-descriptor event or a stop signal (either ends the loop, so a frame
// that came with it is still delivered and a control request is not), then
// one control request, then slirp_pollfds_poll, then the due timers. When a
// frame was read, libslirp is told that the poll "failed" (select-error 1),
// as it is when the poll timed out.
//
// A frame descriptor that is gone for good (end of file with a hang-up on a
// BESS connection, a read error such as EBADFD or EIO from a TAP device
// that has been removed) would be reported by every poll from then on and
// make the loop spin at full CPU. The first such read is handled like any
// other; then the TAP entry's descriptor is set to -1, which g_poll ignores
// while the entry keeps its index, one line says so, and the loop goes on
// serving the exit descriptor and the control socket.
//
// Every frame read goes through the frame path (frame/frame_path.hpp)
// before slirp_input: it reassembles IPv4 fragments itself (libslirp's own
// reassembly writes through a wild pointer on a lone last fragment), drops
// IPv6 fragments, and with --disable-host-loopback drops frames whose
// destination is the host's own loopback or unspecified address (libslirp
// only stops translating the gateway address, and would otherwise open a
// host socket to such an address). Frames from libslirp to the guest go
// through it as well.
//
// Everything runs on this one thread: libslirp's callbacks, the timers and
// the control requests run between two polls, so nothing is locked.
#include "engine/event_loop.hpp"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/requests.hpp"
#include "api/socket.hpp"
#include "confine/sandbox.hpp"
#include "confine/seccomp.hpp"
#include "engine/slirp_instance.hpp"
#include "engine/stop_signals.hpp"
#include "engine/timers.hpp"
#include "frame/frame_path.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"

namespace {

// Index of the TAP entry in the poll set.
constexpr int TAP_INDEX = 0;

// The poll timeout that means "no limit" (g_poll receives it as -1).
constexpr uint32_t NO_TIMEOUT = 0xffffffffu;

// Writes the ready byte once (retrying EINTR) and closes the descriptor;
// a failed write is not reported.
void signal_ready(int ready_fd)
{
    while (write(ready_fd, "1", 1) < 0 && errno == EINTR) {
    }
    close(ready_fd);
}

// The frame path's two ends: libslirp, and the frame descriptor.
struct frame_ends {
    Slirp *slirp;
    int tap_fd;
};

void frame_to_slirp(const uint8_t *frame, size_t len, void *opaque)
{
    slirp_input(static_cast<frame_ends *>(opaque)->slirp, frame, static_cast<int>(len));
}

ssize_t frame_to_guest(const void *frame, size_t len, void *opaque)
{
    // One write per frame: a TAP device and a SOCK_SEQPACKET connection both
    // take a frame as one unit.
    return write(static_cast<frame_ends *>(opaque)->tap_fd, frame, len);
}

// Reads one frame from the TAP entry and hands it to the frame path. Returns
// true when the descriptor is gone for good and must no longer be polled.
bool serve_frame(frame_path *path, int tap_fd, gushort revents, uint8_t *frame_buf)
{
    ssize_t n = read(tap_fd, frame_buf, FRAME_BUFFER_SIZE);
    if (n < 0) {
        int err = errno;
        perror("do_slirp: read");
        return frame_read_error_is_final(err);
    }
    // What the frame path drops, it drops silently (a guest could flood any log).
    frame_path_from_guest(path, frame_buf, static_cast<size_t>(n), monotonic_now_ms());
    // A zero-byte read is the end of a connection only together with a
    // hang-up or error; alone it is an empty SOCK_SEQPACKET message.
    return n == 0 && (revents & (G_IO_HUP | G_IO_ERR)) != 0;
}

}  // namespace

bool frame_read_error_is_final(int err)
{
    switch (err) {
    case EBADF:      // the descriptor is not open (G_IO_NVAL)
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

int do_slirp(int tap_fd, int exit_fd, int ready_fd, const char *api_socket,
             const network_config *cfg, const confinement_plan *conf)
{
    engine_data data = {};
    data.tap_fd = tap_fd;
    data.timer_list = nullptr;

    GArray *pollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
    uint8_t *frame_buf = nullptr;
    frame_ends ends = {nullptr, tap_fd};
    frame_path_ptr path;
    api_ctx *ctx = nullptr;
    int listen_fd = -1;
    int exit_index = -1;
    int signal_fd = -1;
    int signal_index = -1;
    int api_index = -1;
    int fixed = 0;
    int rc = -1;

    Slirp *slirp = create_slirp(&data, cfg);
    if (slirp == nullptr) {
        fprintf(stderr, "create_slirp failed\n");
        goto startup_failed;
    }
    frame_buf = static_cast<uint8_t *>(malloc(FRAME_BUFFER_SIZE));
    if (frame_buf == nullptr)
        goto startup_failed;
    ends.slirp = slirp;
    path = frame_path_new({cfg->disable_host_loopback, frame_to_slirp, frame_to_guest, &ends});
    if (!path)
        goto startup_failed;
    data.path = path.get();

    poll_set_append(pollfds, tap_fd, G_IO_IN | G_IO_HUP);
    if (exit_fd >= 0)
        exit_index = poll_set_append(pollfds, exit_fd, G_IO_HUP);
    signal_fd = stop_signals_open();
    if (signal_fd < 0)
        goto startup_failed;
    signal_index = poll_set_append(pollfds, signal_fd, G_IO_IN);
    fixed = static_cast<int>(pollfds->len);

    if (api_socket != nullptr) {
        listen_fd = api_bindlisten(api_socket);
        if (listen_fd < 0)
            goto startup_failed;
        ctx = api_ctx_alloc(cfg);
        if (ctx == nullptr) {
            fprintf(stderr, "api_ctx_alloc failed\n");
            goto startup_failed;
        }
        api_index = poll_set_append(pollfds, listen_fd, G_IO_IN | G_IO_HUP);
        fixed = static_cast<int>(pollfds->len);
    }

    signal(SIGPIPE, SIG_IGN);

    if (conf->enable_sandbox && create_sandbox() < 0) {
        fprintf(stderr, "create_sandbox failed\n");
        goto finish;
    }
    if (conf->enable_seccomp && enable_seccomp() < 0) {
        fprintf(stderr, "enable_seccomp failed\n");
        goto finish;
    }
    if (ready_fd >= 0)
        signal_ready(ready_fd);

    for (;;) {
        uint32_t timeout = NO_TIMEOUT;
        // Shrinking keeps the array's storage: once it has reached its
        // largest size the loop allocates nothing.
        g_array_set_size(pollfds, fixed);
        slirp_pollfds_fill(slirp, &timeout, engine_add_poll, pollfds);
        timers_lower_timeout(data.timer_list, monotonic_now_ms(), &timeout);

        // The data pointer is taken after the fill: appending may move it.
        GPollFD *fds = reinterpret_cast<GPollFD *>(pollfds->data);
        int polled;
        do {
            polled = g_poll(fds, pollfds->len, static_cast<gint>(timeout));
        } while (polled < 0 && errno == EINTR);
        if (polled < 0)
            goto finish;

        GPollFD &tap = fds[TAP_INDEX];
        if (tap.revents != 0) {
            if (serve_frame(path.get(), tap_fd, tap.revents, frame_buf)) {
                fprintf(stderr, "do_slirp: tapfd %d is gone; no longer polling it\n", tap_fd);
                tap.fd = -1;
            }
            polled = -1;
        }
        if (exit_index >= 0 && fds[exit_index].revents != 0) {
            fprintf(stderr, "exitfd event\n");
            rc = 0;
            goto finish;
        }
        if (fds[signal_index].revents != 0) {
            const char *name = stop_signal_read(signal_fd);
            if (name != nullptr) {
                fprintf(stderr, "signalfd event (%s)\n", name);
                rc = 0;
                goto finish;
            }
        }
        if (api_index >= 0 && fds[api_index].revents != 0) {
            fprintf(stderr, "apifd event\n");
            int api_rc = api_handler(slirp, listen_fd, ctx);
            if (api_rc < 0)
                fprintf(stderr, "api_handler: rc=%d\n", api_rc);
        }
        slirp_pollfds_poll(slirp, polled <= 0 ? 1 : 0, engine_get_revents, pollfds);
        timers_fire(data.timer_list, monotonic_now_ms());
    }

finish:
    // Every exit after the control socket's context was created.
    fprintf(stderr, "do_slirp is exiting\n");
    free(frame_buf);
    if (ctx != nullptr) {
        api_ctx_release(ctx);
        unlink(api_socket);
    }
    g_array_free(pollfds, TRUE);
    close(signal_fd);
    return rc;

startup_failed:
    // Before the context exists: a socket file that bind created stays.
    fprintf(stderr, "do_slirp is exiting\n");
    free(frame_buf);
    g_array_free(pollfds, TRUE);
    if (signal_fd >= 0)
        close(signal_fd);
    return -1;
}

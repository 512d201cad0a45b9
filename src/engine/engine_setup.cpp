// The engine's start-up and end: the parts made and joined in order, the
// confinement and the ready byte, and their release. The loop between them
// is event_loop.cpp; the adapters that join the parts, frame_ends.cpp.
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
// A multi-queue device's further queues (engine_inputs::more_queues) each
// get a worker (worker.hpp): its records are made in step 4, with the main
// thread's, and its eventfd for libslirp's frames becomes a fixed entry;
// its thread is started in step 7, after the sandbox (whose namespaces need
// a process of one thread) and before the seccomp filter, which is then
// loaded for every thread at once (SECCOMP_FILTER_FLAG_TSYNC). The stop
// signals are blocked in step 4, so every thread has them blocked. The
// ready byte comes after both, when every queue is served. Every end, a
// failed start-up after the threads included, stops and joins them before
// "do_slirp is exiting" and before anything they use is released. With one
// queue there is no worker, no thread, and the filter is loaded as ever.
// Each queue's flow tables draw on an equal part of the descriptor budget.
// With several queues and the TCP flow path, the spread of the TCP
// connections (forward_spread.hpp: the registry, every queue's count, the
// inboxes) is made in step 4 too, before the main thread's flow tables,
// and each worker's inbox (a frame_queue and an eventfd, a fixed entry of
// the worker's) joins it as the worker is made.
//
// Before the instance exists the soft descriptor limit is raised to the
// hard one (the flow paths keep within a budget short of it, and at the
// limit the loop keeps a reserve of descriptors for the control socket:
// event_loop.cpp), and libslirp's log goes through the
// message budget (message_budget.hpp).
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
// The frame path and the flow paths are joined by the adapters of
// frame_ends.hpp, with the frame_ends record as their opaque. The flow
// paths register their host sockets in the watch set's own epoll set
// (shared_epoll), so the loop's one wait reports them too, and tell it of
// every socket they open before registering it (flow_socket_created, which
// makes the watch set forget any record of that number: watch_set.cpp).
//
// The end: engine_destroy releases the record in dependency order. libslirp
// goes first (slirp_cleanup closes its sockets and frees its own timers
// through the callbacks, which still need the timer list), then the timers
// left, the frame path, the watch set, the frame buffer, the signal
// descriptor, and the control socket's connections, context, file and
// descriptor. Every released member is cleared, so a second call finds
// nothing to do.
#include "engine/event_loop.hpp"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/forward.hpp"
#include "api/server.hpp"
#include "api/socket.hpp"
#include "confine/remover.hpp"
#include "confine/sandbox.hpp"
#include "confine/seccomp.hpp"
#include "engine/descriptors.hpp"
#include "engine/frame_ends.hpp"
#include "engine/heap_trim.hpp"
#include "engine/message_budget.hpp"
#include "engine/slirp_instance.hpp"
#include "engine/stop_signals.hpp"
#include "engine/watch_set.hpp"
#include "frame/frame_path.hpp"
#include "frame/offload.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"

namespace {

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

}  // namespace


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
    e->ends.watch = &e->watch;

    // A failure to raise the limit has been reported; the engine runs with
    // the limit it has.
    raise_descriptor_limit();
    limit_libslirp_log();
    // Every allocation of 16 KiB or more gets a mapping of its own, from the
    // first one on; the C library would otherwise move this threshold up
    // with the first such block freed. libslirp's packet buffers (its link
    // MTU plus headers, 16.5 KiB with the TAP offloads) then stay out of the
    // heap: there they fell between its socket records, one record every
    // 17 KiB, and its pass over all sockets missed the cache at each; and
    // their freed space let its 128 KiB socket buffers start in the heap,
    // where growing one to its final size (tcp_mss) copied all 128 KiB into
    // a new mapping and made it resident, even for a connection that never
    // carries a byte.
    mallopt(M_MMAP_THRESHOLD, 16 * 1024);
    // The child opened the TAP device with a virtio-net header only when
    // every offload request succeeded; a BESS connection has none.
    const bool offloads = in->kind.vnet_header;
    // libslirp's MTU, which also sizes the frame path's packets to and from
    // libslirp.
    const uint32_t link_mtu = slirp_link_mtu(in->cfg->mtu, offloads);
    // A super-frame from the TAP offloads is longer than a frame can be.
    e->frame_buf_size = offloads ? OFFLOAD_READ_MAX : FRAME_BUFFER_SIZE;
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
    // With several queues, each queue's flow tables draw on an equal part
    // of the descriptor budget, so that together they keep within it.
    const size_t queues = 1 + in->more_queue_count;
    // The forwards' UDP flows are the main thread's; the other queues'
    // tables learn which they are (flow_common.hpp).
    if (queues > 1)
        e->udp_forwards = std::make_unique<flow_registry>();
    // The forwards' TCP connections go to the queues in turn, and the
    // guest's own to the least loaded queue; the workers' inboxes join the
    // spread as they are made.
    if (queues > 1 && !in->cfg->enable_slirp_tcp) {
        e->spread = std::make_unique<queue_spread>(queues);
        e->ends.spread = e->spread.get();
        e->ends.shared = e->spread.get();
        e->ends.owners = &e->spread->owners;
    }
    if (flow_paths_open(&e->ends, in->cfg, in->kind, queues, &e->tcp, &e->udp, e->udp_forwards.get(), true) < 0)
        return -1;

    // The frame descriptor is non-blocking, whatever its kind: a read after
    // the first of a batch must not wait, and a write must never (a BESS
    // peer that does not read would stop the engine, and one that blocks on
    // its own sends to the engine would stay stuck with it).
    int fl = fcntl(in->tap_fd, F_GETFL);
    if (fl >= 0)
        fcntl(in->tap_fd, F_SETFL, fl | O_NONBLOCK);
    e->tap_handle = e->watch.add_fixed(in->tap_fd, POLLIN | POLLHUP);
    if (in->exit_fd >= 0)
        e->exit_handle = e->watch.add_fixed(in->exit_fd, POLLHUP);
    // Each further queue's worker, its thread started by engine_confine.
    for (size_t i = 0; i < in->more_queue_count; i++) {
        e->workers.push_back(std::make_unique<queue_worker>());
        queue_worker *w = e->workers.back().get();
        if (queue_worker_create(w, in->more_queues[i], in->cfg, in->kind, link_mtu, e->frame_buf_size, queues,
                                e->udp_forwards.get(), e->spread.get(),
                                static_cast<uint32_t>(i + 1)) < 0)
            return -1;
        w->main_handle = e->watch.add_fixed(w->to_slirp_event.get(), POLLIN);
        if (e->spread)
            e->spread->inboxes.push_back(&w->inbox);
    }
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
    // The queues' threads after the sandbox (its namespaces need a process
    // of one thread) and before the filter, which then holds for all of
    // them; the stop signals are blocked by now (engine_create), and so
    // are they in every thread.
    for (size_t i = 0; i < e->workers.size(); i++) {
        if (queue_worker_start(e->workers[i].get(), i + 1) < 0)
            return -1;
    }
    if (e->in.conf->enable_seccomp && e->in.steps->seccomp(!e->workers.empty()) < 0) {
        fprintf(stderr, "enable_seccomp failed\n");
        return -1;
    }
    if (e->in.ready_fd >= 0) {
        signal_ready(e->in.ready_fd);
        e->in.ready_fd = -1;
    }
    return 0;
}

void engine_stop_workers(engine *e)
{
    for (const std::unique_ptr<queue_worker> &w : e->workers)
        queue_worker_stop(w.get());
}

void engine_destroy(engine *e)
{
    // The workers first: they use their records until they are joined.
    engine_stop_workers(e);
    e->workers.clear();
    // libslirp first: its clean-up closes its sockets and frees its own
    // timers through the callbacks, which need the timer list.
    if (e->slirp != nullptr) {
        slirp_cleanup(e->slirp);
        e->slirp = nullptr;
    }
    g_slist_free_full(e->data.timer_list, g_free);
    e->data.timer_list = nullptr;
    // The flow paths' sockets close with them, and so their registrations
    // in the watch set's epoll set, which is closed below.
    e->tcp.reset();
    e->udp.reset();
    // After every table that records in its registry.
    e->spread.reset();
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
    e->watching_room = false;
    e->exit_handle = -1;
    e->signal_handle = -1;
}

int engine_main(const engine_inputs *in)
{
    engine e;
    int rc = -1;
    if (engine_create(&e, in) == 0 && engine_confine(&e) == 0)
        rc = engine_run(&e);
    // No thread is left once the engine says it is exiting.
    engine_stop_workers(&e);
    // Every end of the engine, start-up failures included, says so once.
    fprintf(stderr, "do_slirp is exiting\n");
    engine_destroy(&e);
    return rc;
}

int do_slirp(int tap_fd, frame_descriptor_kind kind, int exit_fd, int ready_fd, const char *api_socket,
             const network_config *cfg, const confinement_plan *conf)
{
    return do_slirp_queues(&tap_fd, 1, kind, exit_fd, ready_fd, api_socket, cfg, conf);
}

int do_slirp_queues(const int *tap_fds, size_t count, frame_descriptor_kind kind, int exit_fd, int ready_fd,
                    const char *api_socket, const network_config *cfg, const confinement_plan *conf)
{
    engine_inputs in = {tap_fds[0], kind, exit_fd, ready_fd, api_socket, cfg, conf, &ENGINE_STEPS};
    in.more_queues = count > 1 ? tap_fds + 1 : nullptr;
    in.more_queue_count = count - 1;
    return engine_main(&in);
}

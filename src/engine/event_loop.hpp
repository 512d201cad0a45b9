// The engine: start-up, confinement, the ready byte and the poll loop, held
// in one record that owns everything it opens. The start-up and the end are
// engine_setup.cpp, the loop event_loop.cpp, and the adapters between the
// parts frame_ends.hpp.
#pragma once

#include <glib.h>
#include <slirp/libslirp.h>
#include <stdint.h>

#include "confine/remover.hpp"
#include "engine/descriptors.hpp"
#include "engine/frame_ends.hpp"
#include "engine/heap_trim.hpp"
#include "engine/slirp_instance.hpp"
#include "engine/watch_set.hpp"
#include "engine/worker.hpp"
#include "api/forward.hpp"
#include "flow/tcp_flows.hpp"
#include "flow/udp_flows.hpp"
#include "frame/frame_path.hpp"
#include "plan/owned_fd.hpp"
#include "plan/unix_socket.hpp"

#include <memory>
#include <vector>

struct api_ctx;
struct api_server;
struct network_config;
struct confinement_plan;

// Size of the one frame buffer the loop reads into.
constexpr int FRAME_BUFFER_SIZE = 65536;

// The start-up steps that depend on the world outside the engine, as
// replaceable calls: the program always runs the real ones (ENGINE_STEPS);
// the unit tests replace one to see the engine fail at that step.
struct engine_steps {
    api_ctx *(*ctx_alloc)(const network_config *cfg);  // api_ctx_alloc
    int (*sandbox)(bool drop_root);                      // create_sandbox
    int (*seccomp)(bool all_threads);                    // enable_seccomp
};

// The real steps.
extern const engine_steps ENGINE_STEPS;

// What the attachment made of the frame descriptor; the launcher learns it
// from the attachment, so the engine does not reach into it.
struct frame_descriptor_kind {
    bool tap;          // a TAP device (false: a BESS connection)
    bool vnet_header;  // frames carry a virtio-net header (the TAP offloads are on)
    bool udp_offload;  // and UDP segmentation offload is on too
};

// What the launcher hands the engine. Every pointer must outlive the engine.
struct engine_inputs {
    int tap_fd;                    // frames both ways; not owned (the caller closes it)
    frame_descriptor_kind kind;    // what tap_fd is
    int exit_fd;                   // -1 when not given; not owned
    int ready_fd;                  // -1 when not given; closed once the byte is written
    const char *api_socket;        // the control socket's path; null when not given
    const network_config *cfg;     // the network plan
    const confinement_plan *conf;  // the confinement steps taken before the ready byte
    const engine_steps *steps;     // null: ENGINE_STEPS
    // The TAP device's further queues (a multi-queue device: tap_fd is its
    // first), of the same kind; not owned. None: one queue.
    const int *more_queues = nullptr;
    size_t more_queue_count = 0;
};

// The running engine. It holds every resource of the start-up; engine_destroy
// (also run by the destructor) releases them. libslirp keeps a pointer to
// `data`, so the record stays where engine_create filled it.
struct engine {
    engine() = default;
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;
    ~engine();

    engine_inputs in = {};
    engine_data data = {};         // libslirp's opaque: timers, frame path, watch set
    watch_set watch;               // the fixed descriptors, libslirp's and the control socket's (epoll),
                                   // which the flow paths' host sockets share
    Slirp *slirp = nullptr;        // released with slirp_cleanup
    uint8_t *frame_buf = nullptr;  // frame_buf_size bytes
    size_t frame_buf_size = FRAME_BUFFER_SIZE;  // larger with the TAP offloads (super-frames)
    frame_ends ends = {nullptr, -1};  // the frame path's sinks' opaque
    frame_path_ptr path;           // every frame between the descriptor and libslirp
    // The flow paths register their host sockets in watch's epoll set
    // (shared_epoll); its wait sorts their events out (flow_events).
    std::unique_ptr<tcp_flows> tcp;  // the guest's TCP on host sockets; null with --enable-slirp-tcp
    std::unique_ptr<udp_flows> udp;  // the guest's UDP on host sockets; null with --enable-slirp-udp
    flow_forward_ops flow_forwards = {};  // the control socket's forwards on them
    owned_fd signal_fd;            // SIGTERM, SIGINT, SIGHUP (stop_signals_open)
    descriptor_reserve reserve;    // held while libslirp handles guest frames
    api_ctx *ctx = nullptr;        // the control socket's context
    owned_fd listen_fd;            // the control socket
    socket_file api_file;          // the control socket's file, removed at the end
    file_remover api_remover;      // removes it instead when the sandbox drops root
    int tap_handle = -1;           // watch-set handle of the TAP descriptor
    bool watching_room = false;    // it is watched for POLLOUT too (the TCP flow path is held back)
    int exit_handle = -1;          // of the exit descriptor, -1 when none
    int signal_handle = -1;        // of the signal descriptor
    api_server *server = nullptr;  // the control socket's connections; null when none
    heap_trim trim;                // returns the heap's free pages after bursts
    // One a further queue (in.more_queues), each with a thread of its own
    // from engine_confine on (worker.hpp); none with one queue.
    std::unique_ptr<flow_registry> udp_forwards;  // the forwards' UDP flows, with several queues
    // The forwards' TCP connections spread over the queues (forward_spread.hpp);
    // null with one queue or --enable-slirp-tcp.
    std::unique_ptr<queue_spread> spread;
    std::vector<std::unique_ptr<queue_worker>> workers;
};

// Start-up up to confinement: the watch set, the libslirp instance, the
// frame buffer and path, the fixed watched descriptors (TAP, exit, signals),
// the control socket and its context. Returns 0, or -1
// after the failure's message; what was made stays in e for engine_destroy.
int engine_create(engine *e, const engine_inputs *in);

// SIGPIPE ignored, the sandbox as the plan asks, the further queues'
// threads, the seccomp filter as the plan asks (for every thread), then the
// ready byte. Returns 0, or -1 after the failure's message (the threads
// started are stopped by engine_stop_workers or engine_destroy).
int engine_confine(engine *e);

// The loop, until the exit descriptor reports an event or a stop signal
// arrives. Returns 0 after either, -1 when the poll itself failed.
int engine_run(engine *e);

// Tells every queue's worker to stop and joins its thread: afterwards the
// engine runs on the calling thread alone. Safe to call again.
void engine_stop_workers(engine *e);

// Releases everything e holds (the workers stopped first) (the libslirp instance, its timers, the frame
// path, the poll set, the frame buffer, the signal descriptor, the control
// socket's context and descriptor) and
// removes the control socket's file. Safe to call again; prints nothing.
void engine_destroy(engine *e);

// The engine's whole life: create, confine, run, then "do_slirp is exiting"
// and destroy, on every end. Returns 0 after the exit event or a stop
// signal, -1 on failure (reported).
int engine_main(const engine_inputs *in);

// Runs the engine on tap_fd (of the given kind) until the exit descriptor
// reports an event. exit_fd and ready_fd are -1 when not given, api_socket
// null when not given; cfg must outlive the call; conf names the
// confinement steps taken before the ready byte. Returns 0 after the exit
// event, -1 on failure. Does not close tap_fd.
int do_slirp(int tap_fd, frame_descriptor_kind kind, int exit_fd, int ready_fd, const char *api_socket,
             const network_config *cfg, const confinement_plan *conf);
// The same on a multi-queue TAP device: tap_fds[0] to tap_fds[count - 1],
// its queues (count >= 1; 1 is do_slirp). Closes none of them.
int do_slirp_queues(const int *tap_fds, size_t count, frame_descriptor_kind kind, int exit_fd, int ready_fd,
                    const char *api_socket, const network_config *cfg, const confinement_plan *conf);

// Reads the frames of one queue, tap_fd, into its frame path: the one the
// wait reported (revents) and, while more are queued, up to FRAME_BATCH
// in all. Returns true when the descriptor is gone for good.
bool serve_frames(frame_path *path, int tap_fd, short revents, uint8_t *frame_buf, size_t buf_size);

// True when a read error on the frame descriptor shows that it will never
// deliver again (EBADFD from a removed TAP device, EIO, ECONNRESET, ...);
// false for transient conditions (EAGAIN, EINTR, ENOBUFS, ENOMEM, ...).
bool frame_read_error_is_final(int err);

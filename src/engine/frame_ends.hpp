// The small adapters between the engine's parts, each taking the
// frame_ends record (or a flow table, for a forward) as its opaque: the
// frame path's two ends (the flow paths with libslirp behind them, and the
// frame descriptor), the flow paths' sinks toward the guest through the
// frame path, their report of freed memory and of the sockets they open,
// and the control socket's forwards on them. Each record belongs to one
// thread: the main loop's, or a further queue's worker (worker.hpp), whose
// frames for libslirp go to the main thread through a frame_queue.
#pragma once

#include <slirp/libslirp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "engine/heap_trim.hpp"
#include "flow/tcp_flows.hpp"
#include "flow/udp_flows.hpp"
#include "frame/frame_path.hpp"

class frame_queue;
struct queue_spread;
class watch_set;
struct network_config;
struct frame_descriptor_kind;

// The frame path's two ends: libslirp (behind the TCP and UDP flow paths,
// when there are), and the frame descriptor; and what the flow path's own
// sinks need.
struct frame_ends {
    Slirp *slirp;
    int tap_fd;
    tcp_flows *tcp = nullptr;     // null with --enable-slirp-tcp
    udp_flows *udp = nullptr;     // null with --enable-slirp-udp
    frame_path *path = nullptr;   // the flow path's segments go through it
    heap_trim *trim = nullptr;    // told when the flow path frees connections
    watch_set *watch = nullptr;   // whose epoll set the flow paths share
    int64_t now_ms = 0;           // of the frames being served
    // A worker's: the frames for libslirp (on the main thread) go here
    // instead of to slirp_input, which is null then; handed counts them.
    frame_queue *to_main = nullptr;
    size_t handed = 0;
    // Several queues (forward_spread.hpp): the registry of the connections
    // handed or placed on another queue, given to this queue's TCP table,
    // and this queue's number (0: the main thread's).
    flow_owners *owners = nullptr;
    uint32_t queue = 0;
    // The main thread's: the spread, which its TCP table hands accepted
    // connections to and which the frames no table takes are looked up in
    // before libslirp; and the queue whose frames are being fed (0: its own).
    queue_spread *spread = nullptr;
    uint32_t from_queue = 0;
    // Several queues, every queue's: the spread as the tables share it,
    // whose counts place the guest's SYNs (queue_spread_place); and true
    // while the frames being served were sent on to this queue by another
    // (a worker's inbox), whose SYNs are not placed again. Null: one
    // queue, or libslirp carries TCP.
    queue_spread *shared = nullptr;
    bool routed = false;
};

// The frame path's settings for a queue of the frame descriptor (of kind
// tap or not, with the offloads or not): the loopback guard, the MTUs of
// both sides (link_mtu is libslirp's), packets larger than the guest's MTU
// cut for a TAP device (which takes any length written to it), not for a
// BESS peer; its sinks are the adapters below, with ends as their opaque.
frame_path_config frame_path_plan(const network_config *cfg, bool offloads, uint32_t link_mtu, bool tap,
                                  frame_ends *ends);

// The TCP and UDP flow paths of one queue (each unless libslirp carries
// that protocol), joined to ends (whose watch, path and trim are set) and
// registering their host sockets in the epoll set of ends->watch; budget_parts
// is the number of queues whose flow tables share the descriptor budget.
// Sets ends->tcp and ends->udp. Returns 0, or -1 after perror.
int flow_paths_open(frame_ends *ends, const network_config *cfg, const frame_descriptor_kind &kind,
                    size_t budget_parts, std::unique_ptr<tcp_flows> *tcp, std::unique_ptr<udp_flows> *udp,
                    flow_registry *forwards = nullptr, bool forwards_here = false);

// The frame path's stack sink: a whole frame from the guest goes to the
// TCP flow path, else the UDP flow path, else slirp_input (a worker's: to
// the main thread's frame queue; a full one drops it, and counts it; the
// main thread's with several queues: to the worker whose table holds its
// connection, or is to hold it, if one does, queue_spread_route).
void frame_to_slirp(const uint8_t *frame, size_t len, void *opaque);

// The frame path's takes_whole: true for a frame of a connection the TCP
// flow path holds.
bool tcp_takes_whole(const uint8_t *frame, size_t len, void *opaque);

// The frame path's guest sink: one frame in one write to the frame
// descriptor, which never waits. Returns what the write returned: -1 with
// errno EAGAIN when the descriptor has no room for the frame now.
ssize_t frame_to_guest(const struct iovec *iov, int iovcnt, void *opaque);

// The TCP flow path's to_guest, and the UDP flow path's to_guest and
// to_guest_udp: through the frame path (frame_path_to_guest_tcp,
// frame_path_to_guest, frame_path_to_guest_udp); return what it returned.
ssize_t tcp_segment_to_guest(uint8_t *frame, size_t len, uint32_t mss, void *opaque);
ssize_t udp_datagram_to_guest(uint8_t *frame, size_t len, void *opaque);
ssize_t udp_run_to_guest(uint8_t *frame, size_t len, uint32_t gso_size, void *opaque);

// The flow paths' freed: arms the heap trim.
void flows_freed(void *opaque);

// The flow paths' created: a socket they opened and are about to register
// in the watch set's epoll set, whose records of that number the watch set
// forgets (watch_set::forget).
void flow_socket_created(int fd, void *opaque);

// The flow paths as each other sees them in the descriptor budget they
// share (flow_common.hpp), read through ends at each call: the UDP path's
// flows for the TCP path (the flow idle the longest gives way to a new
// connection), and the TCP path's connections for the UDP path. Empty
// while that path does not exist.
flow_neighbour udp_flows_neighbour(frame_ends *ends);
flow_neighbour tcp_flows_neighbour(frame_ends *ends);

// The control socket's TCP and UDP forwards on the flow path
// (flow_forward_ops); opaque is the tcp_flows or udp_flows.
int tcp_forward_listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                       socklen_t guest_len, void *opaque);
void tcp_forward_unlisten(int handle, void *opaque);
int udp_forward_listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                       socklen_t guest_len, void *opaque);
void udp_forward_unlisten(int handle, void *opaque);

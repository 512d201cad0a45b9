// The adapters between the engine's parts; see frame_ends.hpp.
#include "engine/frame_ends.hpp"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "engine/event_loop.hpp"
#include "engine/forward_spread.hpp"
#include "engine/frame_queue.hpp"
#include "engine/timers.hpp"
#include "engine/watch_set.hpp"
#include "plan/network_plan.hpp"

void frame_to_slirp(const uint8_t *frame, size_t len, void *opaque)
{
    frame_ends *ends = static_cast<frame_ends *>(opaque);
    // The guest's TCP connections and UDP flows go to host sockets of
    // their own; what the flow path does not take is libslirp's.
    if (ends->tcp != nullptr && ends->tcp->from_guest(frame, len, ends->now_ms))
        return;
    if (ends->udp != nullptr && ends->udp->from_guest(frame, len, ends->now_ms))
        return;
    if (ends->to_main != nullptr) {
        if (ends->to_main->push(frame, len))
            ends->handed++;
        return;
    }
    if (ends->spread != nullptr && queue_spread_route(ends->spread, frame, len, ends->from_queue))
        return;
    slirp_input(ends->slirp, frame, static_cast<int>(len));
}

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

int flow_paths_open(frame_ends *ends, const network_config *cfg, const frame_descriptor_kind &kind,
                    size_t budget_parts, std::unique_ptr<tcp_flows> *tcp, std::unique_ptr<udp_flows> *udp,
                    flow_registry *forwards, bool forwards_here)
{
    if (!cfg->enable_slirp_tcp) {
        tcp_flows_config tc;
        tc.net = cfg;
        tc.large_segments = kind.vnet_header;
        tc.guest_mtu = cfg->mtu;
        tc.to_guest = tcp_segment_to_guest;
        tc.freed = flows_freed;
        tc.opaque = ends;
        tc.budget_parts = budget_parts;
        tc.udp = udp_flows_neighbour(ends);
        // Its host sockets in the watch set's epoll set: one wait a wake-up.
        tc.shared_epoll = ends->watch->epoll_fd();
        tc.created = flow_socket_created;
        tc.owners = ends->owners;
        tc.queue = ends->queue;
        if (ends->spread != nullptr)
            tc.hand_off = queue_spread_hand_off;
        // The guest's SYNs go to the least loaded queue.
        if (ends->shared != nullptr && ends->queue < ends->shared->queues) {
            tc.load = &ends->shared->loads[ends->queue].connections;
            tc.place = queue_spread_place;
        }
        *tcp = tcp_flows::create(tc);
        if (!*tcp) {
            perror("tcp_flows_create");
            return -1;
        }
        ends->tcp = tcp->get();
    }
    if (!cfg->enable_slirp_udp) {
        udp_flows_config uc;
        uc.net = cfg;
        uc.to_guest = udp_datagram_to_guest;
        // The frame path sums each datagram only where the guest's kernel
        // will not (no offloads, or fragments).
        uc.to_guest_udp = udp_run_to_guest;
        uc.gro = kind.udp_offload;
        uc.freed = flows_freed;
        uc.opaque = ends;
        uc.budget_parts = budget_parts;
        uc.tcp = tcp_flows_neighbour(ends);
        uc.shared_epoll = ends->watch->epoll_fd();
        uc.created = flow_socket_created;
        uc.forwards = forwards;
        uc.forwards_here = forwards_here;
        *udp = udp_flows::create(uc);
        if (!*udp) {
            perror("udp_flows_create");
            return -1;
        }
        ends->udp = udp->get();
    }
    return 0;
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

void flow_socket_created(int fd, void *opaque)
{
    watch_set *watch = static_cast<frame_ends *>(opaque)->watch;
    if (watch != nullptr)
        watch->forget(fd);
}

flow_neighbour udp_flows_neighbour(frame_ends *ends)
{
    flow_neighbour n;
    n.held = [](void *o) {
        udp_flows *udp = static_cast<frame_ends *>(o)->udp;
        return udp != nullptr ? udp->size() : 0;
    };
    n.give_back = [](void *o) {
        udp_flows *udp = static_cast<frame_ends *>(o)->udp;
        return udp != nullptr && udp->give_way();
    };
    n.opaque = ends;
    return n;
}

flow_neighbour tcp_flows_neighbour(frame_ends *ends)
{
    flow_neighbour n;
    n.held = [](void *o) {
        tcp_flows *tcp = static_cast<frame_ends *>(o)->tcp;
        return tcp != nullptr ? tcp->size() : 0;
    };
    n.opaque = ends;
    return n;
}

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
    // take a frame as one unit (a virtio-net header and its frame too). The
    // descriptor is non-blocking: a BESS peer that does not read makes the
    // write fail at once (EAGAIN, or ENOBUFS for the kernel's own buffers)
    // instead of stopping the engine; a TAP device always takes the frame
    // (the guest's kernel drops what it has no room for).
    int fd = static_cast<frame_ends *>(opaque)->tap_fd;
    ssize_t r = iovcnt == 1 ? write(fd, iov[0].iov_base, iov[0].iov_len) : writev(fd, iov, iovcnt);
    if (r < 0 && (errno == EWOULDBLOCK || errno == ENOBUFS))
        errno = EAGAIN;
    return r;
}

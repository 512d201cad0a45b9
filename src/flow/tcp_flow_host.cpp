// The TCP flow path, the host side: the ready host sockets (a connect
// completed, room to write, data or an end to read, an error) and the
// listening sockets of port forwards, whose connections are opened into
// the guest. See tcp_flows.hpp for the theory of operation.
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "flow/tcp_flows_impl.hpp"
#include "plan/network_plan.hpp"

void tcp_flows_impl::serve(int64_t now)
{
    // In a shared set, the events are its owner's to take.
    if (!ep.own)
        return;
    epoll_event ev[EVENTS_PER_SERVE];
    int n = epoll_wait(ep.fd, ev, EVENTS_PER_SERVE, 0);
    if (n > 0)
        serve(now, ev, static_cast<size_t>(n));
}

// The events may be older than the frames served since they were
// reported (the engine's wait comes before them): a connection closed
// since, whose slot may hold another by now, is known by its generation,
// and for one still held each event is only a reason to look (a read
// finds what is there, or nothing).
void tcp_flows_impl::serve(int64_t now, const epoll_event *ev, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (ev[i].data.u64 & FLOW_LISTENER_TAG) {
            size_t h = flow_slot_of(ev[i].data.u64);
            if (h < listeners.size() && listeners[h].fd >= 0)
                accept_from(listeners[h], now);
            continue;
        }
        uint32_t slot = flow_slot_of(ev[i].data.u64);
        tcp_flow *f = slot < slots.size() ? slots[slot] : nullptr;
        if (f == nullptr || !flow_gen_matches(ev[i].data.u64, f->gen))
            continue;
        // The record's full generation, for alive().
        uint32_t gen = f->gen;
        uint32_t e = ev[i].events;
        if (f->state == tcp_state::CONNECTING) {
            int err = 0;
            socklen_t l = sizeof err;
            if (getsockopt(f->fd, SOL_SOCKET, SO_ERROR, &err, &l) < 0)
                err = errno;
            if (err != 0) {
                // A refused, unreachable or timed-out connect: a reset, as
                // libslirp sends.
                send_ctl(f, 0, TCPF_RST | TCPF_ACK, false);
                close_flow(f, false);
            } else if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                connected(f, now);
            }
            continue;
        }
        if (e & EPOLLERR) {
            int err = 0;
            socklen_t l = sizeof err;
            getsockopt(f->fd, SOL_SOCKET, SO_ERROR, &err, &l);
            if (err != 0) {
                if (f->state == tcp_state::ESTABLISHED || f->state == tcp_state::SYN_RCVD)
                    send_reset(f);
                close_flow(f, false);
                continue;
            }
        }
        if (f->state != tcp_state::ESTABLISHED) {
            if (e & EPOLLHUP) {
                // The host peer is gone before the guest completed its
                // handshake: the peer is only told when the guest is.
                epoll_ctl(ep.fd, EPOLL_CTL_DEL, f->fd, nullptr);
                f->hup = true;
            }
            continue;
        }
        if (e & EPOLLOUT) {
            f->want_room = false;
            f->space_known = false;
            watch(f);
            send_ack(f);  // the window has opened
            if (!alive(f, slot, gen))
                continue;
        }
        if (e & (EPOLLIN | EPOLLHUP)) {
            f->more = true;
            f->drained = false;
            if (e & (EPOLLRDHUP | EPOLLHUP))
                f->peer_fin = true;
            push(f, now);
            if (!alive(f, slot, gen))
                continue;
        }
        if ((e & EPOLLHUP) && !f->hup) {
            // Both directions of the host socket are closed: nothing more
            // comes from it, and it would be reported at every wait. What
            // is left is driven by the guest's acknowledgements.
            epoll_ctl(ep.fd, EPOLL_CTL_DEL, f->fd, nullptr);
            f->hup = true;
        }
        finish_if_done(f);
    }
}

int tcp_flows_impl::listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len)
{
    return flow_listen(listeners, ep, host, host_len, guest, guest_len, SOCK_STREAM);
}

void tcp_flows_impl::unlisten(int handle)
{
    if (handle < 1 || static_cast<size_t>(handle) > listeners.size())
        return;
    tcp_listener &l = listeners[static_cast<size_t>(handle - 1)];
    if (l.fd >= 0)
        ::close(l.fd);
    l.fd = -1;
}

// The source address of the frames to the guest, as libslirp makes it.
void tcp_flows_impl::our_mac(const tcp_endpoints &e, uint8_t mac[6]) const
{
    mac[0] = 0x52;
    if (e.v6) {
        mac[1] = 0x56;
        memcpy(mac + 2, e.remote_addr + 12, 4);
    } else {
        mac[1] = 0x55;
        memcpy(mac + 2, &cfg.net->gateway, 4);
    }
}

namespace {

// Closes a host peer's connection with a reset (a zero linger time).
void close_with_reset(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

}  // namespace

void tcp_flows_impl::accept_from(tcp_listener &l, int64_t now)
{
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        int fd = accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Out of descriptors: the UDP flow idle the longest makes room.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && cfg.udp.reclaim()) {
            plen = sizeof peer;
            fd = accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        if (fd < 0)
            return;  // nothing more (or out of descriptors: the next wake-up tries again)
        ep.note_created(fd);
        tcp_endpoints ends = l.guest;
        // The peer as the guest sees it: itself, but the gateway for the
        // host's loopback or unspecified address and for a peer of the
        // other family.
        bool gateway = true;
        if (!ends.v6 && peer.ss_family == AF_INET) {
            const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
            uint32_t a = ntohl(p->sin_addr.s_addr);
            ends.remote_port = ntohs(p->sin_port);
            if (a != 0 && (a >> 24) != 127) {
                memcpy(ends.remote_addr, l.guest.guest_addr, 12);
                memcpy(ends.remote_addr + 12, &p->sin_addr, 4);
                gateway = false;
            }
        } else if (ends.v6 && peer.ss_family == AF_INET6) {
            const auto *p = reinterpret_cast<const sockaddr_in6 *>(&peer);
            ends.remote_port = ntohs(p->sin6_port);
            if (!IN6_IS_ADDR_UNSPECIFIED(&p->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&p->sin6_addr) &&
                !IN6_IS_ADDR_V4MAPPED(&p->sin6_addr)) {
                memcpy(ends.remote_addr, &p->sin6_addr, 16);
                gateway = false;
            }
        } else {
            ends.remote_port = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port
                                                              : reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
        }
        if (gateway) {
            if (ends.v6) {
                memcpy(ends.remote_addr, &gateway6, 16);
            } else {
                memcpy(ends.remote_addr, l.guest.guest_addr, 12);
                memcpy(ends.remote_addr + 12, &cfg.net->gateway, 4);
            }
        }
        // A key that a queue's table holds already is refused at once.
        flow_key k = flow_key_of(ends);
        if (table.count(k) != 0 || (cfg.owners != nullptr && cfg.owners->owner_of(k) != FLOW_OWNER_NONE)) {
            close_with_reset(fd);
            continue;
        }
        const uint8_t *mac = guest_mac_known ? guest_mac : nullptr;
        if (cfg.hand_off != nullptr && cfg.hand_off(fd, ends, mac, cfg.opaque))
            continue;
        adopt(fd, ends, mac, now, false);
    }
}

bool tcp_flows_impl::adopt(int fd, const tcp_endpoints &ends, const uint8_t *mac, int64_t now, bool handed)
{
    // This table's set has not seen the number yet.
    if (handed)
        ep.note_created(fd);
    // At the bound the host peer is refused at once, with a reset.
    flow_key k = flow_key_of(ends);
    tcp_flow *f = nullptr;
    if (table.count(k) == 0) {
        if (make_room(false))
            f = new_flow(ends, fd);
        else
            refused++;
    }
    if (f == nullptr) {
        if (handed && cfg.owners != nullptr)
            cfg.owners->remove(k, cfg.queue);
        close_with_reset(fd);
        return false;
    }
    f->handed = handed;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
    if (guest_mac_known)
        memcpy(f->guest_mac, guest_mac, 6);
    else if (mac != nullptr)
        memcpy(f->guest_mac, mac, 6);
    else
        memset(f->guest_mac, 0xff, 6);
    our_mac(ends, f->remote_mac);
    f->state = tcp_state::SYN_SENT;
    f->rcv_wscale = OUR_WSCALE;
    size_t hdrs = ends.v6 ? 60 : 40;
    f->mss = cfg.guest_mtu > hdrs ? static_cast<uint32_t>(cfg.guest_mtu - hdrs) : 536;
    f->rto_ms = SYNACK_RTO_MS;
    watch(f);
    send_ctl(f, f->iss, TCPF_SYN, true);
    arm(f, now + f->rto_ms);
    return true;
}

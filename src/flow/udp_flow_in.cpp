// The UDP flow path, host to guest: the ready host sockets read with
// recvmmsg into the shared slots, a forward's peers turned into flows, and
// what a read gave handed to the guest, a coalesced run (UDP_GRO) as one
// super-frame where it fits the guest's MTU. See udp_flows.hpp for the
// theory of operation.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>

#include "flow/udp_flows_impl.hpp"
#include "plan/network_plan.hpp"

// The source address of the frames to the guest of a forward's flow, as
// libslirp makes it.
void udp_flows_impl::our_mac(const udp_endpoints &e, uint8_t mac[6]) const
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

// Hands the guest what one read gave: one datagram (segment 0, or no
// smaller than n), or a run of datagrams of segment bytes each that the
// socket coalesced: one super-frame where each of them fits the guest's
// MTU, else datagram by datagram.
void udp_flows_impl::deliver(udp_flow *f, uint8_t *payload, size_t n, size_t segment)
{
    if (!f->ends.v6 && n > IPV4_PAYLOAD_MAX)
        return;  // from an IPv6 peer of a forward; no IPv4 datagram holds it
    if (segment == 0 || segment >= n) {
        deliver_one(f, payload, n, 0);
        return;
    }
    size_t headers = (f->ends.v6 ? 40 : 20) + 8;
    if (segment + headers <= cfg.net->mtu) {
        deliver_one(f, payload, n, segment);
        return;
    }
    // Each datagram's headers go in front of its payload, over the tail of
    // the one before, which is sent by then.
    for (size_t off = 0; off < n; off += segment)
        deliver_one(f, payload + off, std::min(segment, n - off), 0);
}

void udp_flows_impl::deliver_one(udp_flow *f, uint8_t *payload, size_t n, size_t segment)
{
    size_t flen = 0;
    bool sum_here = cfg.to_guest_udp == nullptr;
    uint8_t *frame =
        udp_dgram_write(f->ends, f->guest_mac, f->remote_mac, f->tos, ip_id++, payload, n, &flen, sum_here);
    if (sum_here)
        cfg.to_guest(frame, flen, cfg.opaque);
    else
        cfg.to_guest_udp(frame, flen, static_cast<uint32_t>(segment), cfg.opaque);
}

// The size of the datagrams a read into slot coalesced (UDP_GRO), 0 when it
// gave one datagram.
size_t udp_flows_impl::segment_of(unsigned slot) const
{
    if (!cfg.gro)
        return 0;
    const msghdr &m = msgs[slot].msg_hdr;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&m), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<size_t>(size) : 0;
        }
    }
    return 0;
}

// One recvmmsg into the shared slots; the senders' addresses too when
// names_wanted. Returns the datagrams read, or -1 (errno set).
int udp_flows_impl::receive(int fd, bool names_wanted)
{
    for (unsigned i = 0; i < RECV_SLOTS; i++) {
        msgs[i].msg_hdr.msg_name = names_wanted ? &names[i] : nullptr;
        msgs[i].msg_hdr.msg_namelen = names_wanted ? sizeof names[i] : 0;
        msgs[i].msg_hdr.msg_flags = 0;
        msgs[i].msg_hdr.msg_control = cfg.gro ? controls[i] : nullptr;
        msgs[i].msg_hdr.msg_controllen = cfg.gro ? sizeof controls[i] : 0;
        msgs[i].msg_len = 0;
    }
    return recvmmsg(fd, msgs, RECV_SLOTS, MSG_DONTWAIT, nullptr);
}

void udp_flows_impl::read_flow(udp_flow *f, int64_t now)
{
    int got = receive(f->fd, false);
    if (got < 0) {
        // An ICMP error of the socket's is reported by the read as well.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            read_errors(f);
        return;
    }
    for (int i = 0; i < got; i++) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)
            continue;
        deliver(f, static_cast<uint8_t *>(iovs[i].iov_base), msgs[i].msg_len, segment_of(static_cast<unsigned>(i)));
    }
    if (got > 0) {
        if (!f->from_host)
            note_answer(f, now);
        touch(f, now);
    }
}

// The peer of a forward as the guest sees it: itself, but the gateway for
// the host's loopback or unspecified address and for a peer of the other
// family.
void udp_flows_impl::peer_as_seen(const udp_listener &l, const sockaddr_storage &peer, udp_endpoints *ends) const
{
    *ends = l.guest;
    bool gateway = true;
    if (!ends->v6 && peer.ss_family == AF_INET) {
        const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
        uint32_t a = ntohl(p->sin_addr.s_addr);
        ends->remote_port = ntohs(p->sin_port);
        if (a != 0 && (a >> 24) != 127) {
            memcpy(ends->remote_addr, l.guest.guest_addr, 12);
            memcpy(ends->remote_addr + 12, &p->sin_addr, 4);
            gateway = false;
        }
    } else if (ends->v6 && peer.ss_family == AF_INET6) {
        const auto *p = reinterpret_cast<const sockaddr_in6 *>(&peer);
        ends->remote_port = ntohs(p->sin6_port);
        if (!IN6_IS_ADDR_UNSPECIFIED(&p->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&p->sin6_addr) &&
            !IN6_IS_ADDR_V4MAPPED(&p->sin6_addr)) {
            memcpy(ends->remote_addr, &p->sin6_addr, 16);
            gateway = false;
        }
    } else {
        ends->remote_port = ntohs(peer.ss_family == AF_INET6
                                      ? reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port
                                      : reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    }
    if (gateway) {
        if (ends->v6) {
            memcpy(ends->remote_addr, &gateway6, 16);
        } else {
            memcpy(ends->remote_addr, l.guest.guest_addr, 12);
            memcpy(ends->remote_addr + 12, &cfg.net->gateway, 4);
        }
    }
}

void udp_flows_impl::read_listener(size_t index, int64_t now)
{
    int got = receive(listeners[index].fd, true);
    for (int i = 0; i < got; i++) {
        const udp_listener &l = listeners[index];
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)
            continue;
        const sockaddr_storage &peer = names[i];
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
            continue;
        udp_endpoints ends;
        peer_as_seen(l, peer, &ends);
        auto it = table.find(flow_key_of(ends));
        udp_flow *f = nullptr;
        if (it != table.end()) {
            f = slots[it->second];
        } else {
            if (!make_room())
                continue;
            f = new_flow(ends);
            if (f == nullptr)
                continue;
            f->listener = static_cast<int>(index);
            f->from_host = true;
            if (cfg.forwards != nullptr && cfg.forwards_here)
                cfg.forwards->add(flow_key_of(ends));
            if (guest_mac_known)
                memcpy(f->guest_mac, guest_mac, 6);
            else
                memset(f->guest_mac, 0xff, 6);
            our_mac(ends, f->remote_mac);
        }
        if (f->listener == static_cast<int>(index)) {
            // The guest's answers go to the peer that sent last.
            memcpy(&f->peer, &peer, std::min<size_t>(msgs[i].msg_hdr.msg_namelen, sizeof f->peer));
            f->peer_len = static_cast<uint8_t>(std::min<size_t>(msgs[i].msg_hdr.msg_namelen, sizeof f->peer));
        }
        deliver(f, static_cast<uint8_t *>(iovs[i].iov_base), msgs[i].msg_len, segment_of(static_cast<unsigned>(i)));
        if (!f->from_host)
            note_answer(f, now);
        touch(f, now);
    }
}

void udp_flows_impl::serve(int64_t now)
{
    // In a shared set, the events are its owner's to take.
    if (!ep.own)
        return;
    epoll_event ev[FLOW_EVENTS_PER_SERVE];
    int n = epoll_wait(ep.fd, ev, FLOW_EVENTS_PER_SERVE, 0);
    if (n > 0)
        serve(now, ev, static_cast<size_t>(n));
}

// The events may be older than the frames served since they were
// reported (the engine's wait comes before them): a flow closed since,
// whose slot may hold another by now, is known by its generation, and for
// one still held an event is only a reason to read (a read of an empty
// socket finds nothing).
void udp_flows_impl::serve(int64_t now, const epoll_event *ev, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (ev[i].data.u64 & FLOW_LISTENER_TAG) {
            size_t h = flow_slot_of(ev[i].data.u64);
            if (h < listeners.size() && listeners[h].fd >= 0)
                read_listener(h, now);
            continue;
        }
        uint32_t slot = flow_slot_of(ev[i].data.u64);
        udp_flow *f = slot < slots.size() ? slots[slot] : nullptr;
        if (f == nullptr || !flow_gen_matches(ev[i].data.u64, f->gen))
            continue;
        // The errors first: reading the queue clears the socket's pending
        // error, which would otherwise fail the read.
        if (ev[i].events & EPOLLERR)
            read_errors(f);
        if (ev[i].events & EPOLLIN)
            read_flow(f, now);
    }
}

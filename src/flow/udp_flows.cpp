// The UDP flow path: the table and its two lists, opening flows from the
// guest's datagrams where route_of sends them (udp_flow_route.cpp), expiry
// and eviction, a forward's socket, and the public calls. See
// udp_flows.hpp for the theory of operation.
#include "flow/udp_flows.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "flow/udp_flows_impl.hpp"
#include "plan/network_plan.hpp"

namespace {

constexpr uint16_t DNS_PORT = 53;
// Time to live (hop limit) exceeded in transit.
constexpr uint8_t ICMP_TIME_EXCEEDED = 11, ICMP6_TIME_EXCEEDED = 3;

}  // namespace

udp_flows_impl::~udp_flows_impl()
{
    for (udp_flow *f : slots) {
        if (f != nullptr) {
            if (f->fd >= 0)
                ::close(f->fd);
            delete f;
        }
    }
    for (udp_listener &l : listeners)
        if (l.fd >= 0)
            ::close(l.fd);
    ep.close();
    if (buf != nullptr)
        munmap(buf, RECV_SLOTS * SLOT_SIZE);
    if (out.buf != nullptr)
        munmap(out.buf, OUTBOX_BYTES);
}

int udp_flows_impl::open()
{
    if (ep.open(cfg.shared_epoll, FLOW_PATH_UDP, cfg.created, cfg.opaque) < 0)
        return -1;
    // Its pages are touched only as datagrams are read into them.
    void *m = mmap(nullptr, RECV_SLOTS * SLOT_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (m == MAP_FAILED)
        return -1;
    buf = static_cast<uint8_t *>(m);
    for (unsigned i = 0; i < RECV_SLOTS; i++) {
        iovs[i].iov_base = buf + i * SLOT_SIZE + SLOT_HEADROOM;
        iovs[i].iov_len = SLOT_PAYLOAD;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    m = mmap(nullptr, OUTBOX_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        return -1;
    out.buf = static_cast<uint8_t *>(m);
    for (unsigned i = 0; i < OUTBOX_MAX; i++) {
        out.msgs[i].msg_hdr.msg_iov = &out.iovs[i];
        out.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Whether the kernel segments a send itself (since Linux 4.18).
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ep.note_created(probe);  // never registered, but told all the same
        int size = 1400;
        segmentation = setsockopt(probe, SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
        ::close(probe);
    }
    inet_pton(AF_INET6, GUEST_PREFIX6, &prefix6);
    inet_pton(AF_INET6, DNS6, &dns6);
    inet_pton(AF_INET6, GATEWAY6, &gateway6);
    inet_pton(AF_INET6, "ff02::1", &all_nodes6);
    inet_pton(AF_INET6, "ff02::1:2", &dhcp6_multicast);
    // Read now: the sandbox may hide the file later.
    if (!cfg.net->disable_dns) {
        resolver.reset(new (std::nothrow) udp_resolver(cfg.resolv_conf != nullptr ? cfg.resolv_conf : RESOLV_CONF));
        if (!resolver)
            return -1;
    }
    return 0;
}

size_t udp_flows_impl::limit() const
{
    if (cfg.max_flows != 0)
        return cfg.max_flows;
    // What the TCP connections leave of the budget, and at least the UDP
    // flows' part of it (flow_common.hpp).
    size_t budget = flow_budget_part(cfg.budget != 0 ? cfg.budget : flow_descriptor_budget(), cfg.budget_parts);
    size_t tcp = cfg.tcp.count();
    size_t room = std::max(tcp < budget ? budget - tcp : 0, budget / FLOW_UDP_SHARE);
    return std::clamp<size_t>(room, 1, UDP_FLOWS_MAX);
}

bool udp_flows_impl::from_guest(const uint8_t *frame, size_t len, int64_t now)
{
    // The guest's address on the link, for the flows of forwards (libslirp
    // learns it from ARP and NDP; any frame tells it).
    if (len >= 14 && !(frame[6] & 1)) {
        memcpy(guest_mac, frame + 6, 6);
        guest_mac_known = true;
    }
    udp_dgram d;
    if (!udp_dgram_parse(frame, len, &d))
        return false;
    auto it = table.find(flow_key_of(d.ends));
    udp_flow *f;
    if (it != table.end()) {
        f = slots[it->second];
        if (d.ttl <= 1) {
            answer(d, d.ends.v6 ? ICMP6_TIME_EXCEEDED : ICMP_TIME_EXCEEDED, 0);
            return true;
        }
    } else {
        // A forward's flow that the table of another queue holds.
        if (cfg.forwards != nullptr && !cfg.forwards_here && cfg.forwards->contains(flow_key_of(d.ends)))
            return false;
        udp_route r = route_of(d, now);
        if (r.kind == udp_route::SLIRP)
            return false;
        if (r.kind == udp_route::ANSWER)
            answer(d, r.type, r.code);
        if (r.kind != udp_route::HOST)
            return true;
        f = open_flow(d, r.to, r.len, now);
        if (f == nullptr)
            return true;
    }
    memcpy(f->guest_mac, d.guest_mac, 6);
    memcpy(f->remote_mac, d.remote_mac, 6);
    f->quote_len = static_cast<uint8_t>(std::min(d.quote_len, UDP_QUOTE_MAX));
    memcpy(f->quote, d.quote, f->quote_len);
    send_to_host(f, d);
    if (f->from_host)
        note_answer(f, now);
    touch(f, now);
    return true;
}


bool udp_flows_impl::make_room()
{
    size_t max = limit();
    while (table.size() >= max)
        if (!evict_oldest())
            return false;
    return true;
}

udp_flow *udp_flows_impl::open_flow(const udp_dgram &d, const sockaddr_storage &ss, socklen_t sslen, int64_t now)
{
    if (!make_room())
        return nullptr;
    int family = d.ends.v6 ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A full descriptor table: the flow idle the longest makes room.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && evict_oldest())
        fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;  // dropped, as libslirp drops it when it has no socket
    ep.note_created(fd);
    const network_config *n = cfg.net;
    int r = 0;
    if (!d.ends.v6 && n->has_outbound_addr)
        r = bind(fd, reinterpret_cast<const sockaddr *>(&n->outbound_addr), sizeof n->outbound_addr);
    else if (d.ends.v6 && n->has_outbound_addr6)
        r = bind(fd, reinterpret_cast<const sockaddr *>(&n->outbound_addr6), sizeof n->outbound_addr6);
    int one = 1;
    if (r == 0)
        r = d.ends.v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one)
                      : setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    if (r == 0 && cfg.gro)
        setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);  // without it, datagram by datagram
    if (r < 0) {
        ::close(fd);
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&ss), sslen) < 0) {
        // No route, or not permitted: the guest hears it from the gateway
        // at once, and no flow is kept.
        uint8_t type, code;
        udp_unreachable_of(d.ends.v6, errno, &type, &code);
        ::close(fd);
        answer(d, type, code);
        return nullptr;
    }
    udp_flow *f = new_flow(d.ends);
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = flow_tag(FLOW_PATH_UDP, f->slot, f->gen);
    if (epoll_ctl(ep.fd, EPOLL_CTL_ADD, fd, &e) < 0) {
        ::close(fd);
        close_flow(f);
        return nullptr;
    }
    f->fd = fd;
    // libslirp's type of service for the answers: low delay for DNS, else
    // the guest's own; over IPv6 it sends every answer with class 0.
    f->tos = d.ends.remote_port != DNS_PORT ? d.tos : d.ends.v6 ? 0 : 0x10;
    f->last = now;
    return f;
}

// A new flow record in the table and at the end of the fresh list (its
// time is the caller's to set).
udp_flow *udp_flows_impl::new_flow(const udp_endpoints &ends)
{
    udp_flow *f = new (std::nothrow) udp_flow();
    if (f == nullptr)
        return nullptr;
    f->ends = ends;
    if (free_slots.empty()) {
        f->slot = static_cast<uint32_t>(slots.size());
        slots.push_back(f);
        gens.push_back(0);
    } else {
        f->slot = free_slots.back();
        free_slots.pop_back();
        slots[f->slot] = f;
    }
    f->gen = gens[f->slot] = (gens[f->slot] + 1) & 0x7fffffffu;
    table.emplace(flow_key_of(ends), f->slot);
    f->list = FRESH;
    f->prev = tail[FRESH];
    f->next = NIL;
    if (tail[FRESH] != NIL)
        slots[tail[FRESH]]->next = f->slot;
    else
        head[FRESH] = f->slot;
    tail[FRESH] = f->slot;
    return f;
}

void udp_flows_impl::unlink(udp_flow *f)
{
    if (f->prev != NIL)
        slots[f->prev]->next = f->next;
    else
        head[f->list] = f->next;
    if (f->next != NIL)
        slots[f->next]->prev = f->prev;
    else
        tail[f->list] = f->prev;
    f->prev = f->next = NIL;
}

// A datagram of f at now: f goes to the end of its list (the answered one
// from the first datagram UDP_STREAM_AFTER_MS or more after its first
// answer on, unless it is a DNS query's).
void udp_flows_impl::touch(udp_flow *f, int64_t now)
{
    f->last = now;
    bool goes_on = f->answered_at >= 0 && now - f->answered_at >= UDP_STREAM_AFTER_MS;
    uint8_t list = goes_on && f->ends.remote_port != DNS_PORT ? ANSWERED : FRESH;
    if (tail[list] == f->slot)
        return;
    unlink(f);
    f->list = list;
    f->prev = tail[list];
    if (tail[list] != NIL)
        slots[tail[list]]->next = f->slot;
    else
        head[list] = f->slot;
    tail[list] = f->slot;
}

// Forgets the flow whose last datagram is the oldest. False when there is
// none.
bool udp_flows_impl::evict_oldest()
{
    uint32_t a = head[FRESH], b = head[ANSWERED];
    if (a == NIL && b == NIL)
        return false;
    uint32_t s = a == NIL ? b : b == NIL ? a : (slots[b]->last < slots[a]->last ? b : a);
    close_flow(slots[s]);
    return true;
}

void udp_flows_impl::close_flow(udp_flow *f)
{
    if (out.flow == f)
        flush();
    if (f->fd >= 0)
        ::close(f->fd);  // also ends its epoll registration
    if (f->listener >= 0 && cfg.forwards != nullptr && cfg.forwards_here)
        cfg.forwards->remove(flow_key_of(f->ends));
    table.erase(flow_key_of(f->ends));
    unlink(f);
    slots[f->slot] = nullptr;
    free_slots.push_back(f->slot);
    delete f;
    freed = true;
}

int64_t udp_flows_impl::next_deadline() const
{
    int64_t d = -1;
    for (uint8_t l : {FRESH, ANSWERED}) {
        if (head[l] == NIL)
            continue;
        int64_t when = slots[head[l]]->last + timeout_of(l);
        if (d < 0 || when < d)
            d = when;
    }
    return d;
}

void udp_flows_impl::fire(int64_t now)
{
    for (uint8_t l : {FRESH, ANSWERED})
        while (head[l] != NIL && slots[head[l]]->last + timeout_of(l) <= now)
            close_flow(slots[head[l]]);
}

int udp_flows_impl::listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len)
{
    int h = flow_listen(listeners, ep, host, host_len, guest, guest_len, SOCK_DGRAM);
    int one = 1;
    if (h > 0 && cfg.gro)
        setsockopt(listeners[static_cast<size_t>(h - 1)].fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    return h;
}

void udp_flows_impl::unlisten(int handle)
{
    if (handle < 1 || static_cast<size_t>(handle) > listeners.size())
        return;
    size_t index = static_cast<size_t>(handle - 1);
    udp_listener &l = listeners[index];
    if (l.fd < 0)
        return;
    if (out.flow != nullptr && out.flow->listener == static_cast<int>(index))
        flush();
    ::close(l.fd);
    l.fd = -1;
    // Its flows have no socket left to answer through.
    for (udp_flow *f : slots)
        if (f != nullptr && f->listener == static_cast<int>(index))
            close_flow(f);
}

udp_flows::udp_flows(std::unique_ptr<udp_flows_impl> impl) : impl_(std::move(impl)) {}
udp_flows::~udp_flows() = default;

std::unique_ptr<udp_flows> udp_flows::create(const udp_flows_config &config)
{
    std::unique_ptr<udp_flows_impl> impl(new (std::nothrow) udp_flows_impl(config));
    if (!impl || impl->open() < 0)
        return nullptr;
    return std::unique_ptr<udp_flows>(new (std::nothrow) udp_flows(std::move(impl)));
}

namespace {

void tell_freed(udp_flows_impl *impl)
{
    if (impl->freed && impl->cfg.freed != nullptr)
        impl->cfg.freed(impl->cfg.opaque);
    impl->freed = false;
}

}  // namespace

int udp_flows::epoll_fd() const
{
    return impl_->ep.fd;
}

bool udp_flows::from_guest(const uint8_t *frame, size_t len, int64_t now_ms)
{
    bool taken = impl_->from_guest(frame, len, now_ms);
    tell_freed(impl_.get());
    return taken;
}

void udp_flows::flush()
{
    impl_->flush();
}

void udp_flows::serve(int64_t now_ms)
{
    impl_->serve(now_ms);
    tell_freed(impl_.get());
}

void udp_flows::serve(int64_t now_ms, const struct epoll_event *events, size_t count)
{
    impl_->serve(now_ms, events, count);
    tell_freed(impl_.get());
}

void udp_flows::lower_timeout(int64_t now_ms, uint32_t *timeout_ms) const
{
    flow_lower_timeout(impl_->next_deadline(), now_ms, timeout_ms);
}

void udp_flows::fire(int64_t now_ms)
{
    impl_->fire(now_ms);
    tell_freed(impl_.get());
}

int udp_flows::listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                      socklen_t guest_len)
{
    return impl_->listen(host, host_len, guest, guest_len);
}

void udp_flows::unlisten(int handle)
{
    impl_->unlisten(handle);
    tell_freed(impl_.get());
}

size_t udp_flows::size() const
{
    return impl_->table.size();
}

size_t udp_flows::limit() const
{
    return impl_->limit();
}

bool udp_flows::give_way()
{
    bool gone = impl_->evict_oldest();
    tell_freed(impl_.get());
    return gone;
}

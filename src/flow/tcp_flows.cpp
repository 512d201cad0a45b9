// The TCP flow path: the table and its bound, opening connections from the
// guest's SYNs with libslirp's address mapping, deadlines and forgetting
// connections. See tcp_flows.hpp for the theory of operation.
#include "flow/tcp_flows.hpp"

#include <arpa/inet.h>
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
#include <new>
#include <unordered_map>
#include <vector>

#include "flow/tcp_flows_impl.hpp"
#include "flow/tcp_segment.hpp"
#include "plan/network_plan.hpp"

tcp_flows_impl::~tcp_flows_impl()
{
    release_deferred(0, true);
    for (tcp_flow *f : slots) {
        if (f != nullptr) {
            if (f->fd >= 0)
                ::close(f->fd);
            delete f;
        }
    }
    for (tcp_listener &l : listeners)
        if (l.fd >= 0)
            ::close(l.fd);
    ep.close();
}

int tcp_flows_impl::open()
{
    if (ep.open(cfg.shared_epoll, FLOW_PATH_TCP, cfg.created, cfg.opaque) < 0)
        return -1;
    inet_pton(AF_INET6, GUEST_PREFIX6, &prefix6);
    inet_pton(AF_INET6, DNS6, &dns6);
    inet_pton(AF_INET6, GATEWAY6, &gateway6);
    // The largest segment: a large one, or the biggest the guest's MTU
    // allows over IPv4.
    size_t payload = cfg.large_segments ? LARGE_PAYLOAD : (cfg.guest_mtu > 40 ? cfg.guest_mtu - 40 : 1);
    slot_size = (TCP_SEG_HEADROOM + payload + 7) & ~static_cast<size_t>(7);
    nslots = cfg.large_segments ? 1 : std::clamp<size_t>(READ_BUDGET / slot_size, 2, MAX_SLOTS);
    // The buffer's pages are touched only as segments are read into it.
    buf.resize(nslots * slot_size);
    return 0;
}

// The host address a guest's connection goes to, as libslirp maps it: the
// gateway (and, for IPv6, any address of the prefix) is the host's
// loopback. False for what stays libslirp's: the DNS address, the gateway
// with the host's loopback disabled, multicast and the unspecified address.
bool tcp_flows_impl::map_remote(const tcp_endpoints &e, sockaddr_storage *ss, socklen_t *len) const
{
    const network_config *n = cfg.net;
    memset(ss, 0, sizeof *ss);
    if (!e.v6) {
        in_addr a;
        memcpy(&a, e.remote_addr + 12, 4);
        uint32_t h = ntohl(a.s_addr);
        if (h == 0 || (h >> 28) == 0xe || h == 0xffffffffu)
            return false;
        if (!n->disable_dns && a.s_addr == n->dns.s_addr)
            return false;
        if ((a.s_addr & n->netmask.s_addr) == n->network.s_addr && (h | ntohl(n->netmask.s_addr)) == 0xffffffffu)
            return false;  // the network's broadcast address
        if (a.s_addr == n->gateway.s_addr) {
            if (n->disable_host_loopback)
                return false;
            a.s_addr = htonl(INADDR_LOOPBACK);
        }
        auto *sin = reinterpret_cast<sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        sin->sin_addr = a;
        sin->sin_port = htons(e.remote_port);
        *len = sizeof *sin;
        return true;
    }
    if (!n->enable_ipv6)
        return false;
    in6_addr a;
    memcpy(&a, e.remote_addr, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_LOOPBACK(&a) || flow_is_v4_mapped(e.remote_addr))
        return false;
    if (!n->disable_dns && memcmp(&a, &dns6, 16) == 0)
        return false;
    if (memcmp(&a, &prefix6, GUEST_PREFIX6_LEN / 8) == 0) {
        if (n->disable_host_loopback)
            return false;
        a = in6addr_loopback;
    }
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = a;
    sin6->sin6_port = htons(e.remote_port);
    *len = sizeof *sin6;
    return true;
}

bool tcp_flows_impl::from_guest(const uint8_t *frame, size_t len, int64_t now)
{
    // The guest's address on the link, for the connections of forwards
    // (libslirp learns it from ARP and NDP; any frame tells it).
    if (len >= 14 && !(frame[6] & 1)) {
        memcpy(guest_mac, frame + 6, 6);
        guest_mac_known = true;
    }
    tcp_seg s;
    if (!tcp_seg_parse(frame, len, &s))
        return false;
    flow_key k = flow_key_of(s.ends);
    auto it = table.find(k);
    if (it == table.end()) {
        // Only a SYN opens a connection; everything else of a connection
        // the path does not hold is libslirp's (its forwards, its DNS).
        if ((s.flags & (TCPF_SYN | TCPF_ACK | TCPF_RST | TCPF_FIN)) != TCPF_SYN)
            return false;
        return open_flow(s, now);
    }
    segment(slots[it->second], s, now);
    return true;
}

bool tcp_flows_impl::connect_flow(const tcp_seg &s, const sockaddr_storage &ss, socklen_t sslen, int64_t now)
{
    if (!make_room(true)) {
        refuse(s);
        return true;
    }
    int family = s.ends.v6 ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool table_full = fd < 0 && (errno == EMFILE || errno == ENFILE);
    // A full descriptor table: the UDP flow idle the longest makes room,
    // and with none to give way the guest is refused as at the bound
    // (libslirp would find no descriptor either).
    if (table_full && cfg.udp.reclaim()) {
        fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        table_full = fd < 0 && (errno == EMFILE || errno == ENFILE);
    }
    if (table_full) {
        refuse(s);
        return true;
    }
    if (fd < 0)
        return false;
    ep.note_created(fd);
    const network_config *n = cfg.net;
    int r = 0;
    if (!s.ends.v6 && n->has_outbound_addr)
        r = bind(fd, reinterpret_cast<const sockaddr *>(&n->outbound_addr), sizeof n->outbound_addr);
    else if (s.ends.v6 && n->has_outbound_addr6)
        r = bind(fd, reinterpret_cast<const sockaddr *>(&n->outbound_addr6), sizeof n->outbound_addr6);
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (r == 0)
        r = setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
    if (r == 0)
        r = connect(fd, reinterpret_cast<const sockaddr *>(&ss), sslen);
    if (r < 0 && errno != EINPROGRESS) {
        // libslirp makes the same attempt and answers the guest as it
        // always has (a reset when refused, an ICMP error otherwise).
        ::close(fd);
        return false;
    }

    tcp_flow *f = new_flow(s.ends, fd);
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    memcpy(f->guest_mac, s.guest_mac, 6);
    memcpy(f->remote_mac, s.remote_mac, 6);
    f->irs = s.seq;
    f->rcv_nxt = s.seq + 1;
    size_t hdrs = s.ends.v6 ? 60 : 40;
    uint32_t mtu_mss = cfg.guest_mtu > hdrs ? static_cast<uint32_t>(cfg.guest_mtu - hdrs) : 536;
    f->mss = s.mss != 0 ? std::min<uint32_t>(s.mss, mtu_mss) : std::min<uint32_t>(536, mtu_mss);
    if (f->mss < 64)
        f->mss = 64;
    if (s.wscale >= 0) {
        f->snd_wscale = static_cast<uint8_t>(s.wscale);
        f->rcv_wscale = OUR_WSCALE;
    }
    f->snd_wnd = s.window;  // a SYN's window is never scaled
    if (r == 0) {
        connected(f, now);
    } else {
        f->state = tcp_state::CONNECTING;
        watch(f);
        arm(f, now + CONNECT_TIMEOUT_MS);
    }
    return true;
}

bool tcp_flows_impl::make_room(bool guest)
{
    size_t b = budget();
    size_t bound = tcp_bound_of(b);
    if (table.size() >= (guest ? tcp_guest_bound_of(bound) : bound))
        return false;
    // Below the bound a spent budget means UDP flows beyond their part.
    while (table.size() + cfg.udp.count() >= b)
        if (!cfg.udp.reclaim())
            break;
    return true;
}

// Refuses the guest's SYN as a closed port does: a reset that acknowledges
// it, from sequence number 0.
void tcp_flows_impl::refuse(const tcp_seg &s)
{
    uint8_t frame[TCP_SEG_HEADROOM + 8];
    tcp_seg_out o = {};
    o.seq = 0;
    o.ack = s.seq + 1 + static_cast<uint32_t>(s.payload_len);
    o.flags = TCPF_RST | TCPF_ACK;
    o.window = 0;
    o.mss = 0;
    o.wscale = -1;
    o.ip_id = static_cast<uint16_t>(refused);
    size_t len = 0;
    uint8_t *start = tcp_seg_write(s.ends, s.guest_mac, s.remote_mac, o, frame + TCP_SEG_HEADROOM, 0, &len);
    cfg.to_guest(start, len, s.mss != 0 ? s.mss : 536, cfg.opaque);
    refused++;
}

// A new connection record on fd, in the table; its sequence numbers start
// at a fresh initial one.
tcp_flow *tcp_flows_impl::new_flow(const tcp_endpoints &ends, int fd)
{
    tcp_flow *f = new (std::nothrow) tcp_flow();
    if (f == nullptr)
        return nullptr;
    f->ends = ends;
    f->fd = fd;
    f->iss = iss_next;
    iss_next += 0x9e3779b9u;
    f->snd_una = f->iss;
    f->snd_nxt = f->iss + 1;
    f->ip_id = static_cast<uint16_t>(f->iss);
    if (free_slots.empty()) {
        f->slot = static_cast<uint32_t>(slots.size());
        slots.push_back(f);
        gens.push_back(0);
    } else {
        f->slot = free_slots.back();
        free_slots.pop_back();
        slots[f->slot] = f;
    }
    f->gen = ++gens[f->slot];
    flow_key k = flow_key_of(ends);
    table.emplace(k, f->slot);
    tell_load();
    return f;
}

void tcp_flows_impl::connected(tcp_flow *f, int64_t now)
{
    f->state = tcp_state::SYN_RCVD;
    f->retries = 0;
    f->rto_ms = SYNACK_RTO_MS;
    send_syn_ack(f);
    watch(f);
    arm(f, now + f->rto_ms);
}

void tcp_flows_impl::arm_rto(tcp_flow *f, int64_t now)
{
    bool probe = f->snd_wnd == 0 && !f->host_eof && f->state == tcp_state::ESTABLISHED;
    if (f->snd_nxt == f->snd_una && !probe) {
        f->deadline = -1;
        return;
    }
    arm(f, now + f->rto_ms);
}

void tcp_flows_impl::arm(tcp_flow *f, int64_t when)
{
    f->deadline = when;
    if (f->queued >= 0 && f->queued <= when)
        return;  // the earlier entry comes first and re-arms from deadline
    f->queued = when;
    heap.push_back({when, f->slot, f->gen});
    std::push_heap(heap.begin(), heap.end(), std::greater<tcp_timer_entry>());
}

int64_t tcp_flows_impl::next_deadline() const
{
    int64_t d = heap.empty() ? -1 : heap.front().when;
    int64_t r = deferred_deadline();
    return d < 0 || (r >= 0 && r < d) ? r : d;
}

void tcp_flows_impl::fire(int64_t now)
{
    release_deferred(now, false);
    while (!heap.empty() && heap.front().when <= now) {
        tcp_timer_entry t = heap.front();
        std::pop_heap(heap.begin(), heap.end(), std::greater<tcp_timer_entry>());
        heap.pop_back();
        tcp_flow *f = t.slot < slots.size() ? slots[t.slot] : nullptr;
        if (f == nullptr || f->gen != t.gen || f->queued != t.when)
            continue;
        f->queued = -1;
        if (f->deadline < 0)
            continue;
        if (f->deadline > now) {
            arm(f, f->deadline);
            continue;
        }
        f->deadline = -1;
        expire(f, now);
    }
}

void tcp_flows_impl::expire(tcp_flow *f, int64_t now)
{
    // While the link is full, waiting is no failure of the connection's:
    // its timer stops (nothing counted, nothing doubled) and it goes on
    // when the link has room (go_on sends again and restarts the timer).
    if (link_full && f->state != tcp_state::CONNECTING) {
        hold(f);
        return;
    }
    switch (f->state) {
    case tcp_state::CONNECTING:
        // libslirp's answer to a connect that takes too long: the same
        // reset as for a refused one.
        send_ctl(f, 0, TCPF_RST | TCPF_ACK, false);
        close_flow(f, false);
        return;
    case tcp_state::SYN_SENT:
        if (f->retries >= SYNACK_RETRIES) {
            close_flow(f, true);
            return;
        }
        f->retries++;
        f->rto_ms *= 2;
        if (guest_mac_known)
            memcpy(f->guest_mac, guest_mac, 6);
        send_ctl(f, f->iss, TCPF_SYN, true);
        arm(f, now + f->rto_ms);
        return;
    case tcp_state::SYN_RCVD:
        if (f->retries >= SYNACK_RETRIES) {
            close_flow(f, false);
            return;
        }
        f->retries++;
        f->rto_ms *= 2;
        send_syn_ack(f);
        arm(f, now + f->rto_ms);
        return;
    case tcp_state::ESTABLISHED:
        break;
    }
    if (f->retries >= RETRIES_MAX) {
        send_reset(f);
        close_flow(f, true);
        return;
    }
    f->retries++;
    f->rto_ms = std::min(f->rto_ms * 2, RTO_MAX_MS);
    const uint32_t gen = f->gen;
    const uint32_t slot = f->slot;
    if (f->fin_sent && data_in_flight(f) == 0) {
        retransmit_first(f);  // only the FIN: it needs no room in the window
    } else if (f->snd_nxt != f->snd_una) {
        rewind(f);
        push(f, now);
    } else if (f->snd_wnd == 0) {
        // A window probe: an acknowledgement for an old byte, which the
        // guest answers with its window.
        send_ctl(f, f->snd_una - 1, TCPF_ACK, false);
    }
    if (alive(f, slot, gen))
        arm(f, now + f->rto_ms);
}

void tcp_flows_impl::watch(tcp_flow *f)
{
    if (f->hup) {
        f->drained = false;
        return;
    }
    uint32_t ev = 0;
    if (f->state == tcp_state::CONNECTING) {
        ev = EPOLLOUT;
    } else if (f->state == tcp_state::ESTABLISHED) {
        size_t in_flight = f->snd_nxt - f->snd_una;
        bool room = f->snd_wnd > in_flight;
        // Once the queue is read to its end the socket stays readable for
        // what was peeked and is not yet acknowledged, so it is watched
        // edge-triggered: the set reports the data that arrives behind it,
        // which goes to the guest at once, within its window, instead of
        // waiting for the guest's next acknowledgement (which the guest
        // may delay). A read that filled what it asked for may have left
        // more queued: that is watched level-triggered. A held connection
        // reads nothing until its turn.
        if (!f->host_eof && room && !f->held)
            ev |= EPOLLIN | EPOLLRDHUP | (f->more ? 0u : static_cast<uint32_t>(EPOLLET));
        if (f->want_room && !f->guest_fin)
            ev |= EPOLLOUT;
    }
    // drained holds only while arrivals are reported.
    if (!(ev & EPOLLIN))
        f->drained = false;
    if (ev == f->epoll_events)
        return;
    epoll_event e = {};
    e.events = ev;
    e.data.u64 = flow_tag(FLOW_PATH_TCP, f->slot, f->gen);
    int op = f->epoll_events == NOT_WATCHED ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(ep.fd, op, f->fd, &e) < 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        epoll_ctl(ep.fd, EPOLL_CTL_ADD, f->fd, &e);
    f->epoll_events = ev;
}

void tcp_flows_impl::finish_if_done(tcp_flow *f)
{
    if (f->guest_fin && f->fin_sent && f->snd_una == f->snd_nxt)
        close_flow(f, false);
}

void tcp_flows_impl::close_flow(tcp_flow *f, bool abort)
{
    forget_deferred(f);
    if (abort) {
        linger lg = {1, 0};
        setsockopt(f->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(f->fd);  // also ends its epoll registration
    if (f->held) {
        auto it = std::find(holds.begin(), holds.end(), static_cast<uint64_t>(f->gen) << 32 | f->slot);
        if (it != holds.end())
            holds.erase(it);
    }
    flow_key k = flow_key_of(f->ends);
    table.erase(k);
    tell_load();
    if ((f->handed || f->placed) && cfg.owners != nullptr)
        cfg.owners->remove(k, cfg.queue);
    slots[f->slot] = nullptr;
    free_slots.push_back(f->slot);
    delete f;
    freed = true;
}

tcp_flows::tcp_flows(std::unique_ptr<tcp_flows_impl> impl) : impl_(std::move(impl)) {}
tcp_flows::~tcp_flows() = default;

std::unique_ptr<tcp_flows> tcp_flows::create(const tcp_flows_config &config)
{
    std::unique_ptr<tcp_flows_impl> impl(new (std::nothrow) tcp_flows_impl(config));
    if (!impl || impl->open() < 0)
        return nullptr;
    return std::unique_ptr<tcp_flows>(new (std::nothrow) tcp_flows(std::move(impl)));
}

int tcp_flows::epoll_fd() const
{
    return impl_->ep.fd;
}

bool tcp_flows::from_guest(const uint8_t *frame, size_t len, int64_t now_ms)
{
    return impl_->from_guest(frame, len, now_ms);
}

namespace {

void tell_freed(tcp_flows_impl *impl)
{
    if (impl->freed && impl->cfg.freed != nullptr)
        impl->cfg.freed(impl->cfg.opaque);
    impl->freed = false;
}

}  // namespace

bool tcp_flows::holds(const uint8_t *frame, size_t len) const
{
    tcp_seg s;
    // A SYN that opens a connection may still be given to libslirp.
    if (!tcp_seg_parse(frame, len, &s) || (s.flags & (TCPF_SYN | TCPF_ACK)) == TCPF_SYN)
        return false;
    flow_key k = flow_key_of(s.ends);
    return impl_->table.count(k) != 0;
}

void tcp_flows::flush(int64_t now_ms)
{
    impl_->flush(now_ms);
    tell_freed(impl_.get());
}

void tcp_flows::serve(int64_t now_ms)
{
    impl_->serve(now_ms);
    impl_->flush(now_ms);
    tell_freed(impl_.get());
}

void tcp_flows::serve(int64_t now_ms, const struct epoll_event *events, size_t count)
{
    impl_->serve(now_ms, events, count);
    impl_->flush(now_ms);
    tell_freed(impl_.get());
}

void tcp_flows::lower_timeout(int64_t now_ms, uint32_t *timeout_ms) const
{
    flow_lower_timeout(impl_->next_deadline(), now_ms, timeout_ms);
}

void tcp_flows::fire(int64_t now_ms)
{
    impl_->fire(now_ms);
    impl_->flush(now_ms);
    tell_freed(impl_.get());
}

bool tcp_flows::held() const
{
    return impl_->link_full;
}

void tcp_flows::resume(int64_t now_ms)
{
    impl_->resume(now_ms);
    tell_freed(impl_.get());
}

int tcp_flows::listen(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                      socklen_t guest_len)
{
    return impl_->listen(host, host_len, guest, guest_len);
}

void tcp_flows::unlisten(int handle)
{
    impl_->unlisten(handle);
}

bool tcp_flows::adopt(int fd, const flow_endpoints &ends, const uint8_t *guest_mac, int64_t now_ms)
{
    bool held = impl_->adopt(fd, ends, guest_mac, now_ms, true);
    tell_freed(impl_.get());
    return held;
}

bool tcp_flows::segment_key(const uint8_t *frame, size_t len, flow_key *key)
{
    tcp_seg s;
    if (!tcp_seg_parse(frame, len, &s))
        return false;
    *key = flow_key_of(s.ends);
    return true;
}

size_t tcp_flows::size() const
{
    return impl_->table.size();
}

size_t tcp_flows::limit() const
{
    return tcp_bound_of(impl_->budget());
}

uint64_t tcp_flows::refused() const
{
    return impl_->refused;
}

// The TCP flow path; see tcp_flows.hpp for the theory of operation.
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

#include "flow/tcp_segment.hpp"
#include "plan/network_plan.hpp"

namespace {

// The retransmission timeout: its first value and its ceiling.
constexpr uint32_t RTO_MIN_MS = 200;
constexpr uint32_t RTO_MAX_MS = 12000;
// The first SYN-ACK retransmission.
constexpr uint32_t SYNACK_RTO_MS = 1000;
// Our window scale, offered when the guest offers one: windows up to 8 MiB.
constexpr uint8_t OUR_WSCALE = 7;
// The largest payload of a segment that the guest's kernel cuts: its IPv4
// or IPv6 length field must still hold it with the headers.
constexpr size_t LARGE_PAYLOAD = 65535 - 40 - 20;
// Bytes a read of segments of the guest's MSS may fill at most.
constexpr size_t READ_BUDGET = 128 * 1024;
constexpr size_t MAX_SLOTS = 64;
// A flow's epoll events before its first registration.
constexpr uint32_t NOT_WATCHED = 0xffffffffu;
// Host sockets served per call of serve.
constexpr int EVENTS_PER_SERVE = 256;

enum class tcp_state : uint8_t {
    SYN_SENT,     // a forward's connection: our SYN is sent to the guest
    CONNECTING,   // the host connect is in progress; the guest's SYN is held
    SYN_RCVD,     // the SYN-ACK is sent; waiting for the guest's ACK
    ESTABLISHED,  // data both ways (either side may have sent its FIN)
};

struct flow_key {
    uint8_t guest_addr[16];
    uint8_t remote_addr[16];
    uint16_t guest_port;
    uint16_t remote_port;
    bool operator==(const flow_key &o) const { return memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(flow_key) == 36);

struct flow_key_hash {
    size_t operator()(const flow_key &k) const
    {
        // FNV-1a over the key's bytes; the guest picks its ports, not the
        // hash's seed, but a table of this size degrades only to a slower
        // look-up.
        uint64_t h = 1469598103934665603ULL;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
        for (size_t i = 0; i < sizeof k; i++) {
            h ^= p[i];
            h *= 1099511628211ULL;
        }
        return static_cast<size_t>(h);
    }
};

struct tcp_flow {
    tcp_endpoints ends;
    uint8_t guest_mac[6];
    uint8_t remote_mac[6];
    int fd = -1;
    uint32_t slot = 0;
    uint32_t gen = 0;
    tcp_state state = tcp_state::CONNECTING;
    bool guest_fin = false;    // the guest's FIN is taken: the host socket is shut for writing
    bool host_eof = false;     // the host socket has been read to its end
    bool fin_sent = false;     // our FIN is sent (it is the last sequence number below snd_nxt)
    bool ack_pending = false;  // on the flush list
    bool hup = false;          // the host socket hung up and is no longer watched
    bool more = false;         // the last read filled what it asked for: more may be queued
    bool want_room = false;    // the window offered was small: waiting for room on the host socket
    bool in_recovery = false;  // resending after duplicate acknowledgements
    uint8_t dupacks = 0;
    uint8_t retries = 0;
    uint8_t rcv_wscale = 0;    // ours, applied to the windows we offer
    uint8_t snd_wscale = 0;    // the guest's
    uint32_t epoll_events = NOT_WATCHED;  // as registered
    uint32_t mss = 536;        // the guest's segment size
    uint32_t irs = 0;          // the guest's initial sequence number
    uint32_t rcv_nxt = 0;      // the next byte from the guest; all before it is acknowledged
    uint32_t iss = 0;
    uint32_t snd_una = 0;      // the oldest byte the guest has not acknowledged
    uint32_t snd_nxt = 0;
    uint32_t snd_wnd = 0;      // the guest's window, in bytes
    uint32_t recover = 0;      // snd_nxt when the recovery began
    uint32_t rto_ms = RTO_MIN_MS;
    uint16_t ip_id = 0;
    uint16_t wnd_sent = 0;     // the window field of the last acknowledgement
    int64_t deadline = -1;     // -1: none
    int64_t queued = -1;       // the earliest deadline in the heap for this flow
};

// A forward's listening socket.
struct tcp_listener {
    int fd = -1;
    tcp_endpoints guest = {};  // guest_addr and guest_port; the rest is per connection
};

// The epoll tag of a listening socket: its handle with this bit.
constexpr uint64_t LISTENER_TAG = 1ULL << 63;
// Connections accepted per listening socket and call of serve.
constexpr int ACCEPTS_PER_TURN = 16;

struct timer_entry {
    int64_t when;
    uint32_t slot;
    uint32_t gen;
    bool operator>(const timer_entry &o) const { return when > o.when; }
};

}  // namespace

class tcp_flows_impl {
  public:
    explicit tcp_flows_impl(const tcp_flows_config &c) : cfg(c) {}
    ~tcp_flows_impl();
    int open();

    bool from_guest(const uint8_t *frame, size_t len, int64_t now);
    void flush(int64_t now);
    void serve(int64_t now);
    int64_t next_deadline() const;
    void fire(int64_t now);

    tcp_flows_config cfg;
    int epfd = -1;
    std::unordered_map<flow_key, uint32_t, flow_key_hash> table;
    std::vector<tcp_flow *> slots;
    std::vector<uint32_t> free_slots;
    std::vector<uint32_t> gens;
    std::vector<uint32_t> pending;  // slots owed an acknowledgement
    std::vector<timer_entry> heap;  // a min-heap (std::greater)
    std::vector<uint8_t> buf;       // segments to the guest
    size_t slot_size = 0;           // of one segment in buf
    size_t nslots = 1;
    uint32_t iss_next = 0x3c6ef372;
    in6_addr prefix6 = {};
    in6_addr dns6 = {};
    in6_addr gateway6 = {};
    bool freed = false;
    std::vector<tcp_listener> listeners;  // by handle - 1; fd -1 once closed
    uint8_t guest_mac[6] = {};            // the source of the guest's latest frame
    bool guest_mac_known = false;

    int listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len);
    void unlisten(int handle);

  private:
    void accept_from(tcp_listener &l, int64_t now);
    tcp_flow *new_flow(const tcp_endpoints &ends, int fd);
    void our_mac(const tcp_endpoints &e, uint8_t mac[6]) const;
    bool open_flow(const tcp_seg &s, int64_t now);
    bool map_remote(const tcp_endpoints &e, sockaddr_storage *ss, socklen_t *len) const;
    void segment(tcp_flow *f, const tcp_seg &s, int64_t now);
    bool on_ack(tcp_flow *f, const tcp_seg &s, int64_t now);
    void on_data(tcp_flow *f, const tcp_seg &s, int64_t now);
    void connected(tcp_flow *f, int64_t now);
    void push(tcp_flow *f, int64_t now);
    void retransmit_first(tcp_flow *f);
    void rewind(tcp_flow *f);
    void send_ack(tcp_flow *f);
    void send_dup_ack(tcp_flow *f);
    void send_ctl(tcp_flow *f, uint32_t seq, uint8_t flags, bool syn_options, bool dup = false);
    void send_syn_ack(tcp_flow *f);
    void send_reset(tcp_flow *f);
    size_t send_data(tcp_flow *f, uint32_t seq, size_t n);
    uint16_t window_field(tcp_flow *f);
    void watch(tcp_flow *f);
    void arm(tcp_flow *f, int64_t when);
    void arm_rto(tcp_flow *f, int64_t now);
    void expire(tcp_flow *f, int64_t now);
    void close_flow(tcp_flow *f, bool abort);
    void finish_if_done(tcp_flow *f);
    size_t data_in_flight(const tcp_flow *f) const
    {
        return static_cast<size_t>(f->snd_nxt - f->snd_una) - (f->fin_sent ? 1 : 0);
    }
    uint8_t *slot_payload(size_t i) { return buf.data() + i * slot_size + TCP_SEG_HEADROOM; }
    size_t seg_payload_max(const tcp_flow *f) const
    {
        return cfg.large_segments ? LARGE_PAYLOAD : f->mss;
    }
};

namespace {

bool is_v4_mapped(const uint8_t *a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, 12) == 0;
}

}  // namespace

tcp_flows_impl::~tcp_flows_impl()
{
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
    if (epfd >= 0)
        ::close(epfd);
}

int tcp_flows_impl::open()
{
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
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
        IN6_IS_ADDR_LOOPBACK(&a) || is_v4_mapped(e.remote_addr))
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
    flow_key k;
    memcpy(k.guest_addr, s.ends.guest_addr, 16);
    memcpy(k.remote_addr, s.ends.remote_addr, 16);
    k.guest_port = s.ends.guest_port;
    k.remote_port = s.ends.remote_port;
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

bool tcp_flows_impl::open_flow(const tcp_seg &s, int64_t now)
{
    sockaddr_storage ss;
    socklen_t sslen = 0;
    if (!map_remote(s.ends, &ss, &sslen))
        return false;
    int family = s.ends.v6 ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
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
    flow_key k;
    memcpy(k.guest_addr, ends.guest_addr, 16);
    memcpy(k.remote_addr, ends.remote_addr, 16);
    k.guest_port = ends.guest_port;
    k.remote_port = ends.remote_port;
    table.emplace(k, f->slot);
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

void tcp_flows_impl::segment(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    if (f->state == tcp_state::SYN_SENT) {
        // A forward's connection: the guest's answer to our SYN.
        bool ours = (s.flags & TCPF_ACK) && s.ack == f->iss + 1;
        if ((s.flags & TCPF_RST) && ours) {
            close_flow(f, true);  // refused: the host side's peer sees a reset
        } else if ((s.flags & (TCPF_SYN | TCPF_ACK | TCPF_RST)) == (TCPF_SYN | TCPF_ACK) && ours) {
            f->irs = s.seq;
            f->rcv_nxt = s.seq + 1;
            size_t hdrs = f->ends.v6 ? 60 : 40;
            uint32_t mtu_mss = cfg.guest_mtu > hdrs ? static_cast<uint32_t>(cfg.guest_mtu - hdrs) : 536;
            f->mss = std::max<uint32_t>(64, s.mss != 0 ? std::min<uint32_t>(s.mss, mtu_mss) : std::min<uint32_t>(536, mtu_mss));
            if (s.wscale >= 0) {
                f->snd_wscale = static_cast<uint8_t>(s.wscale);
            } else {
                f->snd_wscale = 0;
                f->rcv_wscale = 0;
            }
            f->snd_wnd = s.window;
            f->state = tcp_state::ESTABLISHED;
            f->snd_una = f->snd_nxt = f->iss + 1;
            f->retries = 0;
            f->rto_ms = RTO_MIN_MS;
            f->deadline = -1;
            f->more = true;
            send_ack(f);
            push(f, now);
        } else if (s.flags & TCPF_ACK && !(s.flags & TCPF_RST)) {
            send_ctl(f, s.ack, TCPF_RST, false);  // not for our SYN
        }
        return;
    }
    if (s.flags & TCPF_RST) {
        // A reset within the window ends the connection; any other is
        // ignored (the guest only resets its own connections).
        uint32_t wnd = std::max<uint32_t>(1, static_cast<uint32_t>(window_field(f)) << f->rcv_wscale);
        if (f->state == tcp_state::CONNECTING || (seq_le(f->rcv_nxt - 1, s.seq) && seq_lt(s.seq, f->rcv_nxt + wnd)))
            close_flow(f, true);
        return;
    }
    if (f->state == tcp_state::CONNECTING)
        return;  // a repeated SYN while the connect goes on
    if (s.flags & TCPF_SYN) {
        // A repeated SYN: the SYN-ACK again, or, later, where we stand.
        if (f->state == tcp_state::SYN_RCVD && s.seq == f->irs)
            send_syn_ack(f);
        else
            send_ack(f);
        return;
    }
    if (!(s.flags & TCPF_ACK))
        return;
    if (f->state == tcp_state::SYN_RCVD) {
        if (s.ack != f->iss + 1) {
            send_ctl(f, s.ack, TCPF_RST, false);
            return;
        }
        f->state = tcp_state::ESTABLISHED;
        f->snd_una = f->snd_nxt = f->iss + 1;
        f->retries = 0;
        f->rto_ms = RTO_MIN_MS;
        f->deadline = -1;
        f->more = true;
        // Whatever the host sent meanwhile waits in the socket.
        on_ack(f, s, now);
        on_data(f, s, now);
        if (slots[f->slot] != f || f->gen != gens[f->slot])
            return;
        push(f, now);
        finish_if_done(f);
        return;
    }
    uint32_t gen = f->gen;
    uint32_t slot = f->slot;
    // With nothing in flight and the socket's queue read to its end, a
    // readable socket is reported by the epoll set; only an acknowledgement
    // or a larger window calls for a read here.
    bool may_send = on_ack(f, s, now);
    on_data(f, s, now);
    if (slots[slot] != f || gen != gens[slot])
        return;
    if (may_send)
        push(f, now);
    if (slots[slot] == f && gen == gens[slot])
        finish_if_done(f);
}

// Takes the acknowledgement and window of a segment. Returns true when
// more may be sent now (bytes were acknowledged, or the window grew).
bool tcp_flows_impl::on_ack(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    uint32_t old_wnd = f->snd_wnd;
    f->snd_wnd = static_cast<uint32_t>(s.window) << f->snd_wscale;
    uint32_t a = s.ack;
    if (seq_lt(f->snd_una, a) && seq_le(a, f->snd_nxt)) {
        size_t acked = a - f->snd_una;
        bool fin_acked = f->fin_sent && a == f->snd_nxt;
        size_t data = acked - (fin_acked ? 1 : 0);
        // MSG_TRUNC drops the bytes without copying them; the buffer named
        // is the segment buffer, which the call never writes.
        while (data > 0) {
            ssize_t r = recv(f->fd, buf.data(), std::min(data, buf.size()), MSG_TRUNC | MSG_DONTWAIT);
            if (r <= 0)
                break;
            data -= static_cast<size_t>(r);
        }
        f->snd_una = a;
        f->dupacks = 0;
        f->retries = 0;
        f->rto_ms = RTO_MIN_MS;
        if (f->in_recovery) {
            if (seq_lt(a, f->recover))
                retransmit_first(f);  // a partial acknowledgement: the next hole
            else
                f->in_recovery = false;
        }
        arm_rto(f, now);
        return true;
    }
    if (a == f->snd_una && s.payload_len == 0 && !(s.flags & TCPF_FIN) && f->snd_nxt != f->snd_una &&
        f->snd_wnd == old_wnd) {
        if (++f->dupacks == 3 && !f->in_recovery) {
            f->in_recovery = true;
            f->recover = f->snd_nxt;
            retransmit_first(f);
        }
        return false;
    }
    // Any answer from the guest shows that it is there: window probes start
    // again from the shortest wait.
    if (f->snd_wnd != old_wnd) {
        f->retries = 0;
        f->rto_ms = RTO_MIN_MS;
        arm_rto(f, now);
    }
    return f->snd_wnd > old_wnd;
}

void tcp_flows_impl::on_data(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    (void)now;
    bool fin = (s.flags & TCPF_FIN) != 0;
    if (s.payload_len == 0 && !fin) {
        // A window or keep-alive probe (an old sequence number) is answered
        // with where we stand.
        if (seq_lt(s.seq, f->rcv_nxt))
            send_ack(f);
        return;
    }
    if (f->guest_fin) {
        send_ack(f);  // a repeated FIN, or data after it
        return;
    }
    if (seq_lt(f->rcv_nxt, s.seq)) {
        // A hole before it: a duplicate acknowledgement now, for the
        // guest's fast retransmit, with the window of the last one (an
        // acknowledgement that moves the window is not counted as a
        // duplicate). The segment is dropped.
        send_dup_ack(f);
        return;
    }
    size_t skip = f->rcv_nxt - s.seq;
    if (skip > s.payload_len) {
        send_ack(f);  // all of it was taken before (or a keep-alive probe)
        return;
    }
    size_t n = s.payload_len - skip;
    size_t written = 0;
    if (n > 0) {
        ssize_t r = send(f->fd, s.payload + skip, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
                send_reset(f);
                close_flow(f, true);
                return;
            }
            r = 0;
        }
        written = static_cast<size_t>(r);
        f->rcv_nxt += static_cast<uint32_t>(written);
    }
    if (written < n) {
        // The socket is full: what it did not take is not acknowledged.
        f->want_room = true;
        watch(f);
        send_ack(f);
        return;
    }
    if (fin) {
        shutdown(f->fd, SHUT_WR);
        f->rcv_nxt++;
        f->guest_fin = true;
        send_ack(f);
        return;
    }
    if (!f->ack_pending) {
        f->ack_pending = true;
        pending.push_back(f->slot);
    }
}

void tcp_flows_impl::flush(int64_t now)
{
    (void)now;
    for (size_t i = 0; i < pending.size(); i++) {
        tcp_flow *f = slots[pending[i]];
        if (f != nullptr && f->ack_pending) {
            f->ack_pending = false;
            send_ack(f);
        }
    }
    pending.clear();
}

// The window the guest is offered: what the host socket can still take, as
// far as its buffer and what waits in it tell.
uint16_t tcp_flows_impl::window_field(tcp_flow *f)
{
    int sndbuf = 0, outq = 0;
    socklen_t l = sizeof sndbuf;
    if (f->guest_fin || getsockopt(f->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &l) < 0 ||
        ioctl(f->fd, SIOCOUTQ, &outq) < 0)
        return 0;
    // The buffer's size counts the kernel's own overhead per buffer too
    // (a few percent with large writes, more with small ones): what the
    // socket surely takes is what is free of three quarters of it. A write
    // it does not take whole costs the guest a retransmission.
    int64_t space = static_cast<int64_t>(sndbuf) * 3 / 4 - outq;
    if (space < 0)
        space = 0;
    // A small window is opened again when the socket is writable, which it
    // reports once at most two thirds of its buffer are queued: a window of
    // a twelfth of the buffer or more by the reckoning above, more than is
    // small here, so the update that follows never asks again.
    bool small = space < sndbuf / 16;
    if (small != f->want_room) {
        f->want_room = small;
        watch(f);
    }
    int64_t field = space >> f->rcv_wscale;
    return static_cast<uint16_t>(std::min<int64_t>(field, 65535));
}

void tcp_flows_impl::send_ctl(tcp_flow *f, uint32_t seq, uint8_t flags, bool syn_options, bool dup)
{
    uint8_t frame[TCP_SEG_HEADROOM + 8];
    tcp_seg_out o = {};
    o.seq = seq;
    o.ack = (flags & TCPF_ACK) ? f->rcv_nxt : 0;
    o.flags = flags;
    if (flags & TCPF_RST)
        o.window = 0;
    else if (syn_options)
        o.window = static_cast<uint16_t>(std::min<int>(65535, window_field(f) << f->rcv_wscale));
    else if (flags == TCPF_ACK && seq == f->snd_nxt && dup)
        o.window = f->wnd_sent;
    else
        o.window = window_field(f);
    if (!(flags & TCPF_SYN))
        f->wnd_sent = o.window;
    o.mss = 0;
    o.wscale = -1;
    if (syn_options) {
        size_t hdrs = f->ends.v6 ? 60 : 40;
        o.mss = static_cast<uint16_t>(std::min<size_t>(cfg.guest_mtu > hdrs ? cfg.guest_mtu - hdrs : 536, 65495));
        if (f->rcv_wscale != 0)
            o.wscale = static_cast<int8_t>(f->rcv_wscale);
    }
    o.ip_id = f->ip_id++;
    size_t len = 0;
    uint8_t *start = tcp_seg_write(f->ends, f->guest_mac, f->remote_mac, o, frame + TCP_SEG_HEADROOM, 0, &len);
    cfg.to_guest(start, len, f->mss, cfg.opaque);
}

void tcp_flows_impl::send_syn_ack(tcp_flow *f)
{
    send_ctl(f, f->iss, TCPF_SYN | TCPF_ACK, true);
}

void tcp_flows_impl::send_ack(tcp_flow *f)
{
    send_ctl(f, f->snd_nxt, TCPF_ACK, false);
}

void tcp_flows_impl::send_dup_ack(tcp_flow *f)
{
    send_ctl(f, f->snd_nxt, TCPF_ACK, false, true);
}

void tcp_flows_impl::send_reset(tcp_flow *f)
{
    send_ctl(f, f->snd_nxt, TCPF_RST | TCPF_ACK, false);
}

// Sends n bytes that sit in the segment slots from slot 0 on, as segments
// from seq. Returns the bytes sent.
size_t tcp_flows_impl::send_data(tcp_flow *f, uint32_t seq, size_t n)
{
    size_t per = seg_payload_max(f);
    uint16_t win = window_field(f);
    f->wnd_sent = win;
    size_t done = 0;
    for (size_t i = 0; done < n; i++) {
        size_t m = std::min(per, n - done);
        tcp_seg_out o = {};
        o.seq = seq + static_cast<uint32_t>(done);
        o.ack = f->rcv_nxt;
        o.flags = TCPF_ACK | (done + m == n ? TCPF_PSH : 0);
        o.window = win;
        o.wscale = -1;
        o.ip_id = f->ip_id++;
        size_t len = 0;
        uint8_t *start = tcp_seg_write(f->ends, f->guest_mac, f->remote_mac, o, slot_payload(i), m, &len);
        cfg.to_guest(start, len, f->mss, cfg.opaque);
        done += m;
    }
    f->ack_pending = false;
    return done;
}

void tcp_flows_impl::push(tcp_flow *f, int64_t now)
{
    if (f->state != tcp_state::ESTABLISHED)
        return;
    for (;;) {
        if (f->host_eof) {
            if (!f->fin_sent) {
                send_ctl(f, f->snd_nxt, TCPF_FIN | TCPF_ACK, false);
                f->fin_sent = true;
                f->snd_nxt++;
                f->ack_pending = false;
                arm_rto(f, now);
            }
            break;
        }
        size_t in_flight = f->snd_nxt - f->snd_una;
        size_t room = f->snd_wnd > in_flight ? f->snd_wnd - in_flight : 0;
        if (room == 0) {
            arm_rto(f, now);  // a window probe, when nothing is in flight
            break;
        }
        size_t per = seg_payload_max(f);
        size_t want = std::min(room, per * nslots);
        iovec iov[MAX_SLOTS];
        size_t k = 0;
        for (size_t left = want; left > 0 && k < nslots; k++) {
            size_t m = std::min(per, left);
            iov[k] = {slot_payload(k), m};
            left -= m;
        }
        msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = k;
        ssize_t r = recvmsg(f->fd, &mh, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                f->more = false;
                break;
            }
            send_reset(f);
            close_flow(f, true);
            return;
        }
        if (r == 0) {
            f->host_eof = true;
            continue;
        }
        bool was_idle = f->snd_nxt == f->snd_una;
        send_data(f, f->snd_nxt, static_cast<size_t>(r));
        f->snd_nxt += static_cast<uint32_t>(r);
        if (was_idle)
            arm_rto(f, now);
        f->more = static_cast<size_t>(r) == want;
        if (!f->more)
            break;
    }
    watch(f);
}

// Sends the first unacknowledged segment again, and leaves the peek offset
// where it was.
void tcp_flows_impl::retransmit_first(tcp_flow *f)
{
    size_t data = data_in_flight(f);
    if (data == 0) {
        if (f->fin_sent)
            send_ctl(f, f->snd_nxt - 1, TCPF_FIN | TCPF_ACK, false);
        return;
    }
    size_t n = std::min(data, seg_payload_max(f));
    int zero = 0, back = static_cast<int>(data);
    setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
    ssize_t r = recv(f->fd, slot_payload(0), n, MSG_PEEK | MSG_DONTWAIT);
    setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &back, sizeof back);
    if (r > 0)
        send_data(f, f->snd_una, static_cast<size_t>(r));
}

// Everything unacknowledged is to be sent again, from the first byte.
void tcp_flows_impl::rewind(tcp_flow *f)
{
    int zero = 0;
    setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
    f->snd_nxt = f->snd_una;
    if (f->fin_sent) {
        f->fin_sent = false;
        f->host_eof = false;
    }
    f->in_recovery = false;
    f->dupacks = 0;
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
    std::push_heap(heap.begin(), heap.end(), std::greater<timer_entry>());
}

int64_t tcp_flows_impl::next_deadline() const
{
    return heap.empty() ? -1 : heap.front().when;
}

void tcp_flows_impl::fire(int64_t now)
{
    while (!heap.empty() && heap.front().when <= now) {
        timer_entry t = heap.front();
        std::pop_heap(heap.begin(), heap.end(), std::greater<timer_entry>());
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
    if (f->snd_nxt != f->snd_una) {
        rewind(f);
        push(f, now);
    } else if (f->snd_wnd == 0) {
        // A window probe: an acknowledgement for an old byte, which the
        // guest answers with its window.
        send_ctl(f, f->snd_una - 1, TCPF_ACK, false);
    }
    if (slots[f->slot] == f)
        arm(f, now + f->rto_ms);
}

void tcp_flows_impl::watch(tcp_flow *f)
{
    if (f->hup)
        return;
    uint32_t ev = 0;
    if (f->state == tcp_state::CONNECTING) {
        ev = EPOLLOUT;
    } else if (f->state == tcp_state::ESTABLISHED) {
        size_t in_flight = f->snd_nxt - f->snd_una;
        bool room = f->snd_wnd > in_flight;
        // With bytes in flight and the queue read to its end, the socket
        // stays readable for what was peeked: the guest's next
        // acknowledgement reads again instead.
        if (!f->host_eof && room && (in_flight == 0 || f->more))
            ev |= EPOLLIN;
        if (f->want_room && !f->guest_fin)
            ev |= EPOLLOUT;
    }
    if (ev == f->epoll_events)
        return;
    epoll_event e = {};
    e.events = ev;
    e.data.u64 = static_cast<uint64_t>(f->gen) << 32 | f->slot;
    int op = f->epoll_events == NOT_WATCHED ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epfd, op, f->fd, &e) < 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
        epoll_ctl(epfd, EPOLL_CTL_ADD, f->fd, &e);
    f->epoll_events = ev;
}

void tcp_flows_impl::serve(int64_t now)
{
    epoll_event ev[EVENTS_PER_SERVE];
    int n = epoll_wait(epfd, ev, EVENTS_PER_SERVE, 0);
    for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 & LISTENER_TAG) {
            size_t h = static_cast<size_t>(ev[i].data.u64 & ~LISTENER_TAG);
            if (h < listeners.size() && listeners[h].fd >= 0)
                accept_from(listeners[h], now);
            continue;
        }
        uint32_t slot = static_cast<uint32_t>(ev[i].data.u64);
        uint32_t gen = static_cast<uint32_t>(ev[i].data.u64 >> 32);
        tcp_flow *f = slot < slots.size() ? slots[slot] : nullptr;
        if (f == nullptr || f->gen != gen)
            continue;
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
                epoll_ctl(epfd, EPOLL_CTL_DEL, f->fd, nullptr);
                f->hup = true;
            }
            continue;
        }
        if (e & EPOLLOUT) {
            f->want_room = false;
            watch(f);
            send_ack(f);  // the window has opened
            if (slots[slot] != f)
                continue;
        }
        if (e & (EPOLLIN | EPOLLHUP)) {
            f->more = true;
            push(f, now);
            if (slots[slot] != f || f->gen != gen)
                continue;
        }
        if ((e & EPOLLHUP) && !f->hup) {
            // Both directions of the host socket are closed: nothing more
            // comes from it, and it would be reported at every wait. What
            // is left is driven by the guest's acknowledgements.
            epoll_ctl(epfd, EPOLL_CTL_DEL, f->fd, nullptr);
            f->hup = true;
        }
        finish_if_done(f);
    }
}

void tcp_flows_impl::finish_if_done(tcp_flow *f)
{
    if (slots[f->slot] == f && f->guest_fin && f->fin_sent && f->snd_una == f->snd_nxt)
        close_flow(f, false);
}

void tcp_flows_impl::close_flow(tcp_flow *f, bool abort)
{
    if (abort) {
        linger lg = {1, 0};
        setsockopt(f->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(f->fd);  // also ends its epoll registration
    flow_key k;
    memcpy(k.guest_addr, f->ends.guest_addr, 16);
    memcpy(k.remote_addr, f->ends.remote_addr, 16);
    k.guest_port = f->ends.guest_port;
    k.remote_port = f->ends.remote_port;
    table.erase(k);
    slots[f->slot] = nullptr;
    free_slots.push_back(f->slot);
    delete f;
    freed = true;
}

int tcp_flows_impl::listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len)
{
    tcp_listener l;
    if (guest->sa_family == AF_INET && guest_len >= sizeof(sockaddr_in)) {
        const auto *g = reinterpret_cast<const sockaddr_in *>(guest);
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(l.guest.guest_addr, mapped, 12);
        memcpy(l.guest.guest_addr + 12, &g->sin_addr, 4);
        l.guest.guest_port = ntohs(g->sin_port);
        l.guest.v6 = false;
    } else if (guest->sa_family == AF_INET6 && guest_len >= sizeof(sockaddr_in6)) {
        const auto *g = reinterpret_cast<const sockaddr_in6 *>(guest);
        memcpy(l.guest.guest_addr, &g->sin6_addr, 16);
        l.guest.guest_port = ntohs(g->sin6_port);
        l.guest.v6 = true;
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = socket(host->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 host address leaves the IPv4 side of its port to a forward of
    // its own.
    if (host->sa_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    epoll_event e = {};
    e.events = EPOLLIN;
    size_t h = 0;
    while (h < listeners.size() && listeners[h].fd >= 0)
        h++;
    e.data.u64 = LISTENER_TAG | h;
    if (bind(fd, host, host_len) < 0 || ::listen(fd, SOMAXCONN) < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e) < 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    l.fd = fd;
    if (h == listeners.size())
        listeners.push_back(l);
    else
        listeners[h] = l;
    return static_cast<int>(h + 1);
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

void tcp_flows_impl::accept_from(tcp_listener &l, int64_t now)
{
    for (int i = 0; i < ACCEPTS_PER_TURN; i++) {
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        int fd = accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;  // nothing more (or out of descriptors: the next wake-up tries again)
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
        flow_key k;
        memcpy(k.guest_addr, ends.guest_addr, 16);
        memcpy(k.remote_addr, ends.remote_addr, 16);
        k.guest_port = ends.guest_port;
        k.remote_port = ends.remote_port;
        tcp_flow *f = table.count(k) == 0 ? new_flow(ends, fd) : nullptr;
        if (f == nullptr) {
            linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            continue;
        }
        int one = 1, zero = 0;
        setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
        if (guest_mac_known)
            memcpy(f->guest_mac, guest_mac, 6);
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
    }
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
    return impl_->epfd;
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
    flow_key k;
    memcpy(k.guest_addr, s.ends.guest_addr, 16);
    memcpy(k.remote_addr, s.ends.remote_addr, 16);
    k.guest_port = s.ends.guest_port;
    k.remote_port = s.ends.remote_port;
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

void tcp_flows::lower_timeout(int64_t now_ms, uint32_t *timeout_ms) const
{
    int64_t d = impl_->next_deadline();
    if (d < 0)
        return;
    int64_t wait = d > now_ms ? d - now_ms : 0;
    if (wait < static_cast<int64_t>(*timeout_ms))
        *timeout_ms = static_cast<uint32_t>(wait);
}

void tcp_flows::fire(int64_t now_ms)
{
    impl_->fire(now_ms);
    impl_->flush(now_ms);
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

size_t tcp_flows::size() const
{
    return impl_->table.size();
}

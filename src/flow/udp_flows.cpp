// The UDP flow path; see udp_flows.hpp for the theory of operation.
#include "flow/udp_flows.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "flow/udp_datagram.hpp"
#include "plan/network_plan.hpp"

namespace {

// No flow: the end of a list.
constexpr uint32_t NIL = 0xffffffffu;
// Host sockets served per call of serve.
constexpr int EVENTS_PER_SERVE = 256;
// Datagrams one recvmmsg reads at most, each into a slot of the shared
// buffer with room for the headers in front and for the largest datagram.
constexpr unsigned RECV_SLOTS = 16;
constexpr size_t SLOT_HEADROOM = 64;
constexpr size_t SLOT_PAYLOAD = 65536;
constexpr size_t SLOT_SIZE = SLOT_HEADROOM + SLOT_PAYLOAD;
static_assert(SLOT_HEADROOM >= UDP_DGRAM_HEADROOM);
// The largest payload an IPv4 datagram to the guest can carry.
constexpr size_t IPV4_PAYLOAD_MAX = 65535 - 20 - 8;
// The guest's datagrams of one flow held for one send at the end of a
// batch of frames: at most this many (the fewest segments a kernel's
// segmentation offload takes), in a mapped buffer of this size.
constexpr unsigned OUTBOX_MAX = 64;
constexpr size_t OUTBOX_BYTES = 65536;
// The most payload one segmented send carries: what one IP datagram holds.
constexpr size_t SEGMENTED_MAX = IPV4_PAYLOAD_MAX;
// Error-queue entries read per socket and call of serve.
constexpr int ERRORS_PER_TURN = 8;
// A flow's epoll tag is its generation (31 bits) and slot; a forward's
// socket has FLOW_LISTENER_TAG's.
constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t BOOTP_SERVER = 67;
constexpr uint16_t TFTP_SERVER = 69;
constexpr uint16_t DHCPV6_SERVER = 547;

// The two lists, one per timeout.
enum : uint8_t { FRESH = 0, ANSWERED = 1 };

struct udp_flow {
    udp_endpoints ends;
    uint8_t guest_mac[6];
    uint8_t remote_mac[6];
    int fd = -1;               // the flow's own socket; -1 for a forward's flow
    int listener = -1;         // a forward's flow: the index of its socket
    uint32_t slot = 0;
    uint32_t gen = 0;
    uint32_t prev = NIL;       // in its list, toward the least recently used
    uint32_t next = NIL;
    int64_t last = 0;          // the last datagram either way
    uint8_t list = FRESH;
    bool from_host = false;    // opened by a forward's peer
    bool answered = false;     // the side that did not open it has sent
    uint8_t hops = 0;          // the hop limit set on the socket; 0: none yet
    bool unsegmented = false;  // a segmented send failed on its socket
    uint8_t tos = 0;           // of the datagrams to the guest
    uint8_t quote_len = 0;
    uint8_t quote[UDP_QUOTE_MAX] = {};  // the guest's last datagram's headers
    uint8_t peer_len = 0;
    sockaddr_in6 peer = {};    // a forward's flow: the host peer (an IPv4 one fits too)
};

// Datagrams of one flow, in order, waiting for flush.
struct udp_outbox {
    udp_flow *flow = nullptr;
    unsigned count = 0;
    size_t used = 0;
    uint8_t *buf = nullptr;  // OUTBOX_BYTES, mapped
    iovec iovs[OUTBOX_MAX] = {};
    mmsghdr msgs[OUTBOX_MAX] = {};
};

// A forward's socket (flow_common.hpp); guest holds guest_addr, guest_port
// and v6, the rest is per peer.
using udp_listener = flow_listener;

// Errors a send reports for an ICMP error an earlier datagram drew (the
// socket's pending error, also in its error queue).
bool is_reported_error(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EMSGSIZE:
    case EPROTO:
    case ENOPROTOOPT:
    case EACCES:
        return true;
    default:
        return false;
    }
}

}  // namespace

class udp_flows_impl {
  public:
    explicit udp_flows_impl(const udp_flows_config &c) : cfg(c) {}
    ~udp_flows_impl();
    int open();

    bool from_guest(const uint8_t *frame, size_t len, int64_t now);
    void flush();
    void serve(int64_t now);
    int64_t next_deadline() const;
    void fire(int64_t now);
    int listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len);
    void unlisten(int handle);
    size_t limit() const;

    udp_flows_config cfg;
    int epfd = -1;
    std::unordered_map<flow_key, uint32_t, flow_key_hash> table;
    std::vector<udp_flow *> slots;
    std::vector<uint32_t> free_slots;
    std::vector<uint32_t> gens;
    uint32_t head[2] = {NIL, NIL};
    uint32_t tail[2] = {NIL, NIL};
    std::vector<udp_listener> listeners;  // by handle - 1; fd -1 once closed
    uint8_t *buf = nullptr;               // RECV_SLOTS slots, mapped
    mmsghdr msgs[RECV_SLOTS] = {};
    iovec iovs[RECV_SLOTS] = {};
    sockaddr_storage names[RECV_SLOTS] = {};
    alignas(cmsghdr) uint8_t controls[RECV_SLOTS][CMSG_SPACE(sizeof(int))] = {};
    udp_outbox out;
    bool segmentation = false;  // the kernel takes UDP_SEGMENT
    in6_addr prefix6 = {};
    in6_addr dns6 = {};
    in6_addr gateway6 = {};
    uint16_t ip_id = 0;
    bool freed = false;
    uint8_t guest_mac[6] = {};  // the source of the guest's latest frame
    bool guest_mac_known = false;

  private:
    bool map_remote(const udp_dgram &d, sockaddr_storage *ss, socklen_t *len) const;
    udp_flow *open_flow(const udp_dgram &d, const sockaddr_storage &ss, socklen_t sslen, int64_t now);
    udp_flow *new_flow(const udp_endpoints &ends);
    bool make_room();
    bool evict_oldest();
    void close_flow(udp_flow *f);
    void unlink(udp_flow *f);
    void touch(udp_flow *f, int64_t now);
    void send_to_host(udp_flow *f, const udp_dgram &d);
    bool send_segmented(udp_flow *f, int fd);
    void send_each(int fd, unsigned n);
    void deliver(udp_flow *f, uint8_t *payload, size_t n, size_t segment);
    void deliver_one(udp_flow *f, uint8_t *payload, size_t n, size_t segment);
    size_t segment_of(unsigned slot) const;
    int receive(int fd, bool names_wanted);
    void read_flow(udp_flow *f, int64_t now);
    void read_errors(udp_flow *f);
    void forward_error(udp_flow *f, const sock_extended_err *ee);
    void read_listener(size_t index, int64_t now);
    void peer_as_seen(const udp_listener &l, const sockaddr_storage &peer, udp_endpoints *ends) const;
    void our_mac(const udp_endpoints &e, uint8_t mac[6]) const;
    int64_t timeout_of(uint8_t list) const
    {
        return list == FRESH ? UDP_FRESH_TIMEOUT_MS : UDP_ANSWERED_TIMEOUT_MS;
    }
};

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
    if (epfd >= 0)
        ::close(epfd);
    if (buf != nullptr)
        munmap(buf, RECV_SLOTS * SLOT_SIZE);
    if (out.buf != nullptr)
        munmap(out.buf, OUTBOX_BYTES);
}

int udp_flows_impl::open()
{
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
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
        int size = 1400;
        segmentation = setsockopt(probe, SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
        ::close(probe);
    }
    inet_pton(AF_INET6, GUEST_PREFIX6, &prefix6);
    inet_pton(AF_INET6, DNS6, &dns6);
    inet_pton(AF_INET6, GATEWAY6, &gateway6);
    return 0;
}

size_t udp_flows_impl::limit() const
{
    if (cfg.max_flows != 0)
        return cfg.max_flows;
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
        return UDP_FLOWS_MAX;
    size_t fds = static_cast<size_t>(rl.rlim_cur);
    size_t room = fds > 2 * UDP_DESCRIPTOR_MARGIN ? fds - UDP_DESCRIPTOR_MARGIN : fds / 2;
    return std::clamp<size_t>(room, 1, UDP_FLOWS_MAX);
}

// The host address a guest's datagram goes to, as libslirp maps it (the
// gateway, and for IPv6 any address of the prefix, is the host's loopback),
// or false for what stays libslirp's: its own services (DNS, DHCP, TFTP),
// broadcast and multicast, the gateway with the host's loopback disabled,
// unspecified, loopback and link-local addresses, and a time to live that
// runs out here.
bool udp_flows_impl::map_remote(const udp_dgram &d, sockaddr_storage *ss, socklen_t *len) const
{
    const network_config *n = cfg.net;
    const udp_endpoints &e = d.ends;
    memset(ss, 0, sizeof *ss);
    if (d.ttl <= 1)
        return false;
    if (!e.v6) {
        in_addr a, src;
        memcpy(&a, e.remote_addr + 12, 4);
        memcpy(&src, e.guest_addr + 12, 4);
        uint32_t h = ntohl(a.s_addr);
        uint32_t s = ntohl(src.s_addr);
        if (e.remote_port == BOOTP_SERVER || (h >> 24) == 0 || (h >> 24) == 127 || (h >> 16) == 0xa9fe ||
            (h >> 28) >= 0xe || (s >> 24) == 0 || (s >> 28) >= 0xe)
            return false;
        if (!n->disable_dns && a.s_addr == n->dns.s_addr)
            return false;
        if ((a.s_addr & n->netmask.s_addr) == n->network.s_addr && (h | ntohl(n->netmask.s_addr)) == 0xffffffffu)
            return false;  // the network's broadcast address
        if (a.s_addr == n->gateway.s_addr) {
            if (n->disable_host_loopback || e.remote_port == TFTP_SERVER)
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
    in6_addr a, src;
    memcpy(&a, e.remote_addr, 16);
    memcpy(&src, e.guest_addr, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_LOOPBACK(&a) || flow_is_v4_mapped(e.remote_addr) || IN6_IS_ADDR_UNSPECIFIED(&src) ||
        IN6_IS_ADDR_MULTICAST(&src))
        return false;
    if (!n->disable_dns && memcmp(&a, &dns6, 16) == 0)
        return false;
    if (memcmp(&a, &prefix6, GUEST_PREFIX6_LEN / 8) == 0) {
        if (n->disable_host_loopback ||
            (memcmp(&a, &gateway6, 16) == 0 && (e.remote_port == TFTP_SERVER || e.remote_port == DHCPV6_SERVER)))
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
        if (d.ttl <= 1)
            return false;  // libslirp answers with its time-exceeded error
    } else {
        sockaddr_storage ss;
        socklen_t sslen = 0;
        if (!map_remote(d, &ss, &sslen))
            return false;
        f = open_flow(d, ss, sslen, now);
        if (f == nullptr)
            return false;
    }
    memcpy(f->guest_mac, d.guest_mac, 6);
    memcpy(f->remote_mac, d.remote_mac, 6);
    f->quote_len = static_cast<uint8_t>(std::min(d.quote_len, UDP_QUOTE_MAX));
    memcpy(f->quote, d.quote, f->quote_len);
    send_to_host(f, d);
    if (f->from_host)
        f->answered = true;
    touch(f, now);
    return true;
}

// Puts the guest's datagram in the outbox, after sending what is there
// first when it is another flow's, is full, or needs another hop limit.
void udp_flows_impl::send_to_host(udp_flow *f, const udp_dgram &d)
{
    uint8_t hops = static_cast<uint8_t>(d.ttl - 1);
    bool rehop = f->fd >= 0 && f->hops != hops;
    if (out.count > 0 &&
        (out.flow != f || rehop || out.count == OUTBOX_MAX || out.used + d.payload_len > OUTBOX_BYTES))
        flush();
    if (rehop) {
        int v = hops;
        if (f->ends.v6)
            setsockopt(f->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
        else
            setsockopt(f->fd, IPPROTO_IP, IP_TTL, &v, sizeof v);
        f->hops = hops;
    }
    if (d.payload_len > OUTBOX_BYTES)
        return;  // no UDP datagram is this large
    memcpy(out.buf + out.used, d.payload, d.payload_len);
    out.iovs[out.count].iov_base = out.buf + out.used;
    out.iovs[out.count].iov_len = d.payload_len;
    out.flow = f;
    out.count++;
    out.used += d.payload_len;
}

// Sends the outbox: several datagrams of one size in one segmented send
// where the kernel and the route take it, anything else with one sendmmsg. A datagram the socket cannot take now is dropped, as a full
// queue drops it. An error an earlier datagram drew is in the error queue
// as well (the guest hears of it from there): the send is made again.
void udp_flows_impl::flush()
{
    udp_flow *f = out.flow;
    unsigned n = out.count;
    if (f == nullptr || n == 0)
        return;
    int fd = f->fd;
    sockaddr *name = nullptr;
    socklen_t name_len = 0;
    if (fd < 0) {
        // A forward's flow answers its peer through the forward's socket.
        if (f->listener >= 0 && static_cast<size_t>(f->listener) < listeners.size())
            fd = listeners[static_cast<size_t>(f->listener)].fd;
        name = reinterpret_cast<sockaddr *>(&f->peer);
        name_len = f->peer_len;
    }
    for (unsigned i = 0; i < n; i++) {
        out.msgs[i].msg_hdr.msg_name = name;
        out.msgs[i].msg_hdr.msg_namelen = name_len;
    }
    if (fd >= 0 && !(n > 1 && send_segmented(f, fd)))
        send_each(fd, n);
    out.flow = nullptr;
    out.count = 0;
    out.used = 0;
}

// One send of the whole outbox, cut by the kernel into datagrams of the
// first one's size. False when the datagrams are not all of that size (the
// last may be shorter), or the socket or its route does not take a
// segmented send: they are then to be sent one by one.
bool udp_flows_impl::send_segmented(udp_flow *f, int fd)
{
    size_t first = out.iovs[0].iov_len;
    if (!segmentation || f->unsegmented || first == 0 || out.used > SEGMENTED_MAX ||
        out.iovs[out.count - 1].iov_len > first)
        return false;
    for (unsigned i = 1; i + 1 < out.count; i++)
        if (out.iovs[i].iov_len != first)
            return false;
    uint16_t size = static_cast<uint16_t>(first);
    iovec iov = {out.buf, out.used};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof size)] = {};
    msghdr m = {};
    m.msg_name = out.msgs[0].msg_hdr.msg_name;
    m.msg_namelen = out.msgs[0].msg_hdr.msg_namelen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof size);
    memcpy(CMSG_DATA(c), &size, sizeof size);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (sendmsg(fd, &m, MSG_DONTWAIT) >= 0)
            return true;
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
            return true;
        case EINVAL:
        case EIO:
        case EOPNOTSUPP:
        case EMSGSIZE:
            // A datagram larger than the route's MTU, or a device that
            // cannot sum: never segmented on this socket again.
            if (attempt == 1 || errno != EMSGSIZE) {
                f->unsegmented = true;
                return false;
            }
            break;
        default:
            if (!is_reported_error(errno))
                return false;
            break;
        }
    }
    return false;
}

// The outbox's n datagrams with sendmmsg: one that fails with an error an
// earlier datagram drew is sent again once, one that fails otherwise is
// lost, and a full socket drops the rest.
void udp_flows_impl::send_each(int fd, unsigned n)
{
    bool again = false;
    for (unsigned i = 0; i < n;) {
        int r = sendmmsg(fd, out.msgs + i, n - i, MSG_DONTWAIT);
        if (r > 0) {
            i += static_cast<unsigned>(r);
            again = false;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (r < 0 && is_reported_error(errno) && !again) {
            again = true;
            continue;
        }
        i++;
        again = false;
    }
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
        return nullptr;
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
    if (r == 0)
        r = connect(fd, reinterpret_cast<const sockaddr *>(&ss), sslen);
    udp_flow *f = r == 0 ? new_flow(d.ends) : nullptr;
    if (f == nullptr) {
        // libslirp makes the same attempt and answers the guest as it
        // always has.
        ::close(fd);
        return nullptr;
    }
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(f->gen) << 32 | f->slot;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e) < 0) {
        ::close(fd);
        close_flow(f);
        return nullptr;
    }
    f->fd = fd;
    // libslirp's type of service for the answers: low delay for DNS, else
    // the guest's own.
    f->tos = d.ends.remote_port == DNS_PORT ? 0x10 : d.tos;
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
// once answered, unless it is a DNS query's).
void udp_flows_impl::touch(udp_flow *f, int64_t now)
{
    f->last = now;
    uint8_t list = f->answered && f->ends.remote_port != DNS_PORT ? ANSWERED : FRESH;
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
            f->answered = true;
        touch(f, now);
    }
}

void udp_flows_impl::read_errors(udp_flow *f)
{
    for (int i = 0; i < ERRORS_PER_TURN; i++) {
        alignas(cmsghdr) uint8_t control[512];
        uint8_t data[8];
        sockaddr_storage name;
        iovec iov = {data, sizeof data};
        msghdr m = {};
        m.msg_name = &name;
        m.msg_namelen = sizeof name;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(f->fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR))
                forward_error(f, reinterpret_cast<const sock_extended_err *>(CMSG_DATA(c)));
        }
    }
}

// The guest's copy of one error of the flow's socket: unreachable
// destinations, exceeded hop limits and datagrams too big for the path.
void udp_flows_impl::forward_error(udp_flow *f, const sock_extended_err *ee)
{
    if (f->quote_len == 0)
        return;
    icmp_error e = {};
    e.v6 = f->ends.v6;
    bool port = false;
    if (!e.v6) {
        if (ee->ee_origin == SO_EE_ORIGIN_ICMP && (ee->ee_type == 3 || ee->ee_type == 11)) {
            e.type = ee->ee_type;
            e.code = ee->ee_code;
            port = e.type == 3 && e.code == 3;
            if (e.type == 3 && e.code == 4)
                e.mtu = ee->ee_info;
        } else if (ee->ee_origin == SO_EE_ORIGIN_LOCAL && ee->ee_errno == EMSGSIZE) {
            e.type = 3;
            e.code = 4;
            e.mtu = ee->ee_info;
        } else {
            return;
        }
    } else {
        if (ee->ee_origin == SO_EE_ORIGIN_ICMP6 && ee->ee_type >= 1 && ee->ee_type <= 3) {
            e.type = ee->ee_type;
            e.code = ee->ee_code;
            port = e.type == 1 && e.code == 4;
            if (e.type == 2)
                e.mtu = ee->ee_info;
        } else if (ee->ee_origin == SO_EE_ORIGIN_LOCAL && ee->ee_errno == EMSGSIZE) {
            e.type = 2;
            e.code = 0;
            e.mtu = ee->ee_info;
        } else {
            return;
        }
    }
    // A closed port answers from the address the guest sent to; a router
    // on the way from its own, the gateway when that is on the host's
    // loopback or unknown.
    uint8_t src[16];
    memcpy(src, f->ends.remote_addr, 16);
    if (!port) {
        const sockaddr *off = SO_EE_OFFENDER(ee);
        bool own = false;
        if (!e.v6 && off->sa_family == AF_INET) {
            uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(off)->sin_addr.s_addr);
            if (a != 0 && (a >> 24) != 127) {
                memcpy(src + 12, &reinterpret_cast<const sockaddr_in *>(off)->sin_addr, 4);
                own = true;
            }
        } else if (e.v6 && off->sa_family == AF_INET6) {
            const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(off)->sin6_addr;
            if (!IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_V4MAPPED(&a)) {
                memcpy(src, &a, 16);
                own = true;
            }
        }
        if (!own) {
            if (e.v6)
                memcpy(src, &gateway6, 16);
            else
                memcpy(src + 12, &cfg.net->gateway, 4);
        }
    }
    e.src = src;
    e.dst = f->ends.guest_addr;
    e.quote = f->quote;
    e.quote_len = f->quote_len;
    e.ip_id = ip_id++;
    uint8_t frame[ICMP_ERROR_FRAME_MAX];
    size_t n = icmp_error_write(e, f->guest_mac, f->remote_mac, frame);
    cfg.to_guest(frame, n, cfg.opaque);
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
            f->answered = true;
        touch(f, now);
    }
}

void udp_flows_impl::serve(int64_t now)
{
    epoll_event ev[EVENTS_PER_SERVE];
    int n = epoll_wait(epfd, ev, EVENTS_PER_SERVE, 0);
    for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 & FLOW_LISTENER_TAG) {
            size_t h = static_cast<size_t>(ev[i].data.u64 & ~FLOW_LISTENER_TAG);
            if (h < listeners.size() && listeners[h].fd >= 0)
                read_listener(h, now);
            continue;
        }
        uint32_t slot = static_cast<uint32_t>(ev[i].data.u64);
        uint32_t gen = static_cast<uint32_t>(ev[i].data.u64 >> 32);
        udp_flow *f = slot < slots.size() ? slots[slot] : nullptr;
        if (f == nullptr || f->gen != gen)
            continue;
        // The errors first: reading the queue clears the socket's pending
        // error, which would otherwise fail the read.
        if (ev[i].events & EPOLLERR)
            read_errors(f);
        if (ev[i].events & EPOLLIN)
            read_flow(f, now);
    }
}

int udp_flows_impl::listen(const sockaddr *host, socklen_t host_len, const sockaddr *guest, socklen_t guest_len)
{
    int h = flow_listen(listeners, epfd, host, host_len, guest, guest_len, SOCK_DGRAM);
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
    return impl_->epfd;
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

// The TCP flow path against real host sockets on this machine's loopback:
// a listening socket of the test plays the host peer, the test plays the
// guest with frames it writes itself and reads every segment the path
// sends back (its checksum filled and checked, as the engine's frame path
// would fill it). The clock is the test's own; only the host sockets are
// waited for, at most WAIT_MS each time.
#include "flow/tcp_flows.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flow/tcp_segment.hpp"
#include "flow/test_loopback.hpp"
#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"
#include "plan/test_network.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int WAIT_MS = 2000;
const uint8_t GUEST_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// As libslirp names the gateway on the link: 52:55 and its IPv4 address.
const uint8_t GATEWAY_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The bytes of a stream from offset from on.
Bytes pattern(size_t from, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>((from + i) * 7 + 3 + (from + i) / 251);
    return b;
}

void address(bool v6, const char *text, uint8_t out[16])
{
    if (v6) {
        ASSERT_EQ(inet_pton(AF_INET6, text, out), 1);
    } else {
        memcpy(out, V4_MAPPED, 12);
        ASSERT_EQ(inet_pton(AF_INET, text, out + 12), 1);
    }
}

// A segment the path sent to the guest, as the guest reads it.
struct Seg {
    Bytes frame;
    uint8_t eth_dst[6];
    uint8_t eth_src[6];
    bool v6 = false;
    uint8_t src[16];
    uint8_t dst[16];
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint16_t mss_opt = 0;  // a SYN's options
    int8_t wscale_opt = -1;
    Bytes payload;
    uint32_t mss = 0;  // the segment size given with it
};

// The guest's end of one connection; writes its frames.
struct Guest {
    bool v6 = false;
    uint8_t addr[16];
    uint8_t remote[16];
    uint16_t port = 40000;
    uint16_t remote_port = 0;
    uint32_t isn = 0xfffff000u;  // wraps within the tests' streams

    Guest(bool six, const char *guest, const char *to, uint16_t to_port) : v6(six), remote_port(to_port)
    {
        address(v6, guest, addr);
        address(v6, to, remote);
    }

    // A frame from the guest. Written with tcp_seg_write with the roles
    // swapped: its "remote" end is the guest.
    Bytes frame(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const Bytes &payload = {},
                uint16_t mss = 0, int8_t wscale = -1) const
    {
        tcp_endpoints e = {};
        e.v6 = v6;
        memcpy(e.guest_addr, remote, 16);
        memcpy(e.remote_addr, addr, 16);
        e.guest_port = remote_port;
        e.remote_port = port;
        tcp_seg_out o = {};
        o.seq = seq;
        o.ack = ack;
        o.flags = flags;
        o.window = window;
        o.mss = mss;
        o.wscale = wscale;
        o.ip_id = static_cast<uint16_t>(seq);
        Bytes buf(TCP_SEG_HEADROOM + payload.size());
        if (!payload.empty())
            memcpy(buf.data() + TCP_SEG_HEADROOM, payload.data(), payload.size());
        size_t len = 0;
        uint8_t *start = tcp_seg_write(e, GATEWAY_MAC, GUEST_MAC, o, buf.data() + TCP_SEG_HEADROOM, payload.size(), &len);
        size_t l3 = ETH_HEADER, l4 = l3 + (v6 ? 40 : 20);
        csum_fill_l4(start + l3, v6, start + l4, static_cast<uint32_t>(len - l4), IPPROTO_TCP);
        return Bytes(start, start + len);
    }
    Bytes syn(uint16_t window = 65535, uint16_t mss = 1460, int8_t wscale = -1) const
    {
        return frame(isn, 0, TCPF_SYN, window, {}, mss, wscale);
    }
};

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

uint16_t local_port(int fd)
{
    sockaddr_storage ss;
    socklen_t l = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l) < 0)
        return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

uint16_t peer_port(int fd)
{
    sockaddr_storage ss;
    socklen_t l = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &l) < 0)
        return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// A listening socket on the loopback: the host peer's side.
struct Listener {
    Fd fd;
    uint16_t port = 0;
    explicit Listener(bool v6 = false, int backlog = 16)
    {
        fd.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = 0;
        sockaddr_storage ss = loopback(v6, 0, &len);
        if (fd.fd < 0 || bind(fd.fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd.fd, backlog) < 0)
            return;
        port = local_port(fd.fd);
    }
    // The next connection, or -1 after WAIT_MS.
    int accept_one() const
    {
        pollfd p = {fd.fd, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) != 1)
            return -1;
        return accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A port of the loopback where nothing listens (it was free a moment ago).
uint16_t closed_port(bool v6 = false)
{
    Fd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = 0;
    sockaddr_storage ss = loopback(v6, 0, &len);
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&ss), len) < 0)
        return 0;
    return local_port(s.fd);
}

// Fills the accept queue of l, which listens with a backlog of 0 (one
// connection fits), with a connection of *client that is never accepted.
// The kernel then drops the SYNs of any other connect to l: that connect
// neither completes nor fails until its own retries run out, minutes from
// now.
void fill_accept_queue(const Listener &l, bool v6, Fd *client)
{
    ASSERT_NE(l.port, 0);
    client->fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client->fd, 0);
    socklen_t len = 0;
    sockaddr_storage ss = loopback(v6, l.port, &len);
    ASSERT_EQ(connect(client->fd, reinterpret_cast<sockaddr *>(&ss), len), 0) << strerror(errno);
    pollfd p = {l.fd.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << "the connection is not in the accept queue";
}

// n bytes from fd, or fewer after WAIT_MS.
Bytes read_bytes(int fd, size_t n)
{
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        uint8_t b[65536];
        ssize_t r = recv(fd, b, std::min(sizeof b, n - out.size()), MSG_DONTWAIT);
        if (r <= 0)
            break;
        out.insert(out.end(), b, b + r);
    }
    return out;
}

// Bytes readable on fd now, after a short wait for late arrivals.
size_t pending_bytes(int fd, int wait_ms = 50)
{
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, wait_ms);
    int n = 0;
    if (ioctl(fd, SIOCINQ, &n) < 0)
        return 0;
    return static_cast<size_t>(n);
}

// What a read of fd ends with within WAIT_MS, past any data: 0 for the end
// of the stream, an errno value, or -1 when it did not end.
int read_end(int fd)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        uint8_t b[4096];
        ssize_t r = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (r == 0)
            return 0;
        if (r < 0 && errno != EAGAIN)
            return errno;
    }
    return -1;
}

// The descriptor of this process whose local port is port: the path's host
// socket of a connection whose peer is a socket of the test.
int fd_with_local_port(uint16_t port)
{
    int found = -1;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == dirfd(d))
            continue;
        int type = 0;
        socklen_t l = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) == 0 && type == SOCK_STREAM && local_port(fd) == port &&
            peer_port(fd) != 0)
            found = fd;
    }
    closedir(d);
    return found;
}

// A flow path with the default plan and its guest-facing output recorded.
class Harness {
  public:
    explicit Harness(const std::function<void(network_config &)> &tweak = nullptr, bool large = false,
                     const std::function<void(tcp_flows_config &)> &path_tweak = nullptr)
    {
        net = plan_test::default_network_config();
        net.enable_ipv6 = true;
        if (tweak)
            tweak(net);
        tcp_flows_config c;
        c.net = &net;
        c.large_segments = large;
        c.guest_mtu = net.mtu;
        c.to_guest = [](uint8_t *frame, size_t len, uint32_t mss, void *o) -> ssize_t {
            Harness *h = static_cast<Harness *>(o);
            if (h->room == 0) {
                h->refused++;
                errno = EAGAIN;
                return -1;
            }
            if (h->room != SIZE_MAX)
                h->room--;
            h->record(frame, len, mss);
            return static_cast<ssize_t>(len);
        };
        c.freed = [](void *o) { static_cast<Harness *>(o)->freed++; };
        c.opaque = this;
        if (path_tweak)
            path_tweak(c);
        large_ = large;
        flows = tcp_flows::create(c);
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    bool feed(const Bytes &f) { return flows->from_guest(f.data(), f.size(), now); }
    void flush() { flows->flush(now); }
    void fire() { flows->fire(now); }

    // Serves the host sockets until done() holds or WAIT_MS passed.
    bool serve_until(const std::function<bool()> &done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        for (;;) {
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pollfd p = {flows->epoll_fd(), POLLIN, 0};
            poll(&p, 1, 20);
            flows->serve(now);
        }
    }
    // Serves the host sockets for ms.
    void serve_for(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {flows->epoll_fd(), POLLIN, 0};
            poll(&p, 1, 10);
            flows->serve(now);
        }
    }
    // Segments sent since the last call.
    std::vector<Seg> take()
    {
        std::vector<Seg> r(out.begin() + static_cast<long>(taken), out.end());
        taken = out.size();
        return r;
    }
    size_t fresh() const { return out.size() - taken; }
    // Serves until a segment with all of flags came, and takes everything
    // up to it; false when none came.
    bool take_until(uint8_t flags, std::vector<Seg> *got)
    {
        auto has = [&] {
            for (size_t i = taken; i < out.size(); i++)
                if ((out[i].flags & flags) == flags)
                    return true;
            return false;
        };
        bool ok = serve_until(has);
        *got = take();
        return ok;
    }

    network_config net;
    std::unique_ptr<tcp_flows> flows;
    std::vector<Seg> out;
    size_t taken = 0;
    int freed = 0;
    int64_t now = 5'000'000;
    // Frames the guest's side still takes (SIZE_MAX: all); at 0 it refuses
    // each with EAGAIN, as a full BESS peer does, and counts it.
    size_t room = SIZE_MAX;
    int refused = 0;

  private:
    void record(uint8_t *frame, size_t len, uint32_t mss)
    {
        Seg s;
        s.frame.assign(frame, frame + len);
        s.mss = mss;
        uint8_t *f = s.frame.data();
        ip_packet p;
        if (!parse_ip_packet(f, len, &p)) {
            ADD_FAILURE() << "a frame to the guest that is no IP packet";
            return;
        }
        EXPECT_EQ(p.end, len) << "the IP length covers the frame exactly";
        if (!p.v6) {
            EXPECT_EQ(csum_fold(csum_add(0, f + p.l3, 20)), 0xffff) << "IPv4 header checksum";
        }
        EXPECT_EQ(load16(f + p.l4 + 16), 0) << "the TCP checksum is the frame path's to fill";
        // Filled over the frame's bytes, checked over what the IP header
        // claims: a length that is off shows.
        csum_fill_l4(f + p.l3, p.v6, f + p.l4, static_cast<uint32_t>(len - p.l4), IPPROTO_TCP);
        EXPECT_TRUE(csum_l4_valid(f + p.l3, p.v6, f + p.l4, static_cast<uint32_t>(p.end - p.l4), IPPROTO_TCP));
        tcp_seg t;
        if (!tcp_seg_parse(f, len, &t)) {
            ADD_FAILURE() << "a frame to the guest that is no TCP segment";
            return;
        }
        memcpy(s.eth_dst, f, 6);
        memcpy(s.eth_src, f + 6, 6);
        s.v6 = t.ends.v6;
        memcpy(s.src, t.ends.guest_addr, 16);
        memcpy(s.dst, t.ends.remote_addr, 16);
        s.src_port = t.ends.guest_port;
        s.dst_port = t.ends.remote_port;
        s.seq = t.seq;
        s.ack = t.ack;
        s.flags = t.flags;
        s.window = t.window;
        s.mss_opt = t.mss;
        s.wscale_opt = t.wscale;
        s.payload.assign(t.payload, t.payload + t.payload_len);
        EXPECT_LE(len, ETH_HEADER + 65535);
        if (!large_) {
            EXPECT_LE(len, ETH_HEADER + net.mtu) << "a segment larger than the guest's MTU";
            EXPECT_LE(t.payload_len, mss) << "a segment larger than the guest's MSS";
        }
        out.push_back(std::move(s));
    }
    bool large_ = false;
};

// Moves the test's clock to the path's next deadline and fires it; false
// when the path has none.
bool next_deadline(Harness &h)
{
    uint32_t t = UINT32_MAX;
    h.flows->lower_timeout(h.now, &t);
    if (t == UINT32_MAX)
        return false;
    h.now += t;
    h.fire();
    return true;
}

// An established connection: the guest's end, the host peer's socket, and
// where both streams stand.
struct Conn {
    Guest g;
    Fd host;
    int flow_fd = -1;     // the path's host socket (owned by the path)
    uint32_t iss = 0;     // the path's initial sequence number
    uint16_t synack_window = 0;
    int8_t synack_wscale = -1;
    explicit Conn(Guest guest) : g(guest) {}
    uint32_t to_host(size_t off) const { return g.isn + 1 + static_cast<uint32_t>(off); }
    uint32_t to_guest(size_t off) const { return iss + 1 + static_cast<uint32_t>(off); }
};

// SYN, SYN-ACK, ACK towards l; the handshake ACK offers window.
void establish(Harness &h, const Listener &l, Conn &c, uint16_t window, uint16_t mss = 1460, int8_t wscale = -1,
               uint16_t syn_window = 65535)
{
    ASSERT_NE(l.port, 0);
    ASSERT_TRUE(h.feed(c.g.syn(syn_window, mss, wscale)));
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got)) << "no SYN-ACK";
    ASSERT_EQ(got.size(), 1u);
    c.iss = got[0].seq;
    c.synack_window = got[0].window;
    c.synack_wscale = got[0].wscale_opt;
    ASSERT_EQ(got[0].ack, c.g.isn + 1);
    ASSERT_TRUE(h.feed(c.g.frame(c.g.isn + 1, c.iss + 1, TCPF_ACK, window)));
    h.flush();
    EXPECT_EQ(h.take().size(), 0u) << "the handshake ACK is not answered";
    c.host.fd = l.accept_one();
    ASSERT_GE(c.host.fd, 0);
    c.flow_fd = fd_with_local_port(peer_port(c.host.fd));
    ASSERT_GE(c.flow_fd, 0);
}

Bytes joined(const std::vector<Seg> &segs)
{
    Bytes b;
    for (const Seg &s : segs)
        b.insert(b.end(), s.payload.begin(), s.payload.end());
    return b;
}

// The host peer writes up to total bytes of the pattern (what its socket
// takes); returns, once they stop arriving, the bytes waiting in the
// path's socket.
size_t host_sends(const Conn &c, size_t total)
{
    Bytes data = pattern(0, total);
    size_t put = 0;
    while (put < total) {
        ssize_t r = send(c.host.fd, data.data() + put, total - put, MSG_DONTWAIT);
        if (r <= 0)
            break;
        put += static_cast<size_t>(r);
    }
    size_t last = 0;
    int same = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (same < 5 && std::chrono::steady_clock::now() < end) {
        poll(nullptr, 0, 10);
        size_t n = pending_bytes(c.flow_fd, 0);
        if (n == put)
            return n;
        same = n == last ? same + 1 : 0;
        last = n;
    }
    return last;
}

// --- The handshake -------------------------------------------------------

struct HandshakeCase {
    const char *label;
    bool v6;
    uint16_t mss;    // of the guest's SYN; 0: none
    int8_t wscale;   // of the guest's SYN; -1: none
    uint16_t our_mss;
};

const HandshakeCase HANDSHAKE_CASES[] = {
    {"v4, MSS and window scale", false, 1460, 7, 1460},
    {"v4, MSS only", false, 1460, -1, 1460},
    {"v4, no options", false, 0, -1, 1460},
    {"v4, window scale 0", false, 1200, 0, 1460},
    {"v6, MSS and window scale", true, 1440, 2, 1440},
    {"v6, no options", true, 0, -1, 1440},
};

TEST(TcpFlows, HandshakeAnswersWithOptionsAndEstablishes)
{
    for (const HandshakeCase &c : HANDSHAKE_CASES) {
        SCOPED_TRACE(c.label);
        Harness h;
        ASSERT_TRUE(h.flows);
        Listener l(c.v6);
        ASSERT_NE(l.port, 0);
        Guest g(c.v6, c.v6 ? "fd00::100" : "10.0.2.100", c.v6 ? "fd00::2" : "10.0.2.2", l.port);
        ASSERT_TRUE(h.feed(g.syn(29200, c.mss, c.wscale)));
        EXPECT_EQ(h.flows->size(), 1u);
        std::vector<Seg> got;
        ASSERT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got));
        ASSERT_EQ(got.size(), 1u);
        const Seg sa = got[0];
        EXPECT_EQ(sa.flags, TCPF_SYN | TCPF_ACK);
        EXPECT_EQ(sa.ack, g.isn + 1);
        EXPECT_EQ(sa.v6, c.v6);
        EXPECT_EQ(memcmp(sa.src, g.remote, 16), 0);
        EXPECT_EQ(memcmp(sa.dst, g.addr, 16), 0);
        EXPECT_EQ(sa.src_port, l.port);
        EXPECT_EQ(sa.dst_port, g.port);
        EXPECT_EQ(memcmp(sa.eth_dst, GUEST_MAC, 6), 0);
        EXPECT_EQ(memcmp(sa.eth_src, GATEWAY_MAC, 6), 0);
        EXPECT_EQ(sa.mss_opt, c.our_mss);
        if (c.wscale >= 0) {
            EXPECT_GE(sa.wscale_opt, 0);
            EXPECT_LE(sa.wscale_opt, 14);
        } else {
            EXPECT_EQ(sa.wscale_opt, -1) << "window scale offered to a guest that did not offer one";
        }
        EXPECT_GT(sa.window, 0);
        EXPECT_TRUE(sa.payload.empty());

        // The guest's SYN again: the same SYN-ACK.
        ASSERT_TRUE(h.feed(g.syn(29200, c.mss, c.wscale)));
        got = h.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, TCPF_SYN | TCPF_ACK);
        EXPECT_EQ(got[0].seq, sa.seq);

        // The handshake ACK establishes it: data goes both ways.
        ASSERT_TRUE(h.feed(g.frame(g.isn + 1, sa.seq + 1, TCPF_ACK, 1000)));
        Fd host(l.accept_one());
        ASSERT_GE(host.fd, 0);
        ASSERT_TRUE(h.feed(g.frame(g.isn + 1, sa.seq + 1, TCPF_ACK | TCPF_PSH, 1000, {'x'})));
        h.flush();
        got = h.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, TCPF_ACK);
        EXPECT_EQ(got[0].ack, g.isn + 2);
        EXPECT_EQ(read_bytes(host.fd, 1), Bytes{'x'});
        ASSERT_EQ(send(host.fd, "yz", 2, 0), 2);
        ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
        got = h.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, sa.seq + 1);
        EXPECT_EQ(got[0].ack, g.isn + 2);
        EXPECT_EQ(got[0].payload, (Bytes{'y', 'z'}));
    }
}

// --- Guest to host -------------------------------------------------------

TEST(TcpFlows, GuestDataIsWrittenAndAcknowledgedExactly)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));

    // Three segments in order: written at once, acknowledged once by flush.
    size_t off = 0;
    for (size_t n : {100, 1, 333}) {
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(off), c.to_guest(0), TCPF_ACK | TCPF_PSH, 65535, pattern(off, n))));
        off += n;
    }
    EXPECT_EQ(h.fresh(), 0u) << "in-order data is acknowledged by flush, not at once";
    h.flush();
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, TCPF_ACK);
    EXPECT_EQ(got[0].ack, c.to_host(434));
    EXPECT_EQ(got[0].seq, c.to_guest(0));
    EXPECT_TRUE(got[0].payload.empty());
    uint16_t window = got[0].window;
    EXPECT_GT(window, 0);
    EXPECT_EQ(read_bytes(c.host.fd, 434), pattern(0, 434));
    h.flush();
    EXPECT_EQ(h.take().size(), 0u) << "a flush with nothing owed sends nothing";

    // Out of order: a duplicate acknowledgement at once, with the window
    // of the last one; nothing is written.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(934), c.to_guest(0), TCPF_ACK, 65535, pattern(934, 200))));
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, TCPF_ACK);
    EXPECT_EQ(got[0].ack, c.to_host(434));
    EXPECT_EQ(got[0].window, window);
    h.flush();
    EXPECT_EQ(h.take().size(), 0u);
    EXPECT_EQ(pending_bytes(c.host.fd), 0u);

    // All of it taken before: acknowledged at once, nothing written.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(100), c.to_guest(0), TCPF_ACK, 65535, pattern(100, 200))));
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, c.to_host(434));
    EXPECT_EQ(pending_bytes(c.host.fd), 0u);

    // An overlapping retransmission: only the new bytes are written.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(384), c.to_guest(0), TCPF_ACK, 65535, pattern(384, 150))));
    h.flush();
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, c.to_host(534));
    EXPECT_EQ(read_bytes(c.host.fd, 100), pattern(434, 100));
    EXPECT_EQ(pending_bytes(c.host.fd), 0u);
}

// The first segment after the handshake lost: the duplicate acknowledgement
// for the next one must offer the window the guest knows (the SYN-ACK's),
// or the guest does not count it as a duplicate and sees its window shut.
TEST(TcpFlows, DuplicateAckRightAfterHandshakeKeepsTheSynAckWindow)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
    ASSERT_EQ(c.synack_wscale, -1);
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(1000), c.to_guest(0), TCPF_ACK, 65535, pattern(1000, 100))));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, c.to_host(0));
    EXPECT_EQ(got[0].window, c.synack_window);
}

// --- Host to guest -------------------------------------------------------

struct WindowCase {
    const char *label;
    bool large;
    uint16_t mss;         // of the guest's SYN; 0: none
    int8_t wscale;        // of the guest's SYN
    uint16_t window;      // field of the handshake ACK
    size_t seg;           // the segment size expected
    size_t sent;          // the bytes expected in flight
};

const WindowCase WINDOW_CASES[] = {
    {"MSS 1000, window 5000", false, 1000, -1, 5000, 1000, 5000},
    {"no MSS option: 536", false, 0, -1, 2000, 536, 2000},
    {"an MSS above the MTU's", false, 9000, -1, 4000, 1460, 4000},
    {"a window not a multiple of the MSS", false, 1000, -1, 3333, 1000, 3333},
    {"scaled window, 1000 << 3", false, 1000, 3, 1000, 1000, 8000},
    {"large segments, scaled window 600 << 7", true, 1460, 7, 600, 65535 - 40 - 20, 76800},
};

TEST(TcpFlows, HostDataGoesInSegmentsWithinTheWindow)
{
    for (const WindowCase &w : WINDOW_CASES) {
        SCOPED_TRACE(w.label);
        Harness h(nullptr, w.large);
        Listener l;
        Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        ASSERT_NO_FATAL_FAILURE(establish(h, l, c, w.window, w.mss, w.wscale));
        size_t waiting = host_sends(c, 200000);
        ASSERT_GT(waiting, w.sent) << "the window, not the data, is the limit";
        size_t sent = 0;
        ASSERT_TRUE(h.serve_until([&] {
            sent = 0;
            for (size_t i = h.taken; i < h.out.size(); i++)
                sent += h.out[i].payload.size();
            return sent >= w.sent;
        }));
        h.serve_for(100);  // anything more would come now
        std::vector<Seg> got = h.take();
        ASSERT_FALSE(got.empty());
        size_t at = 0;
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE("segment " + std::to_string(i));
            EXPECT_EQ(got[i].seq, c.to_guest(at));
            EXPECT_EQ(got[i].ack, c.to_host(0));
            EXPECT_EQ(got[i].flags & ~TCPF_PSH, TCPF_ACK);
            EXPECT_EQ(got[i].mss, w.large ? 1460u : w.seg) << "the segment size given with it";
            if (i + 1 < got.size()) {
                EXPECT_EQ(got[i].payload.size(), w.seg);
            } else {
                EXPECT_LE(got[i].payload.size(), w.seg);
            }
            EXPECT_EQ(got[i].payload, pattern(at, got[i].payload.size()));
            at += got[i].payload.size();
        }
        EXPECT_EQ(at, w.sent) << "the guest's window filled, and no more";
        EXPECT_EQ(pending_bytes(c.flow_fd, 0), waiting) << "nothing consumed before it is acknowledged";
    }
}

TEST(TcpFlows, AcknowledgementsConsumeAndLossesAreResent)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 5000, 1000));
    const size_t total = 20000;
    ASSERT_EQ(host_sends(c, total), total);
    ASSERT_TRUE(h.serve_until([&] { return joined(std::vector<Seg>(h.out.begin() + h.taken, h.out.end())).size() >= 5000; }));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(joined(got), pattern(0, 5000));

    // A partial acknowledgement consumes exactly that much and opens the
    // window by as much.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(1500), TCPF_ACK, 5000)));
    got = h.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].seq, c.to_guest(5000));
    EXPECT_EQ(joined(got), pattern(5000, 1500));
    EXPECT_EQ(pending_bytes(c.flow_fd, 0), total - 1500);

    // Three duplicates: the first unacknowledged segment again, once.
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(1500), TCPF_ACK, 5000)));
        got = h.take();
        if (i < 3) {
            EXPECT_EQ(got.size(), 0u) << "resent after duplicate " << i;
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seq, c.to_guest(1500));
        EXPECT_EQ(got[0].payload, pattern(1500, 1000));
    }
    h.flush();
    EXPECT_EQ(h.take().size(), 0u);
    EXPECT_EQ(pending_bytes(c.flow_fd, 0), total - 1500);

    // The retransmission timeout: everything in flight again from the first
    // unacknowledged byte, within the window.
    uint32_t timeout = UINT32_MAX;
    h.flows->lower_timeout(h.now, &timeout);
    ASSERT_NE(timeout, UINT32_MAX);
    EXPECT_GT(timeout, 0u);
    h.now += 1000;
    h.fire();
    got = h.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].seq, c.to_guest(1500));
    EXPECT_EQ(joined(got), pattern(1500, 5000));
    EXPECT_EQ(pending_bytes(c.flow_fd, 0), total - 1500);

    // All of it acknowledged: consumed, and the next window's worth sent.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(6500), TCPF_ACK, 5000)));
    got = h.take();
    EXPECT_EQ(got.empty() ? 0 : got[0].seq, c.to_guest(6500));
    EXPECT_EQ(joined(got), pattern(6500, 5000));
    EXPECT_EQ(pending_bytes(c.flow_fd, 0), total - 6500);
}

// --- Flow control --------------------------------------------------------

TEST(TcpFlows, GuestDataTheSocketDoesNotTakeIsNotAcknowledged)
{
    // The host peer does not read (yet).
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
    // Far more than both sockets hold, ignoring the windows offered, until
    // the path answers at once: the socket is full.
    const size_t seg = 1460, total = 10000 * seg;
    for (size_t off = 0; off < total && h.fresh() == 0; off += seg)
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(off), c.to_guest(0), TCPF_ACK, 65535, pattern(off, seg))));
    ASSERT_GT(h.fresh(), 0u) << "the socket took all";
    h.flush();
    std::vector<Seg> got = h.take();
    ASSERT_FALSE(got.empty());
    uint32_t acked = got.back().ack - c.to_host(0);
    for (const Seg &s : got)
        EXPECT_TRUE(seq_le(s.ack, got.back().ack)) << "acknowledgements only grow";
    ASSERT_GT(acked, 0u);
    ASSERT_LT(acked, total);
    EXPECT_EQ(got.back().window, 0) << "a full socket offers no window";

    // The host peer reads all the path took, and no more.
    EXPECT_EQ(read_bytes(c.host.fd, acked), pattern(0, acked));
    EXPECT_EQ(pending_bytes(c.host.fd), 0u);
    // With room again, the window is opened without the guest asking.
    ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; })) << "no window update";
    got = h.take();
    EXPECT_EQ(got.back().ack, c.to_host(acked));
    EXPECT_GT(got.back().window, 0);
    // The guest goes on from there.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(acked), c.to_guest(0), TCPF_ACK, 65535, pattern(acked, seg))));
    h.flush();
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, c.to_host(acked + seg));
    EXPECT_EQ(read_bytes(c.host.fd, seg), pattern(acked, seg));
}

// --- Several connections in one batch ------------------------------------

// Connections to one host listener, established in turn.
void establish_all(Harness &h, const Listener &l, std::vector<std::unique_ptr<Conn>> &conns, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
        g.port = static_cast<uint16_t>(41000 + i);
        conns.push_back(std::make_unique<Conn>(g));
        ASSERT_NO_FATAL_FAILURE(establish(h, l, *conns.back(), 65535));
    }
}

Bytes data_frame(const Conn &c, size_t off, size_t n)
{
    return c.g.frame(c.to_host(off), c.to_guest(0), TCPF_ACK | TCPF_PSH, 65535, pattern(off, n));
}

TEST(TcpFlows, ABatchOfSeveralConnectionsIsWrittenOnceEachAtItsEnd)
{
    Harness h;
    Listener l;
    std::vector<std::unique_ptr<Conn>> c;
    ASSERT_NO_FATAL_FAILURE(establish_all(h, l, c, 3));
    Conn &a = *c[0], &b = *c[1], &d = *c[2];

    // a alone: written as each segment comes.
    ASSERT_TRUE(h.feed(data_frame(a, 0, 1000)));
    EXPECT_EQ(pending_bytes(a.host.fd), 1000u) << "the first connection of a batch is written at once";
    // Then b, a again, d, b, a: the rest is held until the batch's end.
    const std::vector<std::pair<Conn *, size_t>> batch = {{&b, 500}, {&a, 700}, {&d, 300}, {&b, 400}, {&a, 200}};
    std::vector<size_t> off = {1000, 0, 0};
    for (const auto &[conn, n] : batch) {
        size_t i = static_cast<size_t>(conn == &a ? 0 : conn == &b ? 1 : 2);
        ASSERT_TRUE(h.feed(data_frame(*conn, off[i], n)));
        off[i] += n;
    }
    EXPECT_EQ(h.fresh(), 0u) << "in-order data is acknowledged by flush";
    EXPECT_EQ(pending_bytes(a.host.fd), 1000u) << "held until the batch's end";
    EXPECT_EQ(pending_bytes(b.host.fd), 0u);
    EXPECT_EQ(pending_bytes(d.host.fd), 0u);
    h.flush();
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 3u) << "one acknowledgement per connection";
    for (size_t i = 0; i < 3; i++) {
        const Conn &k = *c[i];
        auto seg = std::find_if(got.begin(), got.end(), [&](const Seg &s) { return s.dst_port == k.g.port; });
        ASSERT_NE(seg, got.end());
        EXPECT_EQ(seg->ack, k.to_host(off[i])) << "connection " << i;
        EXPECT_TRUE(seg->payload.empty());
        EXPECT_EQ(read_bytes(k.host.fd, off[i]), pattern(0, off[i])) << "connection " << i;
        EXPECT_EQ(pending_bytes(k.host.fd), 0u);
    }

    // The next batch starts afresh: its first connection is written at once.
    ASSERT_TRUE(h.feed(data_frame(d, off[2], 50)));
    EXPECT_EQ(pending_bytes(d.host.fd), 50u);
    ASSERT_TRUE(h.feed(data_frame(b, off[1], 60)));
    EXPECT_EQ(pending_bytes(b.host.fd), 0u);
    h.flush();
    EXPECT_EQ(h.take().size(), 2u);
    EXPECT_EQ(read_bytes(b.host.fd, 60), pattern(off[1], 60));
    EXPECT_EQ(read_bytes(d.host.fd, 50), pattern(off[2], 50));

    // Nothing held for a while: the buffer is given back, and with it the
    // last deadline of an idle path.
    ASSERT_TRUE(next_deadline(h)) << "the buffer's release";
    uint32_t t = UINT32_MAX;
    h.flows->lower_timeout(h.now, &t);
    EXPECT_GT(t, 10'000u) << "an idle path with its buffer given back wakes only for its connections' own timers";
    // And it is had again when a batch needs it.
    ASSERT_TRUE(h.feed(data_frame(d, off[2] + 50, 10)));
    ASSERT_TRUE(h.feed(data_frame(b, off[1] + 60, 20)));
    h.flush();
    EXPECT_EQ(read_bytes(b.host.fd, 20), pattern(off[1] + 60, 20));
    EXPECT_EQ(read_bytes(d.host.fd, 10), pattern(off[2] + 50, 10));
}

// Whatever else a connection's segment does comes after the bytes held for
// it: the guest is told exactly what the socket took, at once where it is
// told at once, and the host peer gets every held byte before an end.
TEST(TcpFlows, WhatFollowsHeldBytesComesAfterThem)
{
    struct Case {
        const char *name;
        // The segment after b's 300 held bytes (b's stream at 300).
        std::function<Bytes(const Conn &)> frame;
        bool answered_at_once;  // with an acknowledgement of the held bytes
        uint32_t acked;         // by the end of the batch, from b's first byte
        bool host_end;          // the host peer reads the end of the stream
    };
    const std::vector<Case> cases = {
        {"out of order", [](const Conn &b) { return data_frame(b, 400, 100); }, true, 300, false},
        {"FIN with data",
         [](const Conn &b) {
             return b.g.frame(b.to_host(300), b.to_guest(0), TCPF_ACK | TCPF_FIN, 65535, pattern(300, 50));
         },
         true, 351, true},
        {"keep-alive probe",
         [](const Conn &b) { return b.g.frame(b.to_host(299), b.to_guest(0), TCPF_ACK, 65535); }, true, 300, false},
        {"repeated, overlapping", [](const Conn &b) { return data_frame(b, 200, 150); }, false, 350, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        Listener l;
        std::vector<std::unique_ptr<Conn>> c;
        ASSERT_NO_FATAL_FAILURE(establish_all(h, l, c, 2));
        Conn &a = *c[0], &b = *c[1];
        ASSERT_TRUE(h.feed(data_frame(a, 0, 100)));
        ASSERT_TRUE(h.feed(data_frame(b, 0, 300)));
        ASSERT_EQ(pending_bytes(b.host.fd, 0), 0u) << "held";
        ASSERT_TRUE(h.feed(k.frame(b)));
        std::vector<Seg> now = h.take();
        if (k.answered_at_once) {
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0].ack, b.to_host(k.acked));
        }
        h.flush();
        std::vector<Seg> later = h.take();
        now.insert(now.end(), later.begin(), later.end());
        uint32_t last_b = 0;
        for (const Seg &s : now) {
            if (s.dst_port == b.g.port)
                last_b = s.ack;
        }
        EXPECT_EQ(last_b, b.to_host(k.acked));
        size_t data = k.acked - (k.host_end ? 1 : 0);
        EXPECT_EQ(read_bytes(b.host.fd, data), pattern(0, data));
        if (k.host_end) {
            EXPECT_EQ(read_end(b.host.fd), 0);
        } else {
            EXPECT_EQ(pending_bytes(b.host.fd), 0u);
        }
        EXPECT_EQ(read_bytes(a.host.fd, 100), pattern(0, 100));
    }
}

// A held segment that acknowledges the host's data lets more of it go at
// once: the segments sent then already acknowledge the held bytes, and the
// guest is told so once more at the batch's end, exactly.
TEST(TcpFlows, DataSentToTheGuestAcknowledgesTheHeldBytes)
{
    Harness h;
    Listener l;
    std::vector<std::unique_ptr<Conn>> c;
    ASSERT_NO_FATAL_FAILURE(establish_all(h, l, c, 2));
    Conn &a = *c[0], &b = *c[1];
    // The host peer of b sends more than the guest's window: a window's
    // worth goes to the guest.
    ASSERT_GT(host_sends(b, 200000), 65535u);
    size_t sent = 0;
    ASSERT_TRUE(h.serve_until([&] {
        sent = 0;
        for (size_t i = h.taken; i < h.out.size(); i++)
            sent += h.out[i].payload.size();
        return sent >= 65535;
    }));
    h.serve_for(50);
    h.take();
    // A batch: a's data, then b's, which also acknowledges all it was sent.
    ASSERT_TRUE(h.feed(data_frame(a, 0, 100)));
    ASSERT_TRUE(h.feed(b.g.frame(b.to_host(0), b.to_guest(sent), TCPF_ACK, 65535, pattern(0, 400))));
    h.flush();
    std::vector<Seg> got = h.take();
    size_t more = 0;
    uint32_t last_ack = 0;
    for (const Seg &s : got) {
        if (s.dst_port != b.g.port)
            continue;
        more += s.payload.size();
        if (!s.payload.empty()) {
            EXPECT_EQ(s.ack, b.to_host(400)) << "data to the guest acknowledges what the socket took before it";
        }
        last_ack = s.ack;
    }
    EXPECT_GT(more, 0u) << "the acknowledgement let more of the host's data go";
    EXPECT_EQ(last_ack, b.to_host(400));
    EXPECT_EQ(read_bytes(b.host.fd, 400), pattern(0, 400));
    EXPECT_EQ(read_bytes(a.host.fd, 100), pattern(0, 100));
}

// Held bytes the socket does not take are not acknowledged, however the
// batch runs out (its pieces, its bytes): the guest is told exactly what
// the host peer then reads, in order, and goes on from there.
TEST(TcpFlows, HeldBytesTheSocketDoesNotTakeAreNotAcknowledged)
{
    struct Case {
        const char *name;
        size_t seg;
        size_t segs;  // per connection, interleaved
    };
    // More pieces than the buffer keeps; more bytes than it holds.
    const std::vector<Case> cases = {{"many pieces", 4000, 2000}, {"many bytes", 60000, 140}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        Listener l;
        int rcvbuf = 16384;
        setsockopt(l.fd.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        std::vector<std::unique_ptr<Conn>> c;
        ASSERT_NO_FATAL_FAILURE(establish_all(h, l, c, 2));
        // The host peers do not read (yet), with small buffers. Far more
        // than both sockets hold, ignoring the windows offered.
        std::vector<size_t> next(2, 0);
        for (size_t i = 0; i < k.segs; i++) {
            for (size_t j = 0; j < 2; j++) {
                ASSERT_TRUE(h.feed(data_frame(*c[j], i * k.seg, k.seg)));
            }
        }
        h.flush();
        std::vector<Seg> got = h.take();
        for (size_t j = 0; j < 2; j++) {
            SCOPED_TRACE(j);
            uint32_t acked = 0;
            bool any = false;
            for (const Seg &s : got) {
                if (s.dst_port != c[j]->g.port)
                    continue;
                if (any) {
                    EXPECT_TRUE(seq_le(c[j]->to_host(acked), s.ack)) << "acknowledgements only grow";
                }
                acked = s.ack - c[j]->to_host(0);
                any = true;
            }
            ASSERT_TRUE(any);
            ASSERT_GT(acked, 0u);
            ASSERT_LT(acked, k.seg * k.segs) << "the socket took all";
            EXPECT_EQ(read_bytes(c[j]->host.fd, acked), pattern(0, acked));
            EXPECT_EQ(pending_bytes(c[j]->host.fd), 0u) << "more written than acknowledged";
            next[j] = acked;
        }
        // The guest goes on from there, both connections in one batch.
        for (size_t j = 0; j < 2; j++)
            ASSERT_TRUE(h.feed(data_frame(*c[j], next[j], 1000)));
        h.flush();
        got = h.take();
        for (size_t j = 0; j < 2; j++) {
            auto seg = std::find_if(got.rbegin(), got.rend(), [&](const Seg &s) { return s.dst_port == c[j]->g.port; });
            ASSERT_NE(seg, got.rend());
            EXPECT_EQ(seg->ack, c[j]->to_host(next[j] + 1000));
            EXPECT_EQ(read_bytes(c[j]->host.fd, 1000), pattern(next[j], 1000));
        }
    }
}

// A guest that keeps within the windows offered never has data dropped:
// the window is what the host socket surely takes. The host peer does not
// read; rcvbuf is its receive buffer (0: the system's default).
void offered_window_is_taken(size_t seg, int rcvbuf)
{
    Harness h;
    Listener l;
    if (rcvbuf > 0)
        setsockopt(l.fd.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
    size_t sent = 0;
    uint32_t window = c.synack_window;
    int rounds = 0;
    for (; window > 0 && rounds < 2000; rounds++) {
        for (size_t n = 0; n < window;) {
            size_t m = std::min<size_t>(seg, window - n);
            ASSERT_TRUE(h.feed(c.g.frame(c.to_host(sent), c.to_guest(0), TCPF_ACK, 65535, pattern(sent, m))));
            sent += m;
            n += m;
        }
        h.flush();
        std::vector<Seg> got = h.take();
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().ack, c.to_host(sent))
            << "a write within the window offered was cut, round " << rounds << ", window " << window << ", "
            << sent - window << " bytes taken before";
        window = got.back().window;
    }
    EXPECT_EQ(window, 0u) << "the window closes once the socket is full";
    EXPECT_EQ(read_bytes(c.host.fd, sent), pattern(0, sent));
}

TEST(TcpFlows, TheWindowOfferedIsTakenWhole)
{
    for (size_t seg : {1460, 100}) {
        SCOPED_TRACE("segments of " + std::to_string(seg));
        offered_window_is_taken(seg, 0);
    }
}

// As above, towards a host peer with a small receive buffer (4 KiB): the
// kernel then cuts the data into small buffers, whose overhead the window
// offered must leave room for too.
TEST(TcpFlows, TheWindowOfferedIsTakenWholeByASmallReceiver)
{
    for (size_t seg : {1460, 100}) {
        SCOPED_TRACE("segments of " + std::to_string(seg));
        offered_window_is_taken(seg, 4096);
    }
}

// A guest whose window is shut is asked for it again and again; as long as
// it answers, the connection is kept (its reader may come back at any time).
TEST(TcpFlows, ZeroWindowIsProbedForAsLongAsTheGuestAnswers)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 0));
    ASSERT_EQ(send(c.host.fd, "0123456789", 10, 0), 10);
    ASSERT_EQ(pending_bytes(c.flow_fd, 100), 10u);
    h.serve_for(50);
    EXPECT_EQ(h.take().size(), 0u) << "data sent into a shut window";
    int probes = 0;
    for (int i = 0; i < 3 * RETRIES_MAX && h.flows->size() == 1 && next_deadline(h); i++) {
        for (const Seg &s : h.take()) {
            ASSERT_EQ(s.flags & TCPF_RST, 0) << "reset after " << probes << " probes, all answered, at "
                                             << (h.now - 5'000'000) / 1000 << " s";
            EXPECT_TRUE(s.payload.empty());
            EXPECT_EQ(s.seq, c.to_guest(0) - 1) << "a probe for an old byte";
            probes++;
            ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK, 0)));
        }
    }
    // Far more probes than a connection without answers is given.
    EXPECT_GT(probes, 2 * RETRIES_MAX);
    EXPECT_EQ(h.flows->size(), 1u);
    // The window opens: the data comes.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK, 1000)));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
}

// The window opens after a shut one: the data goes without waiting for a
// probe.
TEST(TcpFlows, AWindowUpdateSendsAtOnce)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 0));
    ASSERT_EQ(send(c.host.fd, "0123456789", 10, 0), 10);
    ASSERT_EQ(pending_bytes(c.flow_fd, 100), 10u);
    h.serve_for(50);
    EXPECT_EQ(h.take().size(), 0u) << "data sent into a shut window";
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK, 4)));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{'0', '1', '2', '3'}));
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(4), TCPF_ACK, 100)));
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, c.to_guest(4));
    EXPECT_EQ(got[0].payload, (Bytes{'4', '5', '6', '7', '8', '9'}));
}

// Data the host peer writes while bytes are in flight goes to the guest as
// it arrives, within the window: nothing waits for the acknowledgement,
// which a guest may delay (and here never sends). Once the room left is
// less than a segment, only data that fits all of it goes; more than that
// waits for the acknowledgement that opens the window, instead of going in
// slivers.
TEST(TcpFlows, HostDataGoesAsItArrivesWhileBytesAreInFlight)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 5000, 1000));
    Bytes stream = pattern(0, 6150);
    size_t put = 0, sent = 0;
    struct Step {
        const char *label;
        size_t write;   // the host peer's next write
        size_t expect;  // sent to the guest for it, without an acknowledgement
    };
    const Step steps[] = {
        {"the first write", 300, 300},
        {"a write behind it, 300 bytes in flight", 700, 700},
        {"a write that fills the window to 200 bytes", 3800, 3800},
        {"150 bytes: all that is queued fits the room left", 150, 150},
        {"a write larger than the 50 bytes of room left", 1200, 0},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.label);
        ASSERT_EQ(send(c.host.fd, stream.data() + put, st.write, 0), static_cast<ssize_t>(st.write));
        put += st.write;
        ASSERT_EQ(pending_bytes(c.flow_fd), put) << "the write arrived";
        h.serve_until([&] { return joined(std::vector<Seg>(h.out.begin() + h.taken, h.out.end())).size() >= st.expect; });
        h.serve_for(50);  // anything more would come now
        std::vector<Seg> got = h.take();
        ASSERT_EQ(joined(got).size(), st.expect);
        ASSERT_EQ(joined(got), pattern(sent, st.expect));
        if (!got.empty()) {
            EXPECT_EQ(got[0].seq, c.to_guest(sent));
        }
        sent += st.expect;
    }
    // The acknowledgement of all in flight opens the window: the rest goes.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(sent), TCPF_ACK, 5000)));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(joined(got), pattern(sent, put - sent));
    EXPECT_EQ(got[0].seq, c.to_guest(sent));
}

// What is in flight waits in the host socket's receive buffer, so that
// buffer grows with it: a guest with a large window that acknowledges
// nothing yet gets four times the default buffer's worth in flight, not
// the default's, and every byte in order.
TEST(TcpFlows, TheHostSocketsBufferGrowsWithWhatIsInFlight)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535, 1460, 7));
    int before = 0;
    socklen_t bl = sizeof before;
    ASSERT_EQ(getsockopt(c.flow_fd, SOL_SOCKET, SO_RCVBUF, &before, &bl), 0);
    const size_t total = 4 * static_cast<size_t>(before);
    Bytes data = pattern(0, total);
    size_t put = 0, got_bytes = 0;
    Bytes got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (got_bytes < total && std::chrono::steady_clock::now() < end) {
        ssize_t r = send(c.host.fd, data.data() + put, total - put, MSG_DONTWAIT);
        if (r > 0)
            put += static_cast<size_t>(r);
        h.serve_for(10);
        for (const Seg &s : h.take())
            got.insert(got.end(), s.payload.begin(), s.payload.end());
        got_bytes = got.size();
    }
    EXPECT_EQ(got_bytes, total) << "in flight stopped at the default buffer (" << before << " bytes)";
    EXPECT_EQ(got, pattern(0, got_bytes));
    int after = 0;
    socklen_t al = sizeof after;
    ASSERT_EQ(getsockopt(c.flow_fd, SOL_SOCKET, SO_RCVBUF, &after, &al), 0);
    EXPECT_GT(after, before);
}

// --- Ends ----------------------------------------------------------------

TEST(TcpFlows, GuestFinThenHostClose)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK | TCPF_FIN, 65535, pattern(0, 10))));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u) << "a FIN is acknowledged at once";
    EXPECT_EQ(got[0].flags, TCPF_ACK);
    EXPECT_EQ(got[0].ack, c.to_host(11));
    EXPECT_EQ(read_bytes(c.host.fd, 10), pattern(0, 10));
    EXPECT_EQ(read_end(c.host.fd), 0) << "the host peer reads the end";

    // The host's last data, then its FIN behind it.
    ASSERT_EQ(send(c.host.fd, "bye", 3, 0), 3);
    c.host = Fd();
    ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
    got = h.take();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{'b', 'y', 'e'}));
    EXPECT_EQ(got[0].seq, c.to_guest(0));
    if (!(got.back().flags & TCPF_FIN)) {
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(11), c.to_guest(3), TCPF_ACK, 65535)));
        ASSERT_TRUE(h.take_until(TCPF_FIN, &got));
    }
    const Seg &fin = got.back();
    EXPECT_EQ(fin.flags & TCPF_FIN, TCPF_FIN);
    EXPECT_EQ(fin.seq + static_cast<uint32_t>(fin.payload.size()), c.to_guest(3));
    EXPECT_EQ(fin.ack, c.to_host(11));
    EXPECT_EQ(h.flows->size(), 1u);

    // The guest acknowledges the FIN: the connection is gone.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(11), c.to_guest(4), TCPF_ACK, 65535)));
    h.flush();
    EXPECT_EQ(h.flows->size(), 0u);
    EXPECT_EQ(h.freed, 1);
    EXPECT_EQ(h.take().size(), 0u);
    // Its segments are libslirp's again.
    EXPECT_FALSE(h.feed(c.g.frame(c.to_host(11), c.to_guest(4), TCPF_ACK, 65535)));
}

TEST(TcpFlows, HostCloseThenGuestFin)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
    ASSERT_EQ(send(c.host.fd, "hello", 5, 0), 5);
    ASSERT_EQ(shutdown(c.host.fd, SHUT_WR), 0);
    std::vector<Seg> got;
    ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
    got = h.take();
    EXPECT_EQ(got[0].payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    if (!(got.back().flags & TCPF_FIN)) {
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(5), TCPF_ACK, 65535)));
        ASSERT_TRUE(h.take_until(TCPF_FIN, &got));
    }
    EXPECT_EQ(got.back().seq + got.back().payload.size(), c.to_guest(5)) << "the FIN follows the data";

    // The guest's FIN with its acknowledgement of ours.
    ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(6), TCPF_ACK | TCPF_FIN, 65535)));
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, TCPF_ACK);
    EXPECT_EQ(got[0].ack, c.to_host(1));
    EXPECT_EQ(got[0].seq, c.to_guest(6));
    h.flush();
    EXPECT_EQ(h.flows->size(), 0u);
    EXPECT_EQ(h.freed, 1);
    EXPECT_EQ(read_end(c.host.fd), 0);
}

TEST(TcpFlows, Resets)
{
    {
        SCOPED_TRACE("the guest's reset, outside the window and then inside");
        Harness h;
        Listener l;
        Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0x40000000), 0, TCPF_RST, 0)));
        h.flush();
        EXPECT_EQ(h.flows->size(), 1u) << "a reset outside the window is ignored";
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), 0, TCPF_RST, 0)));
        h.flush();
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(h.freed, 1);
        EXPECT_EQ(h.take().size(), 0u) << "a reset is not answered";
        EXPECT_EQ(read_end(c.host.fd), ECONNRESET);
    }
    {
        SCOPED_TRACE("the guest's reset in SYN_RCVD");
        Harness h;
        Listener l;
        Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
        ASSERT_TRUE(h.feed(g.syn()));
        std::vector<Seg> got;
        ASSERT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got));
        Fd host(l.accept_one());
        ASSERT_TRUE(h.feed(g.frame(g.isn + 1, 0, TCPF_RST, 0)));
        h.flush();
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(read_end(host.fd), ECONNRESET);
    }
    {
        SCOPED_TRACE("the host's reset");
        Harness h;
        Listener l;
        Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK, 65535, pattern(0, 5))));
        h.flush();
        h.take();
        linger lg = {1, 0};
        ASSERT_EQ(setsockopt(c.host.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        c.host = Fd();
        std::vector<Seg> got;
        ASSERT_TRUE(h.take_until(TCPF_RST, &got));
        const Seg &rst = got.back();
        EXPECT_EQ(rst.seq, c.to_guest(0));
        EXPECT_EQ(rst.window, 0);
        EXPECT_TRUE(rst.payload.empty());
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(h.freed, 1);
    }
}

// The host peer resets while the guest's handshake ACK is on its way: the
// guest is reset.
TEST(TcpFlows, HostResetBeforeTheHandshakeAck)
{
    for (bool data : {true, false}) {
        SCOPED_TRACE(data ? "with data" : "without data");
        Harness h;
        Listener l;
        Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
        ASSERT_TRUE(h.feed(g.syn()));
        std::vector<Seg> got;
        ASSERT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got));
        uint32_t iss = got[0].seq;
        {
            Fd host(l.accept_one());
            ASSERT_GE(host.fd, 0);
            linger lg = {1, 0};
            ASSERT_EQ(setsockopt(host.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        }
        // The reset reaches the path's socket; the path does not look.
        poll(nullptr, 0, 20);
        ASSERT_TRUE(h.feed(g.frame(g.isn + 1, iss + 1, TCPF_ACK | (data ? TCPF_PSH : 0), 65535,
                                   data ? pattern(0, 10) : Bytes{})));
        h.flush();
        got = h.take();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().flags & TCPF_RST, TCPF_RST);
        EXPECT_EQ(h.flows->size(), 0u);
    }
}

// The host peer resets with data in flight to the guest, and the
// retransmission timer comes before the path looks at the socket.
TEST(TcpFlows, HostResetWithDataInFlightThenTimeout)
{
    for (bool fin : {false, true}) {
        SCOPED_TRACE(fin ? "after the host's FIN" : "data in flight");
        Harness h;
        Listener l;
        Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
        ASSERT_EQ(send(c.host.fd, "data", 4, 0), 4);
        if (fin)
            shutdown(c.host.fd, SHUT_WR);
        ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
        if (fin) {
            ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(4), TCPF_ACK, 65535)));
            std::vector<Seg> got;
            ASSERT_TRUE(h.take_until(TCPF_FIN, &got));
        }
        h.take();
        linger lg = {1, 0};
        ASSERT_EQ(setsockopt(c.host.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        c.host = Fd();
        poll(nullptr, 0, 20);
        for (int i = 0; i < 3 * RETRIES_MAX && h.flows->size() > 0; i++) {
            next_deadline(h);
            h.serve_for(10);
        }
        EXPECT_EQ(h.flows->size(), 0u);
    }
}

// --- A full link ---------------------------------------------------------

// Moves the test's clock on by long waits, firing each time: a held
// connection's timer must neither resend nor give up, however long.
void long_waits(Harness &h)
{
    for (int i = 0; i < 2 * RETRIES_MAX; i++) {
        h.now += 30000;
        h.fire();
    }
}

// The guest's side takes a few frames at a time and refuses the rest
// (EAGAIN): every byte reaches the guest once and in order, nothing is
// resent, however long the link stays full; while it is, nothing is read
// or written and the host socket wakes nobody.
TEST(TcpFlows, AFullLinkHoldsBackAndEveryByteGoesOnceInOrder)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535, 1000));
    const size_t total = 120000;
    const Bytes data = pattern(0, total);
    const size_t rooms[] = {5, 0, 3, 1, 17, 0, 8, 2};
    size_t put = 0, got = 0;
    for (int round = 0; got < total && round < 1000; round++) {
        while (put < total) {
            ssize_t r = send(c.host.fd, data.data() + put, total - put, MSG_DONTWAIT);
            if (r <= 0)
                break;
            put += static_cast<size_t>(r);
        }
        h.room = rooms[round % 8];
        const int before = h.refused;
        if (h.flows->held())
            h.flows->resume(h.now);
        h.serve_for(5);
        if (h.refused > before) {
            ASSERT_TRUE(h.flows->held());
            // Held: the host socket is not watched for reading (the loop
            // would spin on it), and no write is tried until resume.
            int refused = h.refused;
            pollfd p = {h.flows->epoll_fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10), 0) << "a held connection's socket wakes the path";
            if (round % 16 == 5)
                long_waits(h);
            h.serve_for(5);
            EXPECT_EQ(h.refused, refused) << "written to a link known to be full";
            EXPECT_EQ(h.flows->size(), 1u);
        }
        for (const Seg &s : h.take()) {
            ASSERT_EQ(s.flags & TCPF_RST, 0);
            if (s.payload.empty())
                continue;
            ASSERT_EQ(s.seq, c.to_guest(got)) << "a segment sent twice, or a gap, at " << got;
            ASSERT_EQ(s.payload, pattern(got, s.payload.size()));
            got += s.payload.size();
        }
        // The guest acknowledges what it has (the path may be held: the
        // acknowledgement frees its data all the same).
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(got), TCPF_ACK, 65535)));
        h.flush();
    }
    EXPECT_EQ(got, total);
    EXPECT_GT(h.refused, 10);
    h.room = SIZE_MAX;
    if (h.flows->held())
        h.flows->resume(h.now);
    h.serve_for(20);
    EXPECT_FALSE(h.flows->held());
    for (const Seg &s : h.take())
        EXPECT_TRUE(s.payload.empty()) << "more than the host sent";
    EXPECT_EQ(pending_bytes(c.flow_fd, 0), 0u) << "acknowledged data left in the socket";
}

// What the link refuses besides data is sent when it has room again, once:
// a FIN, the acknowledgement of the guest's data, a SYN-ACK. Until then
// the timers wait with the connection instead of resending or giving up.
TEST(TcpFlows, WhatTheFullLinkRefusedGoesWhenItHasRoom)
{
    struct Case {
        const char *label;
        // Makes the path try the segment while the link refuses it.
        std::function<void(Harness &, const Listener &, Conn &)> refuse;
        uint8_t flags;  // of what resume sends
        std::function<uint32_t(const Conn &)> seq, ack;
    };
    const Case cases[] = {
        {"the FIN behind the host's data",
         [](Harness &h, const Listener &l, Conn &c) {
             ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
             ASSERT_EQ(send(c.host.fd, "hello", 5, 0), 5);
             ASSERT_EQ(shutdown(c.host.fd, SHUT_WR), 0);
             h.room = 1;
             ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
             std::vector<Seg> got = h.take();
             ASSERT_EQ(got.size(), 1u);
             ASSERT_EQ(got[0].payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
             if (h.refused == 0) {
                 ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(5), TCPF_ACK, 65535)));
                 ASSERT_TRUE(h.serve_until([&] { return h.refused > 0; }));
             }
         },
         TCPF_FIN | TCPF_ACK, [](const Conn &c) { return c.to_guest(5); },
         [](const Conn &c) { return c.to_host(0); }},
        {"the acknowledgement of the guest's data",
         [](Harness &h, const Listener &l, Conn &c) {
             ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
             h.room = 0;
             ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK | TCPF_PSH, 65535, pattern(0, 100))));
             h.flush();
             EXPECT_EQ(read_bytes(c.host.fd, 100), pattern(0, 100));
         },
         TCPF_ACK, [](const Conn &c) { return c.to_guest(0); }, [](const Conn &c) { return c.to_host(100); }},
        {"the SYN-ACK",
         [](Harness &h, const Listener &l, Conn &c) {
             h.room = 0;
             ASSERT_TRUE(h.feed(c.g.syn()));
             ASSERT_TRUE(h.serve_until([&] { return h.refused > 0; })) << "no SYN-ACK tried";
             c.host.fd = l.accept_one();
         },
         TCPF_SYN | TCPF_ACK, [](const Conn &c) { return c.iss; }, [](const Conn &c) { return c.g.isn + 1; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Harness h;
        Listener l;
        Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        ASSERT_NO_FATAL_FAILURE(k.refuse(h, l, c));
        h.room = 0;
        EXPECT_EQ(h.refused, 1);
        EXPECT_TRUE(h.flows->held());
        EXPECT_EQ(h.take().size(), 0u);
        long_waits(h);
        EXPECT_EQ(h.take().size(), 0u) << "sent to a full link";
        EXPECT_EQ(h.refused, 1) << "written to a link known to be full";
        ASSERT_EQ(h.flows->size(), 1u) << "given up while the link was full";

        h.room = SIZE_MAX;
        h.flows->resume(h.now);
        EXPECT_FALSE(h.flows->held());
        std::vector<Seg> got = h.take();
        ASSERT_EQ(got.size(), 1u);
        if (k.flags & TCPF_SYN)
            c.iss = got[0].seq;
        EXPECT_EQ(got[0].flags, k.flags);
        EXPECT_EQ(got[0].seq, k.seq(c));
        EXPECT_EQ(got[0].ack, k.ack(c));
        h.flush();
        EXPECT_EQ(h.take().size(), 0u) << "sent twice";
        // The timer runs again: what the guest does not answer is resent.
        if (k.flags != TCPF_ACK) {
            ASSERT_TRUE(next_deadline(h));
            got = h.take();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].flags, k.flags);
        }
    }
}

// Connections held back go on in turn: the one the link refuses again goes
// to the back, behind those that waited with it.
TEST(TcpFlows, HeldConnectionsGoOnInTurn)
{
    Harness h;
    Listener l;
    Conn a(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    Conn b(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    b.g.port = 40001;
    ASSERT_NO_FATAL_FAILURE(establish(h, l, a, 65535, 1000));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, b, 65535, 1000));
    h.room = 0;
    // a is held first (its segment refused), then b (the link known full).
    ASSERT_EQ(host_sends(a, 30000), 30000u);
    ASSERT_TRUE(h.serve_until([&] { return h.refused > 0; }));
    ASSERT_EQ(host_sends(b, 30000), 30000u);
    h.serve_for(50);
    // Nor is b's acknowledgement of its guest's data tried on a link known
    // to be full: it could take a place a held connection waits for.
    ASSERT_TRUE(h.feed(b.g.frame(b.to_host(0), b.to_guest(0), TCPF_ACK | TCPF_PSH, 65535, pattern(0, 100))));
    h.flush();
    EXPECT_EQ(h.refused, 1);
    std::string turns;
    for (int round = 0; round < 4; round++) {
        h.room = 4;
        h.flows->resume(h.now);
        std::vector<Seg> got = h.take();
        ASSERT_EQ(got.size(), 4u);
        for (const Seg &s : got)
            EXPECT_EQ(s.dst_port, got[0].dst_port) << "two connections in one turn";
        turns += got[0].dst_port == a.g.port ? 'a' : 'b';
    }
    EXPECT_EQ(turns, "abab");
}

// --- What the path leaves to libslirp ------------------------------------

struct DeclineCase {
    const char *label;
    bool v6;
    const char *to;
    uint8_t flags;
    bool no_loopback;  // disable_host_loopback
    bool no_ipv6;
};

const DeclineCase DECLINE_CASES[] = {
    {"SYN to the DNS address", false, "10.0.2.3", TCPF_SYN, false, false},
    {"SYN to the gateway without host loopback", false, "10.0.2.2", TCPF_SYN, true, false},
    {"SYN to the network's broadcast address", false, "10.0.2.255", TCPF_SYN, false, false},
    {"SYN to a multicast address", false, "224.0.0.1", TCPF_SYN, false, false},
    {"SYN to 0.0.0.0", false, "0.0.0.0", TCPF_SYN, false, false},
    {"ACK of no connection", false, "10.0.2.2", TCPF_ACK, false, false},
    {"data of no connection", false, "10.0.2.2", TCPF_ACK | TCPF_PSH, false, false},
    {"FIN of no connection", false, "10.0.2.2", TCPF_ACK | TCPF_FIN, false, false},
    {"RST of no connection", false, "10.0.2.2", TCPF_RST, false, false},
    {"SYN-ACK of no connection", false, "10.0.2.2", TCPF_SYN | TCPF_ACK, false, false},
    {"SYN with FIN", false, "10.0.2.2", TCPF_SYN | TCPF_FIN, false, false},
    {"SYN with RST", false, "10.0.2.2", TCPF_SYN | TCPF_RST, false, false},
    {"v6 SYN to the DNS address", true, "fd00::3", TCPF_SYN, false, false},
    {"v6 SYN to the gateway without host loopback", true, "fd00::2", TCPF_SYN, true, false},
    {"v6 SYN to a multicast address", true, "ff02::1", TCPF_SYN, false, false},
    {"v6 SYN to a link-local address", true, "fe80::1", TCPF_SYN, false, false},
    {"v6 SYN to ::1", true, "::1", TCPF_SYN, false, false},
    {"v6 SYN to a v4-mapped address", true, "::ffff:127.0.0.1", TCPF_SYN, false, false},
    {"v6 SYN with IPv6 off", true, "fd00::2", TCPF_SYN, false, true},
    {"v6 ACK of no connection", true, "fd00::2", TCPF_ACK, false, false},
};

TEST(TcpFlows, DeclinedSegmentsAreLibslirps)
{
    // A listener, so a connect that was made would succeed and show.
    Listener l4(false), l6(true);
    for (const DeclineCase &c : DECLINE_CASES) {
        SCOPED_TRACE(c.label);
        Harness h([&](network_config &n) {
            n.disable_host_loopback = c.no_loopback;
            n.enable_ipv6 = !c.no_ipv6;
        });
        Guest g(c.v6, c.v6 ? "fd00::100" : "10.0.2.100", c.to, c.v6 ? l6.port : l4.port);
        Bytes f = g.frame(g.isn, (c.flags & TCPF_ACK) ? 12345 : 0, c.flags, 65535,
                          (c.flags & TCPF_PSH) ? Bytes{1, 2, 3} : Bytes{}, (c.flags & TCPF_SYN) ? 1460 : 0);
        EXPECT_FALSE(h.feed(f));
        h.flush();
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(h.take().size(), 0u);
        pollfd p[2] = {{l4.fd.fd, POLLIN, 0}, {l6.fd.fd, POLLIN, 0}};
        EXPECT_EQ(poll(p, 2, 0), 0) << "a connect was made";
    }
    // Frames of other kinds.
    Harness h;
    Bytes udp = Guest(false, "10.0.2.100", "10.0.2.2", l4.port).syn();
    udp[ETH_HEADER + 9] = IPPROTO_UDP;
    EXPECT_FALSE(h.feed(udp));
    Bytes arp(60, 0);
    memcpy(arp.data(), GATEWAY_MAC, 6);
    memcpy(arp.data() + 6, GUEST_MAC, 6);
    store16(arp.data() + 12, 0x0806);
    EXPECT_FALSE(h.feed(arp));
    EXPECT_FALSE(h.feed(Bytes{}));
    EXPECT_EQ(h.flows->size(), 0u);
}

TEST(TcpFlows, SynToAClosedPortDoesNotHang)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6" : "v4");
        Harness h;
        uint16_t port = closed_port(v6);
        ASSERT_NE(port, 0);
        Guest g(v6, v6 ? "fd00::100" : "10.0.2.100", v6 ? "fd00::2" : "10.0.2.2", port);
        if (!h.feed(g.syn())) {
            // Refused at once: libslirp repeats the attempt and answers.
            EXPECT_EQ(h.flows->size(), 0u);
            EXPECT_EQ(h.take().size(), 0u);
            continue;
        }
        std::vector<Seg> got;
        ASSERT_TRUE(h.take_until(TCPF_RST, &got));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, TCPF_RST | TCPF_ACK);
        EXPECT_EQ(got[0].seq, 0u);
        EXPECT_EQ(got[0].ack, g.isn + 1);
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(h.freed, 1);
    }
}

// --- Deadlines -----------------------------------------------------------

TEST(TcpFlows, UnansweredSynAckIsResentThenForgotten)
{
    Harness h;
    Listener l;
    Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
    ASSERT_TRUE(h.feed(g.syn()));
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got));
    Fd host(l.accept_one());
    ASSERT_GE(host.fd, 0);
    int64_t start = h.now;
    int synacks = 1;
    for (int i = 0; i < 20 && h.flows->size() > 0 && next_deadline(h); i++) {
        for (const Seg &s : h.take()) {
            EXPECT_EQ(s.flags, TCPF_SYN | TCPF_ACK);
            EXPECT_EQ(s.seq, got[0].seq);
            synacks++;
        }
    }
    EXPECT_EQ(h.flows->size(), 0u);
    EXPECT_EQ(synacks, 1 + SYNACK_RETRIES);
    EXPECT_EQ(h.freed, 1);
    // A second each, doubled: 1 + 2 + ... + 32 s.
    EXPECT_EQ(h.now - start, 63000);
    EXPECT_NE(read_end(host.fd), -1) << "the host peer is told";
}

TEST(TcpFlows, UnacknowledgedDataEndsInResetsBothWays)
{
    Harness h;
    Listener l;
    Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
    ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
    ASSERT_EQ(send(c.host.fd, "data", 4, 0), 4);
    ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    int resent = 0;
    bool reset = false;
    int64_t last = h.now;
    for (int i = 0; i < 40 && !reset && next_deadline(h); i++) {
        for (const Seg &s : h.take()) {
            if (s.flags & TCPF_RST) {
                reset = true;
                EXPECT_TRUE(s.seq == c.to_guest(0) || s.seq == c.to_guest(4)) << "within what the guest may expect";
                continue;
            }
            EXPECT_EQ(s.seq, c.to_guest(0));
            EXPECT_EQ(s.payload, (Bytes{'d', 'a', 't', 'a'}));
            EXPECT_GE(h.now - last, 200) << "retransmissions spaced";
            last = h.now;
            resent++;
        }
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(resent, RETRIES_MAX);
    EXPECT_EQ(h.flows->size(), 0u);
    EXPECT_EQ(read_end(c.host.fd), ECONNRESET);
}

// A connect that never completes (the host peer's accept queue is full):
// the guest, which repeats its SYN meanwhile as its kernel does, hears
// nothing until CONNECT_TIMEOUT_MS after its first SYN, then the reset
// libslirp sends, and the connection is forgotten.
TEST(TcpFlows, ConnectThatNeverCompletesIsResetAtItsTimeout)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "v6" : "v4");
        Harness h;
        Listener l(v6, 0);
        Fd queued;
        ASSERT_NO_FATAL_FAILURE(fill_accept_queue(l, v6, &queued));
        Guest g(v6, v6 ? "fd00::100" : "10.0.2.100", v6 ? "fd00::2" : "10.0.2.2", l.port);
        const int64_t start = h.now;
        ASSERT_TRUE(h.feed(g.syn()));
        h.serve_for(100);
        ASSERT_EQ(h.take().size(), 0u) << "the connect came to an end: the accept queue was not full";
        ASSERT_EQ(h.flows->size(), 1u);
        for (int64_t at : {int64_t{1000}, int64_t{3000}, int64_t{7000}, int64_t{15000}, int64_t{31000},
                           int64_t{63000}, CONNECT_TIMEOUT_MS - 1}) {
            SCOPED_TRACE("at " + std::to_string(at) + " ms");
            h.now = start + at;
            uint32_t wait = UINT32_MAX;
            h.flows->lower_timeout(h.now, &wait);
            EXPECT_EQ(wait, static_cast<uint32_t>(CONNECT_TIMEOUT_MS - at)) << "the wake-up for the timeout";
            h.fire();
            if (at < CONNECT_TIMEOUT_MS - 1) {
                EXPECT_TRUE(h.feed(g.syn()));
            }
            h.flush();
            h.serve_for(10);
            EXPECT_EQ(h.take().size(), 0u) << "the guest was answered before the timeout";
            EXPECT_EQ(h.flows->size(), 1u);
        }
        h.now = start + CONNECT_TIMEOUT_MS;
        h.fire();
        std::vector<Seg> got = h.take();
        ASSERT_EQ(got.size(), 1u) << "no reset at the timeout";
        EXPECT_EQ(got[0].flags, TCPF_RST | TCPF_ACK);
        EXPECT_EQ(got[0].seq, 0u);
        EXPECT_EQ(got[0].ack, g.isn + 1);
        EXPECT_EQ(got[0].window, 0);
        EXPECT_EQ(memcmp(got[0].src, g.remote, 16), 0);
        EXPECT_EQ(memcmp(got[0].dst, g.addr, 16), 0);
        EXPECT_EQ(got[0].src_port, l.port);
        EXPECT_EQ(got[0].dst_port, g.port);
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(h.freed, 1);
    }
}

// The host peer sends data bytes of the pattern and its FIN; the guest,
// whose next sequence number is guest_nxt, acknowledges the data, not the
// FIN. *fin is the FIN as the guest got it.
void host_fin_reaches_guest(Harness &h, Conn &c, size_t data, uint32_t guest_nxt, Seg *fin)
{
    if (data > 0) {
        Bytes b = pattern(0, data);
        ASSERT_EQ(send(c.host.fd, b.data(), b.size(), 0), static_cast<ssize_t>(data));
    }
    ASSERT_EQ(shutdown(c.host.fd, SHUT_WR), 0);
    std::vector<Seg> got;
    if (data > 0) {
        ASSERT_TRUE(h.serve_until(
            [&] { return joined(std::vector<Seg>(h.out.begin() + h.taken, h.out.end())).size() >= data; }));
        got = h.take();
        EXPECT_EQ(joined(got), pattern(0, data));
        ASSERT_TRUE(h.feed(c.g.frame(guest_nxt, c.to_guest(data), TCPF_ACK, 65535)));
        std::vector<Seg> more = h.take();
        got.insert(got.end(), more.begin(), more.end());
    }
    if (got.empty() || !(got.back().flags & TCPF_FIN)) {
        ASSERT_TRUE(h.take_until(TCPF_FIN, &got)) << "no FIN";
    }
    *fin = got.back();
    EXPECT_EQ(fin->seq + static_cast<uint32_t>(fin->payload.size()), c.to_guest(data)) << "the FIN follows the data";
}

struct LostFinCase {
    const char *label;
    size_t data;       // bytes the host sends before its FIN; the guest acknowledges them
    bool guest_fin;    // the guest's FIN came first
    int answer_after;  // retransmissions before the guest acknowledges the FIN; -1: never
};

const LostFinCase LOST_FIN_CASES[] = {
    {"a FIN alone, never acknowledged", 0, false, -1},
    {"a FIN behind data, never acknowledged", 5, false, -1},
    {"a FIN behind data, acknowledged at the third", 5, false, 3},
    {"a FIN after the guest's, never acknowledged", 0, true, -1},
    {"a FIN behind data after the guest's, acknowledged at the third", 5, true, 3},
};

// Our FIN is lost: each retransmission is that FIN again, at its own
// sequence number, spaced as retransmissions are, until the guest
// acknowledges it or RETRIES_MAX of them went unanswered.
TEST(TcpFlows, LostFinIsSentAgainAsAFin)
{
    for (const LostFinCase &k : LOST_FIN_CASES) {
        SCOPED_TRACE(k.label);
        Harness h;
        Listener l;
        Conn c(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
        const uint32_t guest_nxt = c.to_host(k.guest_fin ? 1 : 0);
        if (k.guest_fin) {
            ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_ACK | TCPF_FIN, 65535)));
            ASSERT_EQ(h.take().size(), 1u);
            ASSERT_EQ(read_end(c.host.fd), 0);
        }
        Seg fin;
        ASSERT_NO_FATAL_FAILURE(host_fin_reaches_guest(h, c, k.data, guest_nxt, &fin));
        EXPECT_EQ(fin.flags & (TCPF_FIN | TCPF_ACK), TCPF_FIN | TCPF_ACK);
        EXPECT_EQ(fin.ack, guest_nxt);

        int resent = 0;
        bool reset = false;
        int64_t last = h.now, gap = 0;
        for (int i = 0; i < 3 * RETRIES_MAX && !reset && resent != k.answer_after; i++) {
            ASSERT_TRUE(next_deadline(h)) << "no timer with our FIN unacknowledged";
            for (const Seg &s : h.take()) {
                if (s.flags & TCPF_RST) {
                    reset = true;
                    EXPECT_EQ(s.seq, c.to_guest(k.data + 1));
                    continue;
                }
                SCOPED_TRACE("retransmission " + std::to_string(resent + 1));
                EXPECT_EQ(s.flags, TCPF_FIN | TCPF_ACK);
                EXPECT_EQ(s.seq, c.to_guest(k.data)) << "the FIN's own sequence number";
                EXPECT_EQ(s.ack, guest_nxt);
                EXPECT_TRUE(s.payload.empty());
                EXPECT_GE(h.now - last, std::max<int64_t>(gap, 200)) << "retransmissions spaced, the waits growing";
                gap = h.now - last;
                last = h.now;
                resent++;
            }
        }
        if (k.answer_after < 0) {
            EXPECT_TRUE(reset);
            EXPECT_EQ(resent, RETRIES_MAX);
            EXPECT_EQ(h.flows->size(), 0u);
            continue;
        }
        ASSERT_EQ(resent, k.answer_after);
        ASSERT_TRUE(h.feed(c.g.frame(guest_nxt, c.to_guest(k.data + 1), TCPF_ACK, 65535)));
        h.flush();
        EXPECT_EQ(h.take().size(), 0u);
        if (k.guest_fin) {
            EXPECT_EQ(h.flows->size(), 0u) << "both FINs acknowledged";
            EXPECT_EQ(h.freed, 1);
        } else {
            // The guest may still send: the connection stays, and its
            // timers send nothing more.
            for (int i = 0; i < RETRIES_MAX; i++)
                if (!next_deadline(h))
                    break;
            EXPECT_EQ(h.take().size(), 0u) << "a retransmission of what the guest acknowledged";
            EXPECT_EQ(h.flows->size(), 1u);
        }
    }
}

// What a case of ConnectionsForgottenByATimerAreToldFreed keeps open
// while the path's timers run.
struct TimerScene {
    std::unique_ptr<Listener> l;
    std::unique_ptr<Conn> c;
    Fd peer;  // the host peer's socket, or a forward's client
};

void connect_never_completes(Harness &h, TimerScene &s)
{
    s.l = std::make_unique<Listener>(false, 0);
    ASSERT_NO_FATAL_FAILURE(fill_accept_queue(*s.l, false, &s.peer));
    ASSERT_TRUE(h.feed(Guest(false, "10.0.2.100", "10.0.2.2", s.l->port).syn()));
}

void synack_unanswered(Harness &h, TimerScene &s)
{
    s.l = std::make_unique<Listener>();
    ASSERT_TRUE(h.feed(Guest(false, "10.0.2.100", "10.0.2.2", s.l->port).syn()));
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got));
    s.peer.fd = s.l->accept_one();
}

// The guest's address 10.0.2.100 at port, as a forward names it.
sockaddr_in guest_address(uint16_t port)
{
    sockaddr_in guest = {};
    guest.sin_family = AF_INET;
    guest.sin_port = htons(port);
    inet_pton(AF_INET, "10.0.2.100", &guest.sin_addr);
    return guest;
}

void forward_syn_unanswered(Harness &h, TimerScene &s)
{
    uint16_t port = closed_port();
    ASSERT_NE(port, 0);
    socklen_t hl = 0;
    sockaddr_storage host = loopback(false, port, &hl);
    sockaddr_in guest = guest_address(8080);
    ASSERT_GE(h.flows->listen(reinterpret_cast<sockaddr *>(&host), hl, reinterpret_cast<sockaddr *>(&guest),
                              sizeof guest),
              1);
    s.peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(s.peer.fd, reinterpret_cast<sockaddr *>(&host), hl), 0);
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN, &got));
}

void established(Harness &h, TimerScene &s, uint16_t window)
{
    s.l = std::make_unique<Listener>();
    s.c = std::make_unique<Conn>(Guest(false, "10.0.2.100", "10.0.2.2", s.l->port));
    ASSERT_NO_FATAL_FAILURE(establish(h, *s.l, *s.c, window));
}

void data_unacknowledged(Harness &h, TimerScene &s)
{
    ASSERT_NO_FATAL_FAILURE(established(h, s, 65535));
    ASSERT_EQ(send(s.c->host.fd, "data", 4, 0), 4);
    ASSERT_TRUE(h.serve_until([&] { return h.fresh() > 0; }));
}

void fin_unacknowledged(Harness &h, TimerScene &s)
{
    ASSERT_NO_FATAL_FAILURE(established(h, s, 65535));
    Seg fin;
    ASSERT_NO_FATAL_FAILURE(host_fin_reaches_guest(h, *s.c, 0, s.c->to_host(0), &fin));
}

void probes_unanswered(Harness &h, TimerScene &s)
{
    ASSERT_NO_FATAL_FAILURE(established(h, s, 0));
    ASSERT_EQ(send(s.c->host.fd, "data", 4, 0), 4);
    ASSERT_EQ(pending_bytes(s.c->flow_fd, 100), 4u);
    h.serve_for(50);
}

struct TimerCase {
    const char *label;
    void (*setup)(Harness &, TimerScene &);
};

const TimerCase TIMER_CASES[] = {
    {"a connect that does not complete", connect_never_completes},
    {"a SYN-ACK the guest does not answer", synack_unanswered},
    {"a forward's SYN the guest does not answer", forward_syn_unanswered},
    {"data the guest does not acknowledge", data_unacknowledged},
    {"a FIN the guest does not acknowledge", fin_unacknowledged},
    {"window probes the guest does not answer", probes_unanswered},
};

// A connection a timer forgets is told as freed by that very fire: with
// no further traffic, nothing else would tell the heap trim.
TEST(TcpFlows, ConnectionsForgottenByATimerAreToldFreed)
{
    for (const TimerCase &k : TIMER_CASES) {
        SCOPED_TRACE(k.label);
        Harness h;
        TimerScene s;
        ASSERT_NO_FATAL_FAILURE(k.setup(h, s));
        ASSERT_EQ(h.flows->size(), 1u);
        for (int i = 0; i < 4 * RETRIES_MAX && h.flows->size() > 0; i++) {
            ASSERT_EQ(h.freed, 0) << "told with the connection still held";
            ASSERT_TRUE(next_deadline(h)) << "no timer";
            h.take();
        }
        EXPECT_EQ(h.flows->size(), 0u) << "not forgotten";
        EXPECT_EQ(h.freed, 1) << "the fire that forgot the connection did not tell";
    }
}

// --- Port forwards -------------------------------------------------------

TEST(TcpFlows, PortForwardCarriesAConnectionIntoTheGuest)
{
    Harness h;
    uint16_t port = closed_port();
    ASSERT_NE(port, 0);
    socklen_t hl = 0;
    sockaddr_storage host = loopback(false, port, &hl);
    sockaddr_in guest = guest_address(8080);
    int handle = h.flows->listen(reinterpret_cast<sockaddr *>(&host), hl, reinterpret_cast<sockaddr *>(&guest),
                                 sizeof guest);
    ASSERT_GE(handle, 1) << strerror(errno);
    EXPECT_EQ(h.flows->listen(reinterpret_cast<sockaddr *>(&host), hl, reinterpret_cast<sockaddr *>(&guest),
                              sizeof guest),
              -1)
        << "the same port twice";

    // Any frame tells the path the guest's link address.
    Bytes arp(60, 0);
    memset(arp.data(), 0xff, 6);
    memcpy(arp.data() + 6, GUEST_MAC, 6);
    store16(arp.data() + 12, 0x0806);
    EXPECT_FALSE(h.feed(arp));

    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&host), hl), 0);
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN, &got));
    ASSERT_EQ(got.size(), 1u);
    const Seg syn = got[0];
    EXPECT_EQ(syn.flags, TCPF_SYN);
    Guest g(false, "10.0.2.100", "10.0.2.2", local_port(client.fd));
    g.port = 8080;
    g.isn = 0x7ffffff0u;
    EXPECT_EQ(memcmp(syn.src, g.remote, 16), 0) << "from the gateway for a loopback client";
    EXPECT_EQ(syn.src_port, local_port(client.fd));
    EXPECT_EQ(memcmp(syn.dst, g.addr, 16), 0);
    EXPECT_EQ(syn.dst_port, 8080);
    EXPECT_EQ(memcmp(syn.eth_dst, GUEST_MAC, 6), 0);
    EXPECT_EQ(memcmp(syn.eth_src, GATEWAY_MAC, 6), 0);
    EXPECT_EQ(syn.mss_opt, 1460);
    EXPECT_GE(syn.wscale_opt, 0);
    EXPECT_EQ(h.flows->size(), 1u);

    // The guest's SYN-ACK establishes it.
    ASSERT_TRUE(h.feed(g.frame(g.isn, syn.seq + 1, TCPF_SYN | TCPF_ACK, 65535, {}, 1400, 6)));
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, TCPF_ACK);
    EXPECT_EQ(got[0].seq, syn.seq + 1);
    EXPECT_EQ(got[0].ack, g.isn + 1);

    // Data both ways.
    Bytes hello = pattern(0, 3000);
    ASSERT_EQ(send(client.fd, hello.data(), hello.size(), 0), 3000);
    ASSERT_TRUE(h.serve_until([&] { return joined(std::vector<Seg>(h.out.begin() + h.taken, h.out.end())).size() >= 3000; }));
    got = h.take();
    EXPECT_EQ(got[0].seq, syn.seq + 1);
    EXPECT_EQ(got[0].payload.size(), 1400u) << "the guest's MSS";
    EXPECT_EQ(joined(got), hello);
    ASSERT_TRUE(h.feed(g.frame(g.isn + 1, syn.seq + 3001, TCPF_ACK | TCPF_PSH, 1000, pattern(7, 500))));
    h.flush();
    got = h.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ack, g.isn + 501);
    EXPECT_EQ(read_bytes(client.fd, 500), pattern(7, 500));

    // Closed for new connections; the one there goes on.
    h.flows->unlisten(handle);
    h.flows->unlisten(handle);
    h.flows->unlisten(99);
    Fd late(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(late.fd, reinterpret_cast<sockaddr *>(&host), hl), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ASSERT_TRUE(h.feed(g.frame(g.isn + 501, syn.seq + 3001, TCPF_ACK | TCPF_PSH, 1000, pattern(507, 5))));
    h.flush();
    EXPECT_EQ(read_bytes(client.fd, 5), pattern(507, 5));
    EXPECT_EQ(h.flows->size(), 1u);
}

TEST(TcpFlows, PortForwardRefusedByTheGuest)
{
    Harness h;
    uint16_t port = closed_port();
    socklen_t hl = 0;
    sockaddr_storage host = loopback(false, port, &hl);
    sockaddr_in guest = guest_address(8081);
    ASSERT_GE(h.flows->listen(reinterpret_cast<sockaddr *>(&host), hl, reinterpret_cast<sockaddr *>(&guest),
                              sizeof guest),
              1);
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&host), hl), 0);
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN, &got));
    Guest g(false, "10.0.2.100", "10.0.2.2", got[0].src_port);
    g.port = 8081;
    // A closed port of the guest answers with a reset.
    ASSERT_TRUE(h.feed(g.frame(0, got[0].seq + 1, TCPF_RST | TCPF_ACK, 0)));
    h.flush();
    EXPECT_EQ(h.flows->size(), 0u);
    EXPECT_EQ(h.freed, 1);
    EXPECT_EQ(read_end(client.fd), ECONNRESET);
}

// --- The bound -------------------------------------------------------------

// A descriptor budget of 16: at most 14 connections, 13 of them the guest's
// own.
constexpr size_t SMALL_BUDGET = 16;
static_assert(tcp_bound_of(SMALL_BUDGET) == 14 && tcp_guest_bound_of(14) == 13);

// The UDP path as the TCP path sees it: flows that give way one by one,
// each closing a descriptor of fds when it holds any.
struct FakeUdp {
    size_t flows = 0;
    int given = 0;
    std::vector<int> fds;

    flow_neighbour neighbour()
    {
        flow_neighbour n;
        n.held = [](void *o) { return static_cast<FakeUdp *>(o)->flows; };
        n.give_back = [](void *o) {
            auto *u = static_cast<FakeUdp *>(o);
            if (u->flows == 0)
                return false;
            u->flows--;
            u->given++;
            if (!u->fds.empty()) {
                close(u->fds.back());
                u->fds.pop_back();
            }
            return true;
        };
        n.opaque = this;
        return n;
    }
    FakeUdp() = default;
    FakeUdp(const FakeUdp &) = delete;
    FakeUdp &operator=(const FakeUdp &) = delete;
    ~FakeUdp()
    {
        for (int fd : fds)
            close(fd);
    }
};

// The guest's SYN a full path answers: a reset from where it was sent,
// acknowledging the SYN, from sequence number 0, as a closed port answers.
void expect_refused(const Seg &r, const Guest &g)
{
    EXPECT_EQ(r.flags, TCPF_RST | TCPF_ACK);
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.ack, g.isn + 1);
    EXPECT_EQ(r.window, 0);
    EXPECT_EQ(r.v6, g.v6);
    EXPECT_EQ(memcmp(r.src, g.remote, 16), 0);
    EXPECT_EQ(r.src_port, g.remote_port);
    EXPECT_EQ(memcmp(r.dst, g.addr, 16), 0);
    EXPECT_EQ(r.dst_port, g.port);
    EXPECT_EQ(memcmp(r.eth_dst, GUEST_MAC, 6), 0);
    EXPECT_EQ(memcmp(r.eth_src, GATEWAY_MAC, 6), 0);
}

// The connections of one queue's table, when the budget is shared by the
// tables of several queues: the bound of its equal part.
TEST(TcpFlowBound, ATableOfOneQueueInManyIsBoundByItsPart)
{
    const struct {
        size_t parts;
        size_t limit;
    } cases[] = {{1, tcp_bound_of(4000)}, {2, tcp_bound_of(2000)}, {4, tcp_bound_of(1000)}, {3, tcp_bound_of(1333)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parts);
        Harness h(nullptr, false, [&](tcp_flows_config &cfg) {
            cfg.budget = 4000;
            cfg.budget_parts = c.parts;
        });
        EXPECT_EQ(h.flows->limit(), c.limit);
    }
}

TEST(TcpFlowBound, GuestSynsBeyondTheBoundAreResetAndAClosedConnectionMakesRoom)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Harness h(nullptr, false, [](tcp_flows_config &c) { c.budget = SMALL_BUDGET; });
        EXPECT_EQ(h.flows->limit(), 14u);
        Listener l(v6);
        const char *guest = v6 ? "fd00::100" : "10.0.2.100";
        const char *gateway = v6 ? "fd00::2" : "10.0.2.2";
        std::vector<std::unique_ptr<Conn>> conns;
        for (uint16_t i = 0; i < 13; i++) {
            conns.push_back(std::make_unique<Conn>(Guest(v6, guest, gateway, l.port)));
            conns.back()->g.port = static_cast<uint16_t>(41000 + i);
            ASSERT_NO_FATAL_FAILURE(establish(h, l, *conns.back(), 65535));
        }
        EXPECT_EQ(h.flows->size(), 13u);

        // One more: a reset at once, no connect; and so for its SYN again.
        Guest late(v6, guest, gateway, l.port);
        late.port = 41013;
        for (uint64_t n = 1; n <= 2; n++) {
            ASSERT_TRUE(h.feed(late.syn()));
            std::vector<Seg> got = h.take();
            ASSERT_EQ(got.size(), 1u);
            expect_refused(got[0], late);
            EXPECT_EQ(h.flows->refused(), n);
            EXPECT_EQ(h.flows->size(), 13u);
        }
        pollfd p = {l.fd.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0) << "a connect for a refused SYN";

        // The connections held go on.
        Conn &first = *conns[0];
        ASSERT_TRUE(h.feed(first.g.frame(first.to_host(0), first.to_guest(0), TCPF_ACK | TCPF_PSH, 65535,
                                         pattern(0, 100))));
        h.flush();
        EXPECT_EQ(read_bytes(first.host.fd, 100), pattern(0, 100));

        // One the guest resets makes room for the next.
        Conn &second = *conns[1];
        ASSERT_TRUE(h.feed(second.g.frame(second.to_host(0), second.to_guest(0), TCPF_RST, 0)));
        EXPECT_EQ(h.flows->size(), 12u);
        ASSERT_TRUE(h.feed(late.syn()));
        std::vector<Seg> got;
        EXPECT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got)) << "no SYN-ACK once there is room";
        EXPECT_EQ(h.flows->refused(), 2u);
        EXPECT_EQ(h.flows->size(), 13u);
    }
}

// Below the bound a new connection always has room: once the budget is
// spent, the UDP flow idle the longest gives way, one per connection; the
// guest's refused SYN takes none, and the UDP flows keep the rest.
TEST(TcpFlowBound, ANewConnectionTakesTheBudgetOfAUdpFlow)
{
    FakeUdp udp;
    udp.flows = 10;
    Harness h(nullptr, false, [&](tcp_flows_config &c) {
        c.budget = SMALL_BUDGET;
        c.udp = udp.neighbour();
    });
    Listener l;
    for (uint16_t i = 0; i < 13; i++) {
        Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
        g.port = static_cast<uint16_t>(42000 + i);
        ASSERT_TRUE(h.feed(g.syn()));
        EXPECT_EQ(udp.flows, std::min<size_t>(10, SMALL_BUDGET - (i + 1u))) << "connection " << i;
    }
    EXPECT_EQ(h.flows->size(), 13u);
    Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
    g.port = 42013;
    h.take();
    ASSERT_TRUE(h.feed(g.syn()));
    std::vector<Seg> got = h.take();
    ASSERT_EQ(got.size(), 1u);
    expect_refused(got[0], g);
    EXPECT_EQ(udp.flows, 3u);
    EXPECT_EQ(udp.given, 7);
}

// The guest's SYNs leave the forwards their part of the bound; a forward's
// connection beyond the bound is accepted and closed at once with a reset.
TEST(TcpFlowBound, ForwardsKeepTheirPartAndTheirPeersAreResetAtTheBound)
{
    Harness h(nullptr, false, [](tcp_flows_config &c) { c.budget = SMALL_BUDGET; });
    uint16_t port = closed_port();
    ASSERT_NE(port, 0);
    socklen_t hl = 0;
    sockaddr_storage host = loopback(false, port, &hl);
    sockaddr_in guest = guest_address(8082);
    ASSERT_GE(h.flows->listen(reinterpret_cast<sockaddr *>(&host), hl, reinterpret_cast<sockaddr *>(&guest),
                              sizeof guest),
              1);
    Listener l;
    for (uint16_t i = 0; i < 13; i++) {
        Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
        g.port = static_cast<uint16_t>(43000 + i);
        ASSERT_TRUE(h.feed(g.syn()));
    }
    EXPECT_EQ(h.flows->refused(), 0u);

    // The guest is at its bound; a host peer still comes through.
    Fd first(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(first.fd, reinterpret_cast<sockaddr *>(&host), hl), 0);
    std::vector<Seg> got;
    ASSERT_TRUE(h.take_until(TCPF_SYN, &got)) << "no SYN into the guest";
    EXPECT_EQ(got.back().flags, TCPF_SYN);
    EXPECT_EQ(got.back().dst_port, 8082);
    EXPECT_EQ(h.flows->size(), 14u);

    // At the bound the next one is reset at once, and nothing reaches the
    // guest for it.
    h.take();
    Fd second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(second.fd, reinterpret_cast<sockaddr *>(&host), hl), 0);
    EXPECT_TRUE(h.serve_until([&] { return h.flows->refused() == 1; }));
    EXPECT_EQ(read_end(second.fd), ECONNRESET);
    EXPECT_EQ(h.fresh(), 0u);
    EXPECT_EQ(h.flows->size(), 14u);
    EXPECT_EQ(read_end(first.fd), -1) << "the connection held goes on";
}

// Restores the soft descriptor limit it found.
struct SavedLimit {
    rlimit saved = {};
    SavedLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~SavedLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    SavedLimit(const SavedLimit &) = delete;
    SavedLimit &operator=(const SavedLimit &) = delete;
};

// The highest descriptor number open in this process.
int highest_fd()
{
    int top = -1;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            top = std::max(top, atoi(e->d_name));
    closedir(d);
    return top;
}

// A descriptor table that is full below the bound: a UDP flow gives its
// descriptor to the new connection; with none to give, the guest's SYN is
// refused with a reset instead of going to libslirp, which would find no
// descriptor either.
TEST(TcpFlowBound, AFullDescriptorTableTakesAUdpFlowsDescriptorOrRefuses)
{
    FakeUdp udp;
    Harness h(nullptr, false, [&](tcp_flows_config &c) {
        c.budget = 1000;
        c.udp = udp.neighbour();
    });
    Listener l;
    ASSERT_NE(l.port, 0);
    Guest a(false, "10.0.2.100", "10.0.2.2", l.port), b = a;
    a.port = 44000;
    b.port = 44001;
    {
        SavedLimit limit;
        int top = highest_fd();
        ASSERT_GE(top, 0);
        rlimit low = limit.saved;
        low.rlim_cur = static_cast<rlim_t>(top) + 3;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        int fd;
        while ((fd = eventfd(0, EFD_CLOEXEC)) >= 0)
            udp.fds.push_back(fd);
        ASSERT_GE(udp.fds.size(), 2u);
        udp.flows = 1;

        ASSERT_TRUE(h.feed(a.syn()));
        EXPECT_EQ(udp.given, 1);
        EXPECT_EQ(h.flows->size(), 1u);
        std::vector<Seg> got;
        EXPECT_TRUE(h.take_until(TCPF_SYN | TCPF_ACK, &got)) << "no SYN-ACK on the descriptor given";

        ASSERT_TRUE(h.feed(b.syn()));
        got = h.take();
        ASSERT_EQ(got.size(), 1u);
        expect_refused(got[0], b);
        EXPECT_EQ(h.flows->refused(), 1u);
        EXPECT_EQ(h.flows->size(), 1u);
    }
}


// --- Placing the guest's SYNs over the queues ------------------------------

// What the place hook of the tests below answers, and the registry it
// records its own queue in (as the engine's does for a SYN placed here).
struct PlaceRig {
    flow_owners owners;
    std::atomic<uint32_t> load{0};
    tcp_syn_place answer = TCP_SYN_HERE;
    int asked = 0;
};
PlaceRig *place_rig = nullptr;
constexpr uint32_t PLACE_QUEUE = 1;

tcp_syn_place test_place(const flow_key &k, void *)
{
    place_rig->asked++;
    if (place_rig->answer == TCP_SYN_OURS)
        place_rig->owners.set(k, PLACE_QUEUE);
    return place_rig->answer;
}

// A table's SYN placed elsewhere is given back and opens nothing; one
// placed here as its own keeps the registry's entry exactly as long as
// the connection, and one that opens nothing (a connect that fails at
// once, a SYN refused at the bound) leaves none. The table's count
// follows its connections; a SYN of a connection it holds is not asked
// about, nor one to an address it does not serve.
TEST(TcpFlowPlace, TheRegistryEntryOfAPlacedSynLastsAsLongAsItsConnection)
{
    PlaceRig rig;
    place_rig = &rig;
    auto tweak_for = [](PlaceRig &r) {
        return [&r](tcp_flows_config &c) {
            c.owners = &r.owners;
            c.queue = PLACE_QUEUE;
            c.load = &r.load;
            c.place = test_place;
            c.budget = SMALL_BUDGET;
        };
    };
    Listener l;
    auto key_of = [](const Bytes &f) {
        flow_key k = {};
        EXPECT_TRUE(tcp_flows::segment_key(f.data(), f.size(), &k));
        return k;
    };
    {
        Harness h(nullptr, false, tweak_for(rig));
        // Elsewhere: given back, no connect.
        Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
        rig.answer = TCP_SYN_ELSEWHERE;
        EXPECT_FALSE(h.feed(g.syn()));
        EXPECT_EQ(h.flows->size(), 0u);
        EXPECT_EQ(h.fresh(), 0u);
        pollfd p = {l.fd.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0) << "a connect for a SYN given back";
        // The DNS address is libslirp's: not asked.
        Guest dns(false, "10.0.2.100", "10.0.2.3", 53);
        rig.asked = 0;
        EXPECT_FALSE(h.feed(dns.syn()));
        EXPECT_EQ(rig.asked, 0);
        // Ours: the entry stays while the connection does.
        rig.answer = TCP_SYN_OURS;
        Conn c(g);
        ASSERT_NO_FATAL_FAILURE(establish(h, l, c, 65535));
        EXPECT_EQ(rig.owners.owner_of(key_of(g.syn())), PLACE_QUEUE);
        EXPECT_EQ(rig.load.load(), 1u);
        rig.asked = 0;
        ASSERT_TRUE(h.feed(g.syn()));  // a repeated SYN: the table's own
        EXPECT_EQ(rig.asked, 0);
        EXPECT_EQ(h.take().size(), 1u) << "the repeated SYN is answered";
        // A connection placed here as it would be with one queue: no entry.
        rig.answer = TCP_SYN_HERE;
        Conn plain(Guest(false, "10.0.2.100", "10.0.2.2", l.port));
        plain.g.port = 40001;
        ASSERT_NO_FATAL_FAILURE(establish(h, l, plain, 65535));
        EXPECT_EQ(rig.owners.size(), 1u);
        EXPECT_EQ(rig.load.load(), 2u);
        ASSERT_TRUE(h.feed(c.g.frame(c.to_host(0), c.to_guest(0), TCPF_RST, 0)));
        EXPECT_EQ(rig.owners.size(), 0u) << "the entry outlived its connection";
        EXPECT_EQ(rig.load.load(), 1u);
        // Refused at the bound: a reset, and no entry.
        rig.answer = TCP_SYN_OURS;
        std::vector<std::unique_ptr<Conn>> fill;
        for (uint16_t i = 0; h.flows->size() < tcp_guest_bound_of(h.flows->limit()); i++) {
            fill.push_back(std::make_unique<Conn>(Guest(false, "10.0.2.100", "10.0.2.2", l.port)));
            fill.back()->g.port = static_cast<uint16_t>(41000 + i);
            ASSERT_NO_FATAL_FAILURE(establish(h, l, *fill.back(), 65535));
        }
        EXPECT_EQ(rig.owners.size(), fill.size());
        Guest late(false, "10.0.2.100", "10.0.2.2", l.port);
        late.port = 42000;
        ASSERT_TRUE(h.feed(late.syn()));
        std::vector<Seg> got = h.take();
        ASSERT_EQ(got.size(), 1u);
        expect_refused(got[0], late);
        EXPECT_EQ(rig.owners.owner_of(key_of(late.syn())), FLOW_OWNER_NONE) << "the refused SYN left an entry";
        EXPECT_EQ(rig.owners.size(), fill.size());
    }
    // A connect that fails at once (the outbound address cannot be
    // bound): given back, and no entry.
    PlaceRig fresh;
    Harness h([](network_config &n) {
        n.has_outbound_addr = true;
        n.outbound_addr.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.1", &n.outbound_addr.sin_addr);
    }, false, tweak_for(fresh));
    place_rig = &fresh;
    Guest g(false, "10.0.2.100", "10.0.2.2", l.port);
    fresh.answer = TCP_SYN_OURS;
    EXPECT_FALSE(h.feed(g.syn()));
    EXPECT_EQ(fresh.asked, 1);
    EXPECT_EQ(fresh.owners.size(), 0u) << "a SYN given back left an entry";
    EXPECT_EQ(h.flows->size(), 0u);
    place_rig = nullptr;
}

}  // namespace

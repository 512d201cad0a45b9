// The UDP flow path's way out to the host: the guest's datagrams of one
// batch of frames, written by the test as the guest would, must reach a
// host socket on this machine's loopback whole, in order, each with its
// own size and hop limit, whether they leave in one segmented send, in
// one sendmmsg or one by one, and whatever ends the batch (its end, another
// flow, a full outbox, a changed hop limit, the flow's expiry, its
// forward closed).
#include "flow/udp_flows.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "flow/test_loopback.hpp"
#include "flow/udp_datagram.hpp"
#include "frame/checksum.hpp"
#include "plan/test_network.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int WAIT_MS = 2000;
const uint8_t GUEST_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t GATEWAY_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The payload of datagram number seq of a run: its number first, then a
// pattern that differs with both.
Bytes payload(uint32_t seq, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seq * 31 + i * 7 + i / 251);
    for (size_t i = 0; i < 4 && i < n; i++)
        b[i] = static_cast<uint8_t>(seq >> (8 * i));
    return b;
}

// A datagram the test's host socket received, with the hop limit it came
// with and its sender.
struct Got {
    Bytes data;
    int hops = -1;
    sockaddr_storage from = {};
    socklen_t from_len = 0;
};

// A host socket on loopback that records what arrives, hop limits too.
class HostPeer {
  public:
    HostPeer(bool v6, uint16_t port)
    {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1, big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // As root the buffer may exceed the system's maximum: nothing a
        // burst holds is lost here.
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (v6)
            setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
        else
            setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        socklen_t len;
        sockaddr_storage ss = loopback(v6, port, &len);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    }
    ~HostPeer() { close(fd_); }
    bool bound() const { return bound_; }
    int fd() const { return fd_; }

    // Everything that arrives until nothing has for quiet_ms.
    std::vector<Got> drain(int quiet_ms = 200)
    {
        std::vector<Got> got;
        static uint8_t buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                return got;
            alignas(cmsghdr) uint8_t control[128];
            iovec iov{buf, sizeof buf};
            Got g;
            msghdr m = {};
            m.msg_name = &g.from;
            m.msg_namelen = sizeof g.from;
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
            if (n < 0)
                continue;
            g.from_len = m.msg_namelen;
            g.data.assign(buf, buf + n);
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
                    memcpy(&g.hops, CMSG_DATA(c), sizeof g.hops);
            }
            got.push_back(std::move(g));
        }
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// A guest frame of a datagram from guest_port to the gateway's port (the
// host's loopback), with hop limit hops, every checksum filled.
Bytes guest_frame(bool v6, uint16_t guest_port, uint16_t port, const Bytes &data, uint8_t hops)
{
    // udp_dgram_write writes a datagram from the remote end to the guest:
    // with the ends the other way round it writes the guest's.
    udp_endpoints ends = {};
    ends.v6 = v6;
    if (v6) {
        inet_pton(AF_INET6, "fd00::100", ends.remote_addr);
        inet_pton(AF_INET6, "fd00::2", ends.guest_addr);
    } else {
        memcpy(ends.remote_addr, V4_MAPPED, 12);
        memcpy(ends.guest_addr, V4_MAPPED, 12);
        inet_pton(AF_INET, "10.0.2.100", ends.remote_addr + 12);
        inet_pton(AF_INET, "10.0.2.2", ends.guest_addr + 12);
    }
    ends.remote_port = guest_port;
    ends.guest_port = port;
    Bytes buf(UDP_DGRAM_HEADROOM + data.size());
    if (!data.empty())
        memcpy(buf.data() + UDP_DGRAM_HEADROOM, data.data(), data.size());
    size_t len = 0;
    uint8_t *frame = udp_dgram_write(ends, GATEWAY_MAC, GUEST_MAC, 0, 1, buf.data() + UDP_DGRAM_HEADROOM,
                                     data.size(), &len);
    Bytes f(frame, frame + len);
    if (v6) {
        f[14 + 7] = hops;  // outside every checksum
    } else {
        f[14 + 8] = hops;
        csum_fill_ipv4(f.data() + 14);
    }
    return f;
}

ssize_t ignore_to_guest(uint8_t *, size_t len, void *) { return static_cast<ssize_t>(len); }

struct Path {
    network_config net = plan_test::default_network_config();
    std::unique_ptr<udp_flows> flows;
    explicit Path(bool v6)
    {
        net.enable_ipv6 = v6;
        udp_flows_config c;
        c.net = &net;
        c.to_guest = ignore_to_guest;
        flows = udp_flows::create(c);
    }
};

// One datagram the guest sends in a batch: its size, and its hop limit
// (the host sees one less).
struct Sent {
    size_t size;
    uint8_t hops = 64;
};

std::vector<Sent> sizes(std::initializer_list<size_t> list)
{
    std::vector<Sent> s;
    for (size_t n : list)
        s.push_back({n});
    return s;
}

std::vector<Sent> repeat(size_t n, size_t count, size_t last = 0)
{
    std::vector<Sent> s(count, Sent{n});
    if (last != 0)
        s.push_back({last});
    return s;
}

struct BatchCase {
    const char *name;
    std::vector<Sent> sent;
};

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

std::vector<BatchCase> batch_cases()
{
    std::vector<Sent> hops = repeat(1000, 4);
    for (size_t i = 0; i < 4; i++)
        hops.push_back({1000, 9});
    hops.push_back({1000, 64});
    return {
        {"one", sizes({1400})},
        {"one_size", repeat(1400, 40)},
        {"one_size_shorter_last", repeat(1400, 30, 17)},
        {"longer_last", repeat(600, 5, 601)},
        {"mixed", sizes({100, 1400, 1, 8000, 1400, 1400, 0, 512})},
        {"empty_ones", sizes({0, 0, 0})},
        {"more_than_an_outbox", repeat(100, 150)},
        {"more_bytes_than_an_outbox", repeat(8000, 20)},
        {"largest", sizes({65507, 65507, 3})},
        {"hop_limits_change", hops},
    };
}

class UdpBatchTest : public testing::TestWithParam<std::tuple<BatchCase, bool>> {};

// Every datagram of the batch arrives once, in order, with its size, its
// bytes and one less than its hop limit.
TEST_P(UdpBatchTest, ArrivesWholeInOrder)
{
    const auto &[c, v6] = GetParam();
    Path p(v6);
    ASSERT_TRUE(p.flows);
    HostPeer peer(v6, 47011);
    ASSERT_TRUE(peer.bound());
    uint32_t seq = 0;
    for (const Sent &s : c.sent) {
        if (v6 && s.size > 65507)
            continue;
        Bytes f = guest_frame(v6, 40000, 47011, payload(seq++, s.size), s.hops);
        ASSERT_TRUE(p.flows->from_guest(f.data(), f.size(), 1000));
    }
    p.flows->flush();
    std::vector<Got> got = peer.drain();
    ASSERT_EQ(got.size(), c.sent.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        EXPECT_EQ(got[i].data, payload(static_cast<uint32_t>(i), c.sent[i].size));
        EXPECT_EQ(got[i].hops, c.sent[i].hops - 1);
    }
    EXPECT_EQ(p.flows->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Batches, UdpBatchTest, testing::Combine(testing::ValuesIn(batch_cases()), testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ipv6" : "_ipv4");
                         });

// Two flows taking turns in one batch: each host socket gets its own
// datagrams, in order.
TEST(UdpBatch, FlowsTakingTurnsEachArriveInOrder)
{
    Path p(false);
    ASSERT_TRUE(p.flows);
    HostPeer a(false, 47021), b(false, 47022);
    ASSERT_TRUE(a.bound() && b.bound());
    for (uint32_t i = 0; i < 30; i++) {
        // a gets runs of three, b one at a time.
        HostPeer &to = i % 4 == 3 ? b : a;
        uint16_t port = &to == &a ? 47021 : 47022;
        Bytes f = guest_frame(false, 40001, port, payload(i, 700), 64);
        ASSERT_TRUE(p.flows->from_guest(f.data(), f.size(), 1000));
    }
    p.flows->flush();
    std::vector<Got> ga = a.drain(), gb = b.drain();
    ASSERT_EQ(ga.size() + gb.size(), 30u);
    size_t ia = 0, ib = 0;
    for (uint32_t i = 0; i < 30; i++) {
        std::vector<Got> &g = i % 4 == 3 ? gb : ga;
        size_t &k = i % 4 == 3 ? ib : ia;
        ASSERT_LT(k, g.size());
        EXPECT_EQ(g[k++].data, payload(i, 700)) << i;
    }
}

// Datagrams waiting for the end of the batch are sent, not lost, when
// their flow goes first: by its expiry, or by its forward being closed.
TEST(UdpBatch, HeldDatagramsLeaveBeforeTheirFlowGoes)
{
    {
        Path p(false);
        ASSERT_TRUE(p.flows);
        HostPeer peer(false, 47031);
        ASSERT_TRUE(peer.bound());
        for (uint32_t i = 0; i < 3; i++) {
            Bytes f = guest_frame(false, 40002, 47031, payload(i, 300), 64);
            ASSERT_TRUE(p.flows->from_guest(f.data(), f.size(), 1000));
        }
        p.flows->fire(1000 + UDP_FRESH_TIMEOUT_MS);
        EXPECT_EQ(p.flows->size(), 0u);
        p.flows->flush();
        EXPECT_EQ(peer.drain().size(), 3u);
    }
    {
        // A forward: a host peer sends to it, the guest answers three times.
        Path p(false);
        ASSERT_TRUE(p.flows);
        sockaddr_in host = {}, guest = {};
        host.sin_family = guest.sin_family = AF_INET;
        host.sin_port = htons(47032);
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        guest.sin_port = htons(9000);
        inet_pton(AF_INET, "10.0.2.100", &guest.sin_addr);
        int h = p.flows->listen(reinterpret_cast<sockaddr *>(&host), sizeof host, reinterpret_cast<sockaddr *>(&guest),
                                sizeof guest);
        ASSERT_GE(h, 1);
        HostPeer peer(false, 47033);
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(sendto(peer.fd(), "q", 1, 0, reinterpret_cast<sockaddr *>(&host), sizeof host), 1);
        pollfd pf{p.flows->epoll_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, WAIT_MS), 1);
        p.flows->serve(1000);
        ASSERT_EQ(p.flows->size(), 1u);
        // The answers come from the guest's port toward the peer as the
        // guest sees it: the gateway, at the peer's port.
        for (uint32_t i = 0; i < 3; i++) {
            Bytes f = guest_frame(false, 9000, 47033, payload(i, 200), 64);
            ASSERT_TRUE(p.flows->from_guest(f.data(), f.size(), 1000));
        }
        p.flows->unlisten(h);
        EXPECT_EQ(p.flows->size(), 0u);
        std::vector<Got> got = peer.drain();
        ASSERT_EQ(got.size(), 3u);
        for (uint32_t i = 0; i < 3; i++)
            EXPECT_EQ(got[i].data, payload(i, 200));
    }
}

// --- Lifetimes and the budget ------------------------------------------

// A flow path whose frames to the guest are counted, with a budget shared
// with TCP connections the test holds (tcp_held of them).
struct CountingPath {
    network_config net = plan_test::default_network_config();
    std::unique_ptr<udp_flows> flows;
    int to_guest = 0;
    size_t tcp_held = 0;
    explicit CountingPath(size_t budget = 0, size_t parts = 1, flow_registry *forwards = nullptr,
                          bool forwards_here = false)
    {
        udp_flows_config c;
        c.forwards = forwards;
        c.forwards_here = forwards_here;
        c.net = &net;
        c.to_guest = [](uint8_t *, size_t len, void *o) {
            static_cast<CountingPath *>(o)->to_guest++;
            return static_cast<ssize_t>(len);
        };
        c.opaque = this;
        c.budget = budget;
        c.budget_parts = parts;
        c.tcp.held = [](void *o) { return static_cast<CountingPath *>(o)->tcp_held; };
        c.tcp.opaque = this;
        flows = udp_flows::create(c);
    }
    // Serves the host sockets at now until a frame went to the guest;
    // false when none did within WAIT_MS.
    bool serve_one(int64_t now)
    {
        int before = to_guest;
        for (int i = 0; i < WAIT_MS / 10 && to_guest == before; i++) {
            pollfd p{flows->epoll_fd(), POLLIN, 0};
            poll(&p, 1, 10);
            flows->serve(now);
        }
        return to_guest > before;
    }
};

uint16_t port_of(const sockaddr_storage &ss)
{
    return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
}

// One datagram of a flow's life: who sends it, and when (the path's
// clock, in milliseconds from the first).
struct LifeStep {
    bool guest;
    int64_t at;
};

struct LifeCase {
    const char *name;
    bool forward;     // a forward's peer opens it (else the guest)
    bool dns;         // to port 53
    std::vector<LifeStep> steps;
    int64_t lifetime; // after the last datagram
};

void PrintTo(const LifeCase &c, std::ostream *os) { *os << c.name; }

constexpr bool G = true, H = false;  // the guest, the host side

const LifeCase LIFE_CASES[] = {
    {"never_answered", false, false, {{G, 0}, {G, 1000}, {G, 9000}}, UDP_FRESH_TIMEOUT_MS},
    {"one_shot", false, false, {{G, 0}, {H, 100}}, UDP_FRESH_TIMEOUT_MS},
    {"one_shot_answered_late", false, false, {{G, 0}, {H, 9000}}, UDP_FRESH_TIMEOUT_MS},
    {"over_within_its_first_seconds", false, false, {{G, 0}, {H, 100}, {G, 1000}, {H, 1100}, {G, 2000}},
     UDP_FRESH_TIMEOUT_MS},
    {"the_guest_goes_on", false, false, {{G, 0}, {H, 100}, {G, 2100}}, UDP_ANSWERED_TIMEOUT_MS},
    {"the_answers_go_on", false, false, {{G, 0}, {H, 100}, {H, 5000}}, UDP_ANSWERED_TIMEOUT_MS},
    {"goes_on_then_pauses", false, false, {{G, 0}, {H, 100}, {G, 2100}, {H, 2200}, {G, 60000}},
     UDP_ANSWERED_TIMEOUT_MS},
    {"dns_goes_on", false, true, {{G, 0}, {H, 100}, {G, 5000}, {H, 5100}}, UDP_FRESH_TIMEOUT_MS},
    {"forward_one_shot", true, false, {{H, 0}, {G, 100}}, UDP_FRESH_TIMEOUT_MS},
    {"forward_goes_on", true, false, {{H, 0}, {G, 100}, {H, 2500}}, UDP_ANSWERED_TIMEOUT_MS},
};

class UdpLifetimeTest : public testing::TestWithParam<LifeCase> {};

// A flow lives as a kernel's NAT keeps it: a one-shot exchange, or one
// that is over within its first seconds, UDP_FRESH_TIMEOUT_MS after its
// last datagram; one that goes on after its first answer
// UDP_ANSWERED_TIMEOUT_MS; DNS queries the short time whatever they do.
TEST_P(UdpLifetimeTest, ForgottenAfterItsIdleTime)
{
    const LifeCase &c = GetParam();
    const uint16_t port = c.dns ? 53 : static_cast<uint16_t>(47100 + (&c - LIFE_CASES));
    HostPeer peer(false, port);
    if (!peer.bound())
        GTEST_SKIP() << "port " << port << " of the loopback is taken";
    CountingPath p;
    ASSERT_TRUE(p.flows);
    const int64_t t0 = 1'000'000;
    // A forward's flow: from the peer at port to the forward, into the
    // guest's port 9000; the guest answers it from there.
    sockaddr_in fwd = {}, guest = {};
    const uint16_t guest_port = c.forward ? 9000 : 40100;
    if (c.forward) {
        fwd.sin_family = guest.sin_family = AF_INET;
        fwd.sin_port = htons(static_cast<uint16_t>(port + 100));
        fwd.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        guest.sin_port = htons(guest_port);
        inet_pton(AF_INET, "10.0.2.100", &guest.sin_addr);
        ASSERT_GE(p.flows->listen(reinterpret_cast<sockaddr *>(&fwd), sizeof fwd,
                                  reinterpret_cast<sockaddr *>(&guest), sizeof guest),
                  1);
    }
    Got last_seen;  // the flow's host socket, as the peer saw it
    for (const LifeStep &st : c.steps) {
        SCOPED_TRACE("datagram at " + std::to_string(st.at));
        const int64_t now = t0 + st.at;
        p.flows->fire(now);
        ASSERT_EQ(p.flows->size(), st.at == 0 ? 0u : 1u) << "the flow went too early";
        if (st.guest) {
            Bytes f = guest_frame(false, guest_port, port, payload(0, 20), 64);
            ASSERT_TRUE(p.flows->from_guest(f.data(), f.size(), now));
            p.flows->flush();
            std::vector<Got> got = peer.drain(50);
            ASSERT_EQ(got.size(), 1u);
            last_seen = got[0];
        } else {
            const sockaddr *to = c.forward ? reinterpret_cast<const sockaddr *>(&fwd)
                                           : reinterpret_cast<const sockaddr *>(&last_seen.from);
            socklen_t to_len = c.forward ? sizeof fwd : last_seen.from_len;
            ASSERT_EQ(sendto(peer.fd(), "answer", 6, 0, to, to_len), 6);
            ASSERT_TRUE(p.serve_one(now)) << "the datagram did not reach the guest";
        }
    }
    const int64_t last = t0 + c.steps.back().at;
    p.flows->fire(last + c.lifetime - 1);
    EXPECT_EQ(p.flows->size(), 1u) << "gone before its time";
    p.flows->fire(last + c.lifetime);
    EXPECT_EQ(p.flows->size(), 0u) << "kept beyond its time";
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, UdpLifetimeTest, testing::ValuesIn(LIFE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// Several queues: the table that holds the forwards records their flows,
// and the table of another queue declines the guest's datagrams of them
// (they are handed on to the first) instead of opening a flow of its own
// that would answer the forward's peer from another port; once the flow is
// forgotten, it is the other table's to open again.
TEST(UdpForwards, AnotherQueuesTableDeclinesTheForwardsFlows)
{
    const uint16_t port = 47300;
    HostPeer peer(false, port);
    if (!peer.bound())
        GTEST_SKIP() << "port " << port << " of the loopback is taken";
    flow_registry forwards;
    CountingPath holder(0, 2, &forwards, true), other(0, 2, &forwards, false);
    ASSERT_TRUE(holder.flows && other.flows);
    sockaddr_in fwd = {}, guest = {};
    fwd.sin_family = guest.sin_family = AF_INET;
    fwd.sin_port = htons(port + 100);
    fwd.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    guest.sin_port = htons(9000);
    inet_pton(AF_INET, "10.0.2.100", &guest.sin_addr);
    ASSERT_GE(holder.flows->listen(reinterpret_cast<sockaddr *>(&fwd), sizeof fwd, reinterpret_cast<sockaddr *>(&guest),
                                   sizeof guest),
              1);
    const int64_t t0 = 1'000'000;
    // The guest's answer from port 9000 to the peer (as the guest sees it,
    // at the gateway) before any datagram of the peer's: a flow of the
    // other table's own, as ever.
    Bytes answer = guest_frame(false, 9000, port, payload(0, 20), 64);
    EXPECT_TRUE(other.flows->from_guest(answer.data(), answer.size(), t0));
    EXPECT_EQ(other.flows->size(), 1u);
    other.flows->fire(t0 + UDP_ANSWERED_TIMEOUT_MS + 1);
    ASSERT_EQ(other.flows->size(), 0u);
    peer.drain(50);
    // The peer sends to the forward: the holder's flow, recorded.
    ASSERT_EQ(sendto(peer.fd(), "hello", 5, 0, reinterpret_cast<sockaddr *>(&fwd), sizeof fwd), 5);
    ASSERT_TRUE(holder.serve_one(t0));
    ASSERT_EQ(holder.flows->size(), 1u);
    // The guest's answer reaches the other queue: declined, no flow opened.
    EXPECT_FALSE(other.flows->from_guest(answer.data(), answer.size(), t0 + 10));
    EXPECT_EQ(other.flows->size(), 0u);
    // Handed to the holder, it reaches the peer from the forward's port.
    ASSERT_TRUE(holder.flows->from_guest(answer.data(), answer.size(), t0 + 10));
    holder.flows->flush();
    std::vector<Got> got = peer.drain(50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(port_of(got[0].from), port + 100) << "the answer came from another port than the forward's";
    // The flow forgotten: no longer declined.
    holder.flows->fire(t0 + 10 + UDP_ANSWERED_TIMEOUT_MS);
    ASSERT_EQ(holder.flows->size(), 0u);
    EXPECT_TRUE(other.flows->from_guest(answer.data(), answer.size(), t0 + 20));
    EXPECT_EQ(other.flows->size(), 1u);
}

// The flows' part of the budget: what the TCP connections leave, and at
// least one part in FLOW_UDP_SHARE; a new flow beyond it takes the place
// of the one idle the longest.
TEST(UdpBudget, TheTableHoldsWhatTheConnectionsLeave)
{
    CountingPath p(16);
    ASSERT_TRUE(p.flows);
    HostPeer peer(false, 47121);
    ASSERT_TRUE(peer.bound());
    uint16_t next = 40200;
    auto open = [&](int n, int64_t now) {
        for (int i = 0; i < n; i++) {
            Bytes f = guest_frame(false, next++, 47121, payload(0, 10), 64);
            ASSERT_TRUE(p.flows->from_guest(f.data(), f.size(), now));
        }
        p.flows->flush();
    };
    const struct {
        size_t tcp_held;
        size_t limit;
    } steps[] = {{12, 4}, {15, 2}, {20, 2}, {0, 16}};
    for (const auto &st : steps) {
        SCOPED_TRACE("TCP connections " + std::to_string(st.tcp_held));
        p.tcp_held = st.tcp_held;
        EXPECT_EQ(p.flows->limit(), st.limit);
        ASSERT_NO_FATAL_FAILURE(open(20, 1000));
        EXPECT_EQ(p.flows->size(), st.limit);
    }
}

// A table that shares the budget with the tables of other queues holds its
// equal part of it, less what its own connections hold; the tables of all
// queues together stay within the budget.
TEST(UdpBudget, ATableOfOneQueueInManyHoldsItsPart)
{
    const struct {
        size_t budget, parts, tcp_held, limit;
    } cases[] = {
        {64, 1, 12, 52}, {64, 4, 0, 16}, {64, 4, 12, 4}, {64, 4, 15, 2}, {65, 4, 0, 16}, {8, 8, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.budget) + " in " + std::to_string(c.parts) + ", TCP " +
                     std::to_string(c.tcp_held));
        CountingPath p(c.budget, c.parts);
        ASSERT_TRUE(p.flows);
        p.tcp_held = c.tcp_held;
        EXPECT_EQ(p.flows->limit(), c.limit);
    }
}

// give_way forgets the flow idle the longest, for a TCP connection.
TEST(UdpBudget, GiveWayForgetsTheFlowIdleTheLongest)
{
    CountingPath p;
    ASSERT_TRUE(p.flows);
    HostPeer peer(false, 47122);
    ASSERT_TRUE(peer.bound());
    EXPECT_FALSE(p.flows->give_way()) << "no flow to give";
    // The host port of the flow from guest_port, sending at now.
    auto host_port = [&](uint16_t guest_port, int64_t now) -> uint16_t {
        Bytes f = guest_frame(false, guest_port, 47122, payload(0, 10), 64);
        if (!p.flows->from_guest(f.data(), f.size(), now))
            return 0;
        p.flows->flush();
        std::vector<Got> got = peer.drain(50);
        return got.size() == 1 ? port_of(got[0].from) : 0;
    };
    const uint16_t a = host_port(40301, 1000), b = host_port(40302, 2000), c = host_port(40303, 3000);
    ASSERT_TRUE(a != 0 && b != 0 && c != 0);
    EXPECT_EQ(host_port(40301, 4000), a);
    ASSERT_TRUE(p.flows->give_way());
    EXPECT_EQ(p.flows->size(), 2u);
    // b went: it comes back on a socket of its own; a and c stayed.
    EXPECT_EQ(host_port(40301, 5000), a);
    EXPECT_EQ(host_port(40303, 5000), c);
    EXPECT_NE(host_port(40302, 5000), b);
    EXPECT_EQ(p.flows->size(), 3u);
}

}  // namespace

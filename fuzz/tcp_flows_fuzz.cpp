// Fuzz target for the TCP flow path: a run of guest frames (random, or
// segments the target writes from a few fields so that they hit the
// connections' sequence numbers), with flushes, serves, deadlines, and
// actions of the host peers (writes, reads, FINs, closes, resets,
// connections to a port forward) between them, against real sockets.
//
// Safety: the target first moves itself into a private network namespace
// with only lo (in a new user namespace when it is not root), and every
// connect the path makes goes to the loopback, to a port of the target's
// own: a guest segment it writes names a port of its own at the gateway,
// and a random frame that reads as TCP gets its destination rewritten to
// the gateway (mapped to the loopback), the DNS address, a broadcast or a
// multicast one (all declined), and its port to one of the target's. Each
// input runs on a path of its own, torn down at its end (host sockets
// reset, so nothing lingers), with at most MAX_FLOWS connections opened.
//
// Input: one byte of settings (bit 0: the guest takes large segments;
//   bits 1-2: the guest's MTU, 1500, 9000, 65520 or 576), then operations,
//   each a byte whose low 3 bits say which:
//   0 frame: flags (bit 0: make it IPv4 TCP of its length; bit 1: IPv6 TCP;
//     bits 2-3: which safe destination), length (2 bytes), the bytes;
//   1 segment: flags (the TCP flags), select (bit 0: IPv6; bits 1-2: the
//     guest's port; bits 3-5: the remote end: the checked listener, the
//     other one, two refused ports, the DNS address, a forward's client;
//     bit 6: MSS option; bit 7: window-scale option), sequence offset
//     (2 bytes, signed, from where the guest stands; a SYN's MSS), ack
//     offset (2 bytes, signed, from what the guest was sent), window
//     (2 bytes), payload length (2 bytes: 11 bits; a SYN's window scale
//     above them);
//   2 flush; 3 serve (accepting the host side's connections first);
//   4 deadline: clock step (1 byte, from 1 ms to 2 min), fire;
//   5 host peer: which (1 byte), action (1 byte: write, shut for writing,
//     close, reset, read), length (2 bytes);
//   6 a client connects to the forward (1 byte: bit 0, IPv6);
//   7 serve until quiet.
// Checks: every segment to the guest is a whole TCP segment (IP lengths
// that cover the frame, a right IPv4 header checksum, the TCP checksum
// left 0, within the guest's MTU and segment size unless large); the
// bytes the guest gets on a checked connection are the host peer's stream
// at their sequence numbers, and the bytes a checked host peer reads are
// the guest's stream. The sanitizers catch the rest.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_netns.hpp"
#include "flow/tcp_flows.hpp"
#include "flow/tcp_segment.hpp"
#include "flow/test_loopback.hpp"
#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"
#include "plan/network_plan.hpp"
#include "plan/test_network.hpp"

namespace {

constexpr size_t MAX_FLOWS = 48;
constexpr size_t MAX_HOSTS = 96;
constexpr size_t BUFFER = 65536 + 64;  // a frame, at the end of it
constexpr uint16_t FORWARD_GUEST_PORT = 8080;
const uint16_t GUEST_PORTS[4] = {1000, 1001, 1002, 1003};
const uint8_t GUEST_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t GATEWAY_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const uint32_t MTUS[4] = {1500, 9000, 65520, 576};

// The streams both ways: the byte at each offset.
uint8_t pattern(uint32_t off)
{
    return static_cast<uint8_t>(off * 7 + 3 + off / 251);
}


uint16_t local_port(int fd)
{
    sockaddr_storage ss;
    socklen_t l = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l) < 0)
        return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// The target's ports on the loopback, per family: [0] a listener whose
// connections are checked, [1] one whose are not, [2] and [3] bound
// without listening (a connect is refused). forward: where the path's
// forward listens.
struct family_ports {
    int fd[4];
    uint16_t port[4];
    uint16_t forward;
};
family_ports fam[2];

// A socket of the host side: accepted from a listener, or a forward's client.
struct host_sock {
    int fd;
    bool checked;
    bool client;  // a forward's
    bool v6;
    uint16_t port;  // a client's own
    uint32_t wr;  // stream offsets
    uint32_t rd;
};

// Where one connection stands, as the guest sees it.
struct tuple_state {
    bool iss_known = false;
    uint32_t iss = 0;
    uint32_t got = 0;   // offset behind the last data the guest was sent
    bool fin = false;   // the path's FIN came
    uint32_t sent = 0;  // offset behind the guest's last in-order data
};

struct run_state {
    std::unique_ptr<tcp_flows> flows;
    std::vector<host_sock> hosts;
    std::unordered_map<uint64_t, tuple_state> tuples;
    bool large = false;
    uint32_t mtu = 1500;
    int64_t now = 1000000;
};
run_state *run;
network_config net;
uint8_t *frame_buffer;

uint64_t key(bool v6, uint16_t guest_port, uint16_t remote_port)
{
    return static_cast<uint64_t>(v6) << 32 | static_cast<uint64_t>(guest_port) << 16 | remote_port;
}

// The guest's initial sequence number on a connection: always the same,
// so a segment the target writes knows it whatever came before.
uint32_t irs(uint64_t k)
{
    return static_cast<uint32_t>((k * 0x9e3779b97f4a7c15ULL) >> 32);
}

bool is_guest_port(uint16_t p)
{
    return p == FORWARD_GUEST_PORT || (p >= GUEST_PORTS[0] && p <= GUEST_PORTS[3]);
}

bool checked_tuple(bool v6, uint16_t guest_port, uint16_t remote_port)
{
    return remote_port == fam[v6].port[0] || guest_port == FORWARD_GUEST_PORT;
}

ssize_t to_guest(uint8_t *frame, size_t len, uint32_t mss, void *)
{
    ip_packet p;
    if (!parse_ip_packet(frame, len, &p) || p.end != len || len > ETH_HEADER + 65535)
        abort();
    if (!p.v6 && csum_fold(csum_add(0, frame + ETH_HEADER, 20)) != 0xffff)
        abort();
    tcp_seg s;
    if (!tcp_seg_parse(frame, len, &s) || load16(frame + p.l4 + 16) != 0)
        abort();
    if (mss < 64 || (!run->large && (len > ETH_HEADER + run->mtu || s.payload_len > mss)))
        abort();
    // Read as a guest segment: its "guest" end is the remote one.
    bool v6 = s.ends.v6;
    uint16_t guest_port = s.ends.remote_port;
    uint16_t remote_port = s.ends.guest_port;
    tuple_state &t = run->tuples[key(v6, guest_port, remote_port)];
    if (s.flags & TCPF_SYN) {
        if (s.payload_len != 0)
            abort();
        t = tuple_state();
        t.iss_known = true;
        t.iss = s.seq;
        return static_cast<ssize_t>(len);
    }
    if (!t.iss_known || (s.flags & TCPF_RST))
        return static_cast<ssize_t>(len);
    uint32_t off = s.seq - (t.iss + 1);
    if (checked_tuple(v6, guest_port, remote_port)) {
        for (size_t i = 0; i < s.payload_len; i++)
            if (s.payload[i] != pattern(off + static_cast<uint32_t>(i)))
                abort();  // not the host peer's bytes at this sequence number
    }
    uint32_t end = off + static_cast<uint32_t>(s.payload_len);
    if (seq_lt(t.got, end))
        t.got = end;
    if (s.flags & TCPF_FIN)
        t.fin = true;
    return static_cast<ssize_t>(len);
}

// Feeds a frame from the end of the frame buffer, unless it would open a
// connection beyond the cap.
void feed(const uint8_t *bytes, size_t len)
{
    uint8_t *f = frame_buffer + BUFFER - len;
    memmove(f, bytes, len);
    tcp_seg s;
    if (tcp_seg_parse(f, len, &s) && (s.flags & (TCPF_SYN | TCPF_ACK | TCPF_RST | TCPF_FIN)) == TCPF_SYN &&
        run->flows->size() >= MAX_FLOWS)
        return;
    run->flows->from_guest(f, len, run->now);
}

const char *const SAFE4[4] = {"10.0.2.2", "10.0.2.3", "10.0.2.255", "224.0.0.1"};
const char *const SAFE6[4] = {"fd00::2", "fd00::3", "ff02::1", "fe80::1"};

// A random frame that reads as TCP goes to a safe address and to one of
// the target's unchecked ports, from a port none of the target's
// segments use.
void make_safe(uint8_t *f, size_t len, uint8_t which)
{
    tcp_seg s;
    if (!tcp_seg_parse(f, len, &s))
        return;
    uint8_t *ip = f + ETH_HEADER;
    uint8_t *tcp;
    if (s.ends.v6) {
        inet_pton(AF_INET6, SAFE6[which & 3], ip + 24);
        tcp = ip + 40;
    } else {
        inet_pton(AF_INET, SAFE4[which & 3], ip + 16);
        tcp = ip + static_cast<size_t>(ip[0] & 0x0f) * 4;
    }
    store16(tcp + 2, fam[s.ends.v6].port[1 + load16(tcp + 2) % 3]);
    if (is_guest_port(load16(tcp)))
        store16(tcp, load16(tcp) ^ 0x8000);
}

void make_ipv4(uint8_t *f, size_t len)
{
    if (len < ETH_HEADER + 40)
        return;
    store16(f + 12, ETHERTYPE_IPV4);
    uint8_t *ip = f + ETH_HEADER;
    size_t hl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (hl < 20 || hl + 20 > len - ETH_HEADER)
        hl = 20;
    ip[0] = static_cast<uint8_t>(0x40 | hl / 4);
    size_t total = len - ETH_HEADER > 65535 ? 65535 : len - ETH_HEADER;
    store16(ip + 2, static_cast<uint16_t>(total));
    store16(ip + 6, 0);
    ip[9] = IPPROTO_TCP;
    uint8_t *tcp = ip + hl;
    size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (thl < 20 || thl > total - hl)
        tcp[12] = 5 << 4;
}

void make_ipv6(uint8_t *f, size_t len)
{
    if (len < ETH_HEADER + 60)
        return;
    store16(f + 12, ETHERTYPE_IPV6);
    uint8_t *ip = f + ETH_HEADER;
    ip[0] = static_cast<uint8_t>(0x60 | (ip[0] & 0x0f));
    size_t plen = len - ETH_HEADER - 40 > 65535 ? 65535 : len - ETH_HEADER - 40;
    store16(ip + 4, static_cast<uint16_t>(plen));
    ip[6] = IPPROTO_TCP;
    uint8_t *tcp = ip + 40;
    size_t thl = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (thl < 20 || thl > plen)
        tcp[12] = 5 << 4;
}

void address(bool v6, const char *text, uint8_t out[16])
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (v6) {
        inet_pton(AF_INET6, text, out);
    } else {
        memcpy(out, mapped, 12);
        inet_pton(AF_INET, text, out + 12);
    }
}

int16_t get_s16(const uint8_t *p)
{
    return static_cast<int16_t>(load16(p));
}

// A segment of the guest's, written from the fields of operation 1.
void segment(const uint8_t *op)
{
    uint8_t flags = op[0];
    uint8_t sel = op[1];
    int16_t seq_off = get_s16(op + 2);
    int16_t ack_off = get_s16(op + 4);
    uint16_t window = load16(op + 6);
    uint16_t plen_field = load16(op + 8);
    size_t plen = plen_field & 0x7ff;

    bool v6 = sel & 1;
    uint16_t guest_port = GUEST_PORTS[(sel >> 1) & 3];
    unsigned remote = (sel >> 3) & 7;
    tcp_endpoints e = {};
    e.v6 = v6;
    uint16_t remote_port = fam[v6].port[0];
    const char *remote_addr = v6 ? "fd00::2" : "10.0.2.2";
    if (remote < 4) {
        remote_port = fam[v6].port[remote];
    } else if (remote == 4) {
        remote_addr = v6 ? "fd00::3" : "10.0.2.3";
    } else {
        // A forward's client: the connection the path opened into the guest.
        size_t want = remote - 5, seen = 0;
        for (const host_sock &h : run->hosts) {
            if (h.client && h.v6 == v6 && seen++ == want % 3) {
                remote_port = h.port;
                guest_port = FORWARD_GUEST_PORT;
                break;
            }
        }
    }
    // Written with tcp_seg_write with the roles swapped: its "remote" end
    // is the guest.
    address(v6, remote_addr, e.guest_addr);
    address(v6, v6 ? "fd00::100" : "10.0.2.100", e.remote_addr);
    e.guest_port = remote_port;
    e.remote_port = guest_port;

    uint64_t k = key(v6, guest_port, remote_port);
    tuple_state &t = run->tuples[k];
    uint32_t start = irs(k);
    tcp_seg_out o = {};
    o.flags = flags;
    o.window = window;
    o.wscale = -1;
    uint32_t off = t.sent + static_cast<uint32_t>(static_cast<int32_t>(seq_off));
    if (flags & TCPF_SYN) {
        o.seq = start;
        o.mss = (sel & 0x40) ? static_cast<uint16_t>(seq_off) : 0;
        if (sel & 0x80)
            o.wscale = static_cast<int8_t>(plen_field >> 11);
        off = static_cast<uint32_t>(-1);
    } else {
        o.seq = start + 1 + off;
    }
    uint32_t acked = t.got + (t.fin ? 1 : 0) + static_cast<uint32_t>(static_cast<int32_t>(ack_off));
    o.ack = t.iss_known ? t.iss + 1 + acked : static_cast<uint32_t>(ack_off);
    o.ip_id = static_cast<uint16_t>(o.seq);

    static uint8_t buf[TCP_SEG_HEADROOM + 2048];
    uint8_t *payload = buf + TCP_SEG_HEADROOM;
    for (size_t i = 0; i < plen; i++)
        payload[i] = pattern(off + static_cast<uint32_t>(i));
    size_t len = 0;
    uint8_t *f = tcp_seg_write(e, GATEWAY_MAC, GUEST_MAC, o, payload, plen, &len);
    size_t l4 = ETH_HEADER + (v6 ? 40 : 20);
    csum_fill_l4(f + ETH_HEADER, v6, f + l4, static_cast<uint32_t>(len - l4), IPPROTO_TCP);
    feed(f, len);
    // In order (or overlapping): the guest stands behind it now.
    if (!(flags & TCPF_SYN) && !(flags & TCPF_RST) && seq_off <= 0) {
        uint32_t end = off + static_cast<uint32_t>(plen) + ((flags & TCPF_FIN) ? 1 : 0);
        if (seq_lt(t.sent, end))
            t.sent = end;
    }
}

void accept_all(size_t cap)
{
    for (int v6 = 0; v6 < 2; v6++) {
        for (int i = 0; i < 2; i++) {
            while (run->hosts.size() < cap) {
                int fd = accept4(fam[v6].fd[i], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                run->hosts.push_back({fd, i == 0, false, v6 != 0, 0, 0, 0});
            }
        }
    }
}

void reset_close(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

void host_action(const uint8_t *op)
{
    if (run->hosts.empty())
        return;
    size_t i = op[0] % run->hosts.size();
    host_sock &h = run->hosts[i];
    size_t n = load16(op + 2);
    switch (op[1] % 5) {
    case 0: {
        static uint8_t b[65536];
        for (size_t j = 0; j < n; j++)
            b[j] = pattern(h.wr + static_cast<uint32_t>(j));
        ssize_t r = send(h.fd, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0)
            h.wr += static_cast<uint32_t>(r);
        break;
    }
    case 1:
        shutdown(h.fd, SHUT_WR);
        break;
    case 2:
    case 3:
        if (op[1] % 5 == 2)
            close(h.fd);
        else
            reset_close(h.fd);
        run->hosts[i] = run->hosts.back();
        run->hosts.pop_back();
        break;
    case 4: {
        static uint8_t b[65536];
        ssize_t r = recv(h.fd, b, n == 0 ? sizeof b : n, MSG_DONTWAIT);
        if (r > 0 && h.checked) {
            for (ssize_t j = 0; j < r; j++)
                if (b[j] != pattern(h.rd + static_cast<uint32_t>(j)))
                    abort();  // not the guest's bytes at this offset
        }
        if (r > 0)
            h.rd += static_cast<uint32_t>(r);
        break;
    }
    }
}

void forward_client(bool v6)
{
    if (run->hosts.size() >= MAX_HOSTS)
        return;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    socklen_t len = 0;
    sockaddr_storage ss = loopback(v6, fam[v6].forward, &len);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    run->hosts.push_back({fd, true, true, v6, local_port(fd), 0, 0});
}

void serve()
{
    accept_all(MAX_HOSTS);
    run->flows->serve(run->now);
}

void setup_ports()
{
    for (int v6 = 0; v6 < 2; v6++) {
        for (int i = 0; i < 4; i++) {
            int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            socklen_t len = 0;
            sockaddr_storage ss = loopback(v6, 0, &len);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0)
                fuzz_die("tcp_flows_fuzz: bind");
            if (i < 2 && listen(fd, SOMAXCONN) < 0)
                fuzz_die("tcp_flows_fuzz: listen");
            fam[v6].fd[i] = fd;
            fam[v6].port[i] = local_port(fd);
        }
        // A free port for the forwards (nothing else runs in this
        // namespace to take it).
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = 0;
        sockaddr_storage ss = loopback(v6, 0, &len);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0)
            fuzz_die("tcp_flows_fuzz: bind");
        fam[v6].forward = local_port(fd);
        close(fd);
    }
}

void start_run(uint8_t settings)
{
    run = new run_state();
    run->large = settings & 1;
    run->mtu = MTUS[(settings >> 1) & 3];
    net.mtu = run->mtu;
    tcp_flows_config c;
    c.net = &net;
    c.large_segments = run->large;
    c.guest_mtu = run->mtu;
    c.to_guest = to_guest;
    run->flows = tcp_flows::create(c);
    if (!run->flows)
        fuzz_die("tcp_flows_fuzz: create");
    for (int v6 = 0; v6 < 2; v6++) {
        socklen_t hl = 0;
        sockaddr_storage host = loopback(v6, fam[v6].forward, &hl);
        sockaddr_storage guest = {};
        socklen_t gl;
        if (v6) {
            auto *g = reinterpret_cast<sockaddr_in6 *>(&guest);
            g->sin6_family = AF_INET6;
            inet_pton(AF_INET6, "fd00::100", &g->sin6_addr);
            g->sin6_port = htons(FORWARD_GUEST_PORT);
            gl = sizeof *g;
        } else {
            auto *g = reinterpret_cast<sockaddr_in *>(&guest);
            g->sin_family = AF_INET;
            inet_pton(AF_INET, "10.0.2.100", &g->sin_addr);
            g->sin_port = htons(FORWARD_GUEST_PORT);
            gl = sizeof *g;
        }
        if (run->flows->listen(reinterpret_cast<sockaddr *>(&host), hl, reinterpret_cast<sockaddr *>(&guest), gl) < 1)
            fuzz_die("tcp_flows_fuzz: forward");
    }
}

// Resets every host socket first, so the path's own close leaves nothing
// waiting in the namespace.
void end_run()
{
    for (int round = 0; round < 2; round++) {
        accept_all(SIZE_MAX);
        for (const host_sock &h : run->hosts)
            reset_close(h.fd);
        run->hosts.clear();
        run->flows->serve(run->now);
    }
    delete run;
    run = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    fuzz_private_netns("tcp_flows_fuzz");
    setup_ports();
    net = plan_test::default_network_config();
    net.enable_ipv6 = true;
    frame_buffer = static_cast<uint8_t *>(malloc(BUFFER));
    if (!frame_buffer)
        fuzz_die("tcp_flows_fuzz: malloc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    start_run(data[0]);
    size_t at = 1;
    while (at < size) {
        uint8_t op = data[at++];
        size_t left = size - at;
        switch (op & 7) {
        case 0: {
            if (left < 3) {
                at = size;
                break;
            }
            uint8_t flags = data[at];
            size_t len = load16(data + at + 1);
            at += 3;
            if (len > size - at)
                len = size - at;
            static uint8_t f[65536];
            memcpy(f, data + at, len);
            at += len;
            if (flags & 1)
                make_ipv4(f, len);
            else if (flags & 2)
                make_ipv6(f, len);
            make_safe(f, len, flags >> 2);
            feed(f, len);
            break;
        }
        case 1:
            if (left < 10) {
                at = size;
                break;
            }
            segment(data + at);
            at += 10;
            break;
        case 2:
            run->flows->flush(run->now);
            break;
        case 3:
            serve();
            break;
        case 4: {
            if (left < 1) {
                at = size;
                break;
            }
            static const int64_t STEPS[8] = {1, 50, 200, 1000, 3000, 12000, 40000, 120000};
            uint8_t s = data[at++];
            run->now += STEPS[s & 7] * (1 + (s >> 3));
            run->flows->fire(run->now);
            uint32_t t = UINT32_MAX;
            run->flows->lower_timeout(run->now, &t);
            break;
        }
        case 5:
            if (left < 4) {
                at = size;
                break;
            }
            host_action(data + at);
            at += 4;
            break;
        case 6:
            if (left < 1) {
                at = size;
                break;
            }
            forward_client(data[at++] & 1);
            break;
        case 7:
            for (int i = 0; i < 8; i++) {
                pollfd p = {run->flows->epoll_fd(), POLLIN, 0};
                serve();
                if (poll(&p, 1, 0) != 1)
                    break;
            }
            break;
        }
    }
    run->flows->flush(run->now);
    end_run();
    return 0;
}

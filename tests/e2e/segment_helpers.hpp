// A segment injected into a live TCP connection from the guest: the guest
// connects to the host side, learns the connection's sequence numbers from
// its handshake (a packet socket on tap0 sees both SYNs), sends a first
// part, and once that is acknowledged writes one segment of its own into
// tap0 at the next sequence number, with its TCP checksum right or wrong;
// then its own stack sends the second part over the same sequence numbers.
// The host side reads the stream to its end and compares every byte: with
// a wrong checksum it must be the two parts exactly, with a right one (the
// control that shows the segment lands in sequence) the injected payload
// in place of the second part's first bytes. Every wait is bounded.
#pragma once

#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "quality_helpers.hpp"

namespace segment_e2e {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr size_t PART = 256 * 1024;  // bytes the guest's stack sends before and after the injection
constexpr size_t INJECTED = 1000;    // payload of the injected segment

// The guest's stream: both parts, bytes that differ from one position to
// the next.
inline std::string guest_stream()
{
    std::string s(2 * PART, '\0');
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

inline std::string injected_payload()
{
    return std::string(INJECTED, '!');
}

// What the host side must read: the guest's stream, or with the injected
// segment taken, its payload over the first bytes of the second part.
inline std::string expected_stream(bool taken)
{
    std::string s = guest_stream();
    if (taken)
        s.replace(PART, INJECTED, injected_payload());
    return s;
}

// The host side: accepts one connection on 127.0.0.1:port and reads it to
// its end. 0 when it was exactly want; 2 when it differed (out says
// where), 1 when nothing connected.
inline int receive_exactly(int port, const std::string &want, std::string &out)
{
    int l = e2e::tcp_listen("127.0.0.1", port);
    int c = e2e::accept_one(l, 20s);
    if (c < 0)
        return 1;
    std::string got = e2e::read_all(c, 60s, want.size() + 1);
    close(c);
    close(l);
    if (got == want)
        return 0;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    out = "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
          std::to_string(at);
    return 2;
}

// The sequence numbers and addresses of a connection, from its SYN (out
// of tap0) and SYN-ACK (into it).
struct Handshake {
    std::vector<uint8_t> syn;  // the guest's SYN frame
    uint32_t isn = 0;          // the guest's initial sequence number
    uint32_t irs = 0;          // the other end's
    bool syn_seen = false, syn_ack_seen = false;
};

inline uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads what the capture socket cap holds (waiting at most 2 s for more)
// until both SYNs of the connection from local port sport are seen.
inline bool read_handshake(int cap, int sport, Handshake &h)
{
    auto deadline = steady::now() + 2s;
    std::vector<uint8_t> buf(70000);
    while (!(h.syn_seen && h.syn_ack_seen) && steady::now() < deadline) {
        pollfd p{cap, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(cap, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        // IPv4 TCP with a 20-byte IP header.
        if (n < 54 || buf[12] != 0x08 || buf[13] != 0x00 || buf[14] != 0x45 || buf[23] != IPPROTO_TCP)
            continue;
        const uint8_t *tcp = buf.data() + 34;
        uint16_t src = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]), dst = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
        uint8_t flags = tcp[13] & 0x12;
        if (from.sll_pkttype == PACKET_OUTGOING && src == sport && flags == 0x02) {
            h.syn.assign(buf.begin(), buf.begin() + 54);
            h.isn = get32(tcp + 4);
            h.syn_seen = true;
        } else if (from.sll_pkttype != PACKET_OUTGOING && dst == sport && flags == 0x12) {
            h.irs = get32(tcp + 4);
            h.syn_ack_seen = true;
        }
    }
    return h.syn_seen && h.syn_ack_seen;
}

// A segment of the connection h: from the guest's addresses and ports in
// its SYN, at seq, acknowledging ack, carrying payload; its TCP checksum
// right or (right_sum false) wrong.
inline std::vector<uint8_t> segment_frame(const Handshake &h, uint32_t seq, uint32_t ack, const std::string &payload,
                                          bool right_sum)
{
    std::vector<uint8_t> f(h.syn.begin(), h.syn.begin() + 14);  // to the gateway's MAC, from tap0's
    size_t ip = f.size(), tcp = ip + 20;
    f.resize(tcp + 20 + payload.size(), 0);
    f[ip] = 0x45;
    quality::put16(f, ip + 2, static_cast<uint16_t>(40 + payload.size()));
    quality::put16(f, ip + 4, 0x4242);
    quality::put16(f, ip + 6, 0x4000);  // don't fragment
    f[ip + 8] = 64;
    f[ip + 9] = IPPROTO_TCP;
    memcpy(&f[ip + 12], &h.syn[ip + 12], 8);  // source and destination
    quality::put16(f, ip + 10, quality::inet_sum(f, ip, 20));
    memcpy(&f[tcp], &h.syn[tcp], 4);  // ports
    for (int i = 0; i < 4; i++) {
        f[tcp + 4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        f[tcp + 8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    f[tcp + 12] = 0x50;  // a header of 20 bytes
    f[tcp + 13] = 0x18;  // PSH, ACK
    quality::put16(f, tcp + 14, 1024);
    memcpy(&f[tcp + 20], payload.data(), payload.size());
    uint32_t pseudo = 0;
    for (size_t i = 0; i < 8; i += 2)
        pseudo += static_cast<uint32_t>(f[ip + 12 + i] << 8 | f[ip + 13 + i]);
    pseudo += IPPROTO_TCP + static_cast<uint32_t>(20 + payload.size());
    uint16_t sum = quality::inet_sum(f, tcp, 20 + payload.size(), pseudo);
    // Never the same value in the other form (0 and 0xffff are both zero).
    quality::put16(f, tcp + 16, right_sum ? sum : static_cast<uint16_t>(sum ^ 0x0101));
    return f;
}

// Waits (at most 10 s) until everything sent on fd is acknowledged.
inline bool all_acknowledged(int fd)
{
    auto deadline = steady::now() + 10s;
    for (;;) {
        int queued = -1;
        if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0)
            return true;
        if (steady::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The guest side (run inside the guest): the connection to 10.0.2.2:port
// with the injection between its two parts, as the header says. 0 when all
// was sent; out says what failed otherwise.
inline int send_with_injection(int port, bool right_sum, std::string &out)
{
    int cap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("tap0"));
    int ifindex = 0;
    int raw = quality::packet_socket("tap0", &ifindex);
    if (cap < 0 || bind(cap, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0 || raw < 0) {
        out = "no packet socket on tap0";
        return 1;
    }
    int fd = -1;
    auto deadline = steady::now() + 10s;
    while (fd < 0 && steady::now() < deadline) {
        fd = e2e::tcp_connect("10.0.2.2", port, 2s);
        if (fd < 0)
            std::this_thread::sleep_for(50ms);  // the server may still be starting
    }
    Handshake h;
    if (fd < 0 || !read_handshake(cap, e2e::local_port(fd), h)) {
        out = fd < 0 ? "no connection" : "the handshake was not seen on tap0";
        return 2;
    }
    close(cap);
    const std::string stream = guest_stream();
    if (!e2e::write_all(fd, stream.data(), PART, 20s) || !all_acknowledged(fd)) {
        out = "the first part was not acknowledged";
        return 3;
    }
    std::vector<uint8_t> f = segment_frame(h, h.isn + 1 + static_cast<uint32_t>(PART), h.irs + 1,
                                           injected_payload(), right_sum);
    if (!quality::send_frame(raw, ifindex, f)) {
        out = "the segment could not be written to tap0";
        return 4;
    }
    close(raw);
    // Frames leave tap0 in order; the pause only lets the engine take the
    // injected one alone before the second part follows.
    std::this_thread::sleep_for(200ms);
    if (!e2e::write_all(fd, stream.data() + PART, PART, 20s)) {
        out = "the second part could not be sent";
        return 5;
    }
    shutdown(fd, SHUT_WR);
    e2e::read_all(fd, 30s);  // until the host side has read it all and closed
    close(fd);
    return 0;
}

}  // namespace segment_e2e

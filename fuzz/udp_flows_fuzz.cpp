// Fuzz target for the UDP flow path: a run of guest frames, random or
// mutated (among them UDP datagrams over IPv4 and IPv6 whose headers and
// checksums the target makes valid, so that mutations reach the flows
// rather than die at the parse), mixed with turns of the host side (the
// path's sockets served, an echo answering), clock steps that expire
// flows, and a port forward opened, used by a host peer and closed.
//
// Safety: the target runs in a network namespace of its own that has only
// a loopback device (it refuses to run otherwise), and every datagram that
// the path would send is aimed at the gateway (10.0.2.2) or at fd00::2,
// which the path maps to that loopback. Nothing leaves the process's own
// namespace.
//
// Input: records of flags (1 byte; bit 0: make it a valid IPv4 UDP
//   datagram; bit 1: a valid IPv6 one; bit 2: to the echo's port rather
//   than the port it carries; bit 3: the batch of frames ends after it (the
//   held datagrams are sent); bits 4-6: the turn after it: 0 none, 1 serve,
//   2 step the clock by the next byte in seconds, 3 open the forward and
//   send to it from a host peer, 4 close the forward), length (2 bytes,
//   big-endian), the frame's bytes.
// Every frame to the guest must be a whole IPv4 or IPv6 packet with right
// checksums (UDP, or an ICMP or ICMPv6 error quoting a guest datagram); the
// table never holds more than its limit. The sanitizers catch the rest.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "flow/udp_flows.hpp"
#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"
#include "plan/network_plan.hpp"

namespace {

constexpr uint16_t ECHO_PORT = 7777;
constexpr uint16_t FORWARD_PORT = 17777;
constexpr size_t MAX_FLOWS = 8;

int echo4 = -1, echo6 = -1, peer = -1;
network_config net;

int bound_udp(int family, const char *addr, uint16_t port)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *s = reinterpret_cast<sockaddr_in *>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        inet_pton(AF_INET, addr, &s->sin_addr);
        len = sizeof *s;
    } else {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &s->sin6_addr);
        len = sizeof *s;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
        perror("udp_flows_fuzz: bind");
        abort();
    }
    return fd;
}

// Into a network namespace with only a loopback device, brought up.
void private_network()
{
    if (unshare(CLONE_NEWNET) < 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) < 0) {
        perror("udp_flows_fuzz: unshare (the target runs only in a network namespace of its own)");
        abort();
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0 || (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) < 0)) {
        perror("udp_flows_fuzz: lo");
        abort();
    }
    close(s);
}

void answer_echo(int fd)
{
    for (int i = 0; i < 16; i++) {
        uint8_t buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            return;
        sendto(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), len);
    }
}

ssize_t check_to_guest(uint8_t *frame, size_t len, void *)
{
    ip_packet p;
    if (!parse_ip_packet(frame, len, &p) || p.end != len || p.fragment)
        abort();
    const uint8_t *ip = frame + p.l3;
    if (!p.v6) {
        uint8_t copy[60];
        size_t hl = p.l4 - p.l3;
        memcpy(copy, ip, hl);
        csum_fill_ipv4(copy);
        if (memcmp(copy, ip, hl) != 0)
            abort();
    }
    uint32_t l4_len = static_cast<uint32_t>(p.end - p.l4);
    if (p.proto == IPPROTO_UDP) {
        if (l4_len < 8 || load16(frame + p.l4 + 4) != l4_len)
            abort();
    } else if (p.proto != (p.v6 ? static_cast<uint8_t>(IPPROTO_ICMPV6) : static_cast<uint8_t>(IPPROTO_ICMP)) ||
               l4_len < 8 + 8) {
        abort();
    }
    if (!csum_l4_valid(ip, p.v6, frame + p.l4, l4_len, p.proto))
        abort();
    return static_cast<ssize_t>(len);
}

// A datagram, or a run of gso_size-byte datagrams, whose UDP checksum the
// path left to the frame path (its field 0): filled here as the frame path
// fills it, then checked as any frame to the guest. A run must be longer
// than one datagram, and each datagram of it must fit the guest's MTU.
ssize_t check_run_to_guest(uint8_t *frame, size_t len, uint32_t gso_size, void *o)
{
    ip_packet p;
    if (!parse_ip_packet(frame, len, &p) || p.proto != IPPROTO_UDP || p.end - p.l4 < 8 || load16(frame + p.l4 + 6) != 0)
        abort();
    uint32_t l4_len = static_cast<uint32_t>(p.end - p.l4);
    if (gso_size != 0 && (l4_len - 8 <= gso_size || gso_size + (p.l4 - p.l3) + 8 > net.mtu))
        abort();
    csum_fill_l4(frame + p.l3, p.v6, frame + p.l4, l4_len, IPPROTO_UDP);
    return check_to_guest(frame, len, o);
}

// Makes frame a valid datagram of its family to the gateway (to the
// echo's port when echo) with the rest of its bytes as they came.
void make_datagram(std::vector<uint8_t> &f, bool v6, bool echo)
{
    size_t iphl = v6 ? 40 : 20;
    if (f.size() < ETH_HEADER + iphl + 8)
        f.resize(ETH_HEADER + iphl + 8, 0);
    uint8_t *ip = f.data() + ETH_HEADER;
    uint8_t *udp = ip + iphl;
    size_t l4_len = f.size() - ETH_HEADER - iphl;
    store16(f.data() + 12, v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
    if (v6) {
        ip[0] = static_cast<uint8_t>(0x60 | (ip[0] & 0x0f));
        store16(ip + 4, static_cast<uint16_t>(l4_len));
        ip[6] = IPPROTO_UDP;
        inet_pton(AF_INET6, "fd00::100", ip + 8);
        inet_pton(AF_INET6, GATEWAY6, ip + 24);
    } else {
        ip[0] = 0x45;
        store16(ip + 2, static_cast<uint16_t>(20 + l4_len));
        store16(ip + 6, static_cast<uint16_t>(load16(ip + 6) & IP_DF));
        ip[9] = IPPROTO_UDP;
        inet_pton(AF_INET, "10.0.2.100", ip + 12);
        memcpy(ip + 16, &net.gateway, 4);
        csum_fill_ipv4(ip);
    }
    if (echo)
        store16(udp + 2, ECHO_PORT);
    store16(udp + 4, static_cast<uint16_t>(l4_len));
    store16(udp + 6, 0);
    csum_fill_l4(ip, v6, udp, static_cast<uint32_t>(l4_len), IPPROTO_UDP);
}

// Whatever the input says, no datagram may leave for anything but the
// gateway's addresses: the destination of an IP packet is rewritten.
void aim_at_gateway(std::vector<uint8_t> &f)
{
    if (f.size() < ETH_HEADER + 20)
        return;
    uint16_t type = load16(f.data() + 12);
    uint8_t *ip = f.data() + ETH_HEADER;
    if (type == ETHERTYPE_IPV4)
        memcpy(ip + 16, &net.gateway, 4);
    else if (type == ETHERTYPE_IPV6 && f.size() >= ETH_HEADER + 40)
        inet_pton(AF_INET6, GATEWAY6, ip + 24);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    private_network();
    memset(&net, 0, sizeof net);
    parse_cidr(DEFAULT_CIDR, &net.network, &net.netmask);
    uint32_t n = ntohl(net.network.s_addr);
    net.gateway.s_addr = htonl(n + 2);
    net.dns.s_addr = htonl(n + 3);
    net.mtu = 1500;
    net.enable_ipv6 = true;
    echo4 = bound_udp(AF_INET, "127.0.0.1", ECHO_PORT);
    echo6 = bound_udp(AF_INET6, "::1", ECHO_PORT);
    peer = bound_udp(AF_INET, "127.0.0.1", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    udp_flows_config c;
    c.net = &net;
    c.max_flows = MAX_FLOWS;
    c.to_guest = check_to_guest;
    // As with a device that has UDP segmentation offload: sockets that
    // coalesce, datagrams whose checksum the frame path fills.
    c.to_guest_udp = check_run_to_guest;
    c.gro = true;
    auto path = udp_flows::create(c);
    if (!path)
        abort();
    int64_t now = 1000;
    int forward = -1;
    size_t i = 0;
    while (i + 3 <= size) {
        uint8_t flags = data[i];
        size_t len = static_cast<size_t>(data[i + 1]) << 8 | data[i + 2];
        i += 3;
        if (len > size - i)
            len = size - i;
        std::vector<uint8_t> f(data + i, data + i + len);
        i += len;
        if (flags & 3)
            make_datagram(f, (flags & 2) != 0, (flags & 4) != 0);
        aim_at_gateway(f);
        path->from_guest(f.data(), f.size(), now);
        // A batch of frames ends here, or goes on with the next one.
        if (flags & 8)
            path->flush();
        if (path->size() > MAX_FLOWS)
            abort();
        switch ((flags >> 4) & 7) {
        case 1: {
            path->flush();
            answer_echo(echo4);
            answer_echo(echo6);
            pollfd p{path->epoll_fd(), POLLIN, 0};
            poll(&p, 1, 2);
            path->serve(now);
            break;
        }
        case 2:
            now += (i < size ? data[i++] : 1) * 1000;
            path->fire(now);
            break;
        case 3:
            if (forward < 0) {
                sockaddr_in host{}, guest{};
                host.sin_family = guest.sin_family = AF_INET;
                host.sin_port = htons(FORWARD_PORT);
                inet_pton(AF_INET, "127.0.0.1", &host.sin_addr);
                guest.sin_port = htons(8000);
                inet_pton(AF_INET, "10.0.2.100", &guest.sin_addr);
                forward = path->listen(reinterpret_cast<sockaddr *>(&host), sizeof host,
                                       reinterpret_cast<sockaddr *>(&guest), sizeof guest);
            }
            if (forward > 0) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(FORWARD_PORT);
                inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                sendto(peer, f.data(), f.size() > 1400 ? 1400 : f.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to);
                pollfd p{path->epoll_fd(), POLLIN, 0};
                poll(&p, 1, 2);
                path->serve(now);
            }
            break;
        case 4:
            path->unlisten(forward);
            forward = -1;
            break;
        default:
            break;
        }
        if (path->size() > MAX_FLOWS)
            abort();
    }
    // Answers to the guest's datagrams that the peer got are read away.
    uint8_t buf[2048];
    while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    return 0;
}

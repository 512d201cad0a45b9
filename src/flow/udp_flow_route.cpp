// The UDP flow path, where a guest's datagram that opens a flow goes:
// libslirp's address mapping (the gateway and the limited broadcast, and
// for IPv6 the prefix and all-nodes, are the host's loopback; the DNS
// address is the host's resolver), the services libslirp keeps, and the
// errors libslirp would answer at once. See udp_flows.hpp for the theory
// of operation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "flow/udp_flows_impl.hpp"
#include "plan/network_plan.hpp"

namespace {

constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t BOOTP_SERVER = 67;
constexpr uint16_t TFTP_SERVER = 69;
constexpr uint16_t DHCPV6_SERVER = 547;

// ICMP and ICMPv6 errors of a router: no route, and the time to live or
// hop limit exceeded in transit.
constexpr uint8_t ICMP_UNREACH = 3, ICMP_NET = 0, ICMP_TIME_EXCEEDED = 11;
constexpr uint8_t ICMP6_UNREACH = 1, ICMP6_NO_ROUTE = 0, ICMP6_TIME_EXCEEDED = 3;

udp_route refused(uint8_t type, uint8_t code)
{
    udp_route r;
    r.kind = udp_route::ANSWER;
    r.type = type;
    r.code = code;
    return r;
}

udp_route kind(udp_route::kind_t k)
{
    udp_route r;
    r.kind = k;
    return r;
}

// The host at addr (network byte order), port.
udp_route host4(in_addr addr, uint16_t port)
{
    udp_route r;
    r.kind = udp_route::HOST;
    auto *sin = reinterpret_cast<sockaddr_in *>(&r.to);
    sin->sin_family = AF_INET;
    sin->sin_addr = addr;
    sin->sin_port = htons(port);
    r.len = sizeof *sin;
    return r;
}

udp_route host6(const in6_addr &addr, uint16_t port)
{
    udp_route r;
    r.kind = udp_route::HOST;
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&r.to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = addr;
    sin6->sin6_port = htons(port);
    r.len = sizeof *sin6;
    return r;
}

}  // namespace

udp_route udp_flows_impl::route_of(const udp_dgram &d, int64_t now)
{
    const network_config *n = cfg.net;
    const udp_endpoints &e = d.ends;
    if (!e.v6) {
        in_addr a, src;
        memcpy(&a, e.remote_addr + 12, 4);
        memcpy(&src, e.guest_addr + 12, 4);
        bool gateway = a.s_addr == n->gateway.s_addr;
        bool broadcast = a.s_addr == INADDR_BROADCAST;
        // libslirp's own services, which hold no socket per guest port.
        if ((e.remote_port == BOOTP_SERVER && (gateway || broadcast)) || (e.remote_port == TFTP_SERVER && gateway))
            return kind(udp_route::SLIRP);
        // Nothing can answer an unspecified, multicast or reserved source.
        uint32_t s = ntohl(src.s_addr);
        if ((s >> 24) == 0 || (s >> 28) >= 0xe)
            return kind(udp_route::DROP);
        if (d.ttl <= 1)
            return refused(ICMP_TIME_EXCEEDED, 0);
        if (!n->disable_dns && a.s_addr == n->dns.s_addr) {
            sockaddr_storage ns;
            socklen_t len = 0;
            if (e.remote_port != DNS_PORT || !resolver || !resolver->nameserver(false, now, &ns, &len))
                return refused(ICMP_UNREACH, ICMP_NET);
            udp_route r = kind(udp_route::HOST);
            r.to = ns;
            r.len = len;
            return r;
        }
        if (gateway || broadcast) {
            if (n->disable_host_loopback)
                return refused(ICMP_UNREACH, ICMP_NET);
            a.s_addr = htonl(INADDR_LOOPBACK);
        }
        return host4(a, e.remote_port);
    }
    // libslirp drops IPv6 when it is not enabled.
    if (!n->enable_ipv6)
        return kind(udp_route::SLIRP);
    in6_addr a, src;
    memcpy(&a, e.remote_addr, 16);
    memcpy(&src, e.guest_addr, 16);
    bool gateway = memcmp(&a, &gateway6, 16) == 0;
    if ((e.remote_port == DHCPV6_SERVER && (gateway || memcmp(&a, &dhcp6_multicast, 16) == 0)) ||
        (e.remote_port == TFTP_SERVER && gateway))
        return kind(udp_route::SLIRP);
    if (IN6_IS_ADDR_UNSPECIFIED(&src) || IN6_IS_ADDR_MULTICAST(&src))
        return kind(udp_route::DROP);
    if (d.ttl <= 1)
        return refused(ICMP6_TIME_EXCEEDED, 0);
    if (!n->disable_dns && memcmp(&a, &dns6, 16) == 0) {
        sockaddr_storage ns;
        socklen_t len = 0;
        if (e.remote_port != DNS_PORT || !resolver || !resolver->nameserver(true, now, &ns, &len))
            return refused(ICMP6_UNREACH, ICMP6_NO_ROUTE);
        udp_route r = kind(udp_route::HOST);
        r.to = ns;
        r.len = len;
        return r;
    }
    // A link-local address names no interface of the host's: libslirp's
    // send fails and it answers that there is no route.
    if (IN6_IS_ADDR_LINKLOCAL(&a))
        return refused(ICMP6_UNREACH, ICMP6_NO_ROUTE);
    if (memcmp(&a, &prefix6, GUEST_PREFIX6_LEN / 8) == 0 || memcmp(&a, &all_nodes6, 16) == 0) {
        if (n->disable_host_loopback)
            return refused(ICMP6_UNREACH, ICMP6_NO_ROUTE);
        a = in6addr_loopback;
    }
    return host6(a, e.remote_port);
}

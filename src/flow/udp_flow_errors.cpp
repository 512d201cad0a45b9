// The UDP flow path, errors: the error queue of a flow's socket, each
// ICMP or ICMPv6 error in it (and a datagram too big for the path) turned
// into the matching error to the guest, quoting the guest's last datagram;
// and the errors the path answers itself, from the gateway: a connect or
// send that fails at once, and what libslirp would refuse at once. See
// udp_flows.hpp for the theory of operation.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "flow/udp_flows_impl.hpp"
#include "plan/network_plan.hpp"

namespace {

// Error-queue entries read per socket and call of serve.
constexpr int ERRORS_PER_TURN = 8;

// Destination unreachable: ICMP's codes for no route to the network or to
// the host and for communication administratively prohibited, ICMPv6's
// for no route, the address unreachable and administratively prohibited.
constexpr uint8_t ICMP_UNREACH = 3, ICMP_NET = 0, ICMP_HOST = 1, ICMP_PROHIBITED = 13;
constexpr uint8_t ICMP6_UNREACH = 1, ICMP6_NO_ROUTE = 0, ICMP6_PROHIBITED = 1, ICMP6_ADDRESS = 3;

}  // namespace

// The error a router sends for a datagram it cannot pass on, by what the
// host socket's connect or send said: anything but an unreachable host or
// a refusal is no route, as libslirp answers every send that fails.
void udp_unreachable_of(bool v6, int err, uint8_t *type, uint8_t *code)
{
    *type = v6 ? ICMP6_UNREACH : ICMP_UNREACH;
    switch (err) {
    case EHOSTUNREACH:
        *code = v6 ? ICMP6_ADDRESS : ICMP_HOST;
        break;
    case EACCES:
    case EPERM:
        *code = v6 ? ICMP6_PROHIBITED : ICMP_PROHIBITED;
        break;
    default:
        *code = v6 ? ICMP6_NO_ROUTE : ICMP_NET;
        break;
    }
}

// The gateway's address (16 bytes, IPv4 as IPv4-mapped), as the source of
// the errors of a router on the host's side.
void udp_flows_impl::gateway_of(bool v6, uint8_t src[16]) const
{
    if (v6) {
        memcpy(src, &gateway6, 16);
        return;
    }
    static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(src, v4_mapped, 12);
    memcpy(src + 12, &cfg.net->gateway, 4);
}

// Sends the guest the error e (its src set) about the datagram whose
// headers are quote, to the guest of ends.
void udp_flows_impl::error_to_guest(icmp_error &e, const udp_endpoints &ends, const uint8_t guest[6],
                                    const uint8_t remote[6], const uint8_t *quote, size_t quote_len)
{
    if (quote_len == 0)
        return;
    e.v6 = ends.v6;
    e.dst = ends.guest_addr;
    e.quote = quote;
    e.quote_len = quote_len;
    e.ip_id = ip_id++;
    uint8_t frame[ICMP_ERROR_FRAME_MAX];
    size_t n = icmp_error_write(e, guest, remote, frame);
    cfg.to_guest(frame, n, cfg.opaque);
}

// The error of type and code about d, from the gateway.
void udp_flows_impl::answer(const udp_dgram &d, uint8_t type, uint8_t code)
{
    uint8_t src[16];
    gateway_of(d.ends.v6, src);
    icmp_error e = {};
    e.src = src;
    e.type = type;
    e.code = code;
    error_to_guest(e, d.ends, d.guest_mac, d.remote_mac, d.quote, std::min(d.quote_len, UDP_QUOTE_MAX));
}

// The unreachable error for f's latest datagram, whose send failed at once
// with err, from the gateway.
void udp_flows_impl::answer_failure(udp_flow *f, int err)
{
    uint8_t src[16];
    gateway_of(f->ends.v6, src);
    icmp_error e = {};
    e.src = src;
    udp_unreachable_of(f->ends.v6, err, &e.type, &e.code);
    error_to_guest(e, f->ends, f->guest_mac, f->remote_mac, f->quote, f->quote_len);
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
        if (!own)
            gateway_of(e.v6, src);
    }
    e.src = src;
    error_to_guest(e, f->ends, f->guest_mac, f->remote_mac, f->quote, f->quote_len);
}

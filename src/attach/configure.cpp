// Configuration of the TAP device from inside the target's network
// namespace: lo up, the TAP device up with its MTU, optional MAC address,
// address and netmask, then a default route through the virtual gateway.
// The steps run in this order (the device is up before its MTU, hardware
// address and address are set); the first failure ends the configuration
// and undoes nothing. The configuration socket is left open: the child
// process ends right after the hand-over.
//
// With IPv6 on, three more steps follow, so that IPv6 is usable when the
// descriptor is handed over rather than seconds later, after the kernel
// has solicited libslirp's router advertisement and checked the address it
// forms from it for duplicates:
//  1. the hardware address is read back (the kernel's random one, or the
//     one just set), and its modified EUI-64 interface identifier appended
//     to the plan's /64 prefix: the very address the kernel's SLAAC forms
//     from the advertisement later;
//  2. that address is added over netlink with IFA_F_NODAD, so it is never
//     tentative (there is no other host on the link to collide with);
//  3. a default route through fe80::2 is added, flagged as one learnt from
//     a router (RTF_ADDRCONF | RTF_DEFAULT) at the metric the kernel gives
//     those (1024).
// libslirp's router speaks from fe80::2, the link-local address with the
// gateway's interface identifier, and answers neighbour solicitations for
// it and for the gateway itself; the guest resolves it from its global
// address while its own link-local address is still being checked.
// When the advertisement arrives, the kernel finds both as its own: the
// address is the one it would form, so SLAAC only refreshes its lifetimes
// (to the advertised ones, renewed by every later advertisement), and the
// route is the one it would add, so it takes it over and gives it the
// router's lifetime. A plain static route through fe80::2 at that metric
// would instead make the kernel fail to add its own and skip the rest of
// every advertisement; one through fd00::2 would stand beside a second
// default route. Below an MTU of 1280 the kernel keeps IPv6 off the
// device, and these steps are skipped.
#include "attach/configure.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "plan/network_plan.hpp"
#include "plan/owned_fd.hpp"

namespace {

// The smallest MTU IPv6 runs on; below it the kernel removes IPv6 from the
// device.
constexpr uint32_t IPV6_MIN_MTU = 1280;
// The metric of a default route learnt from a router advertisement.
constexpr uint32_t RA_ROUTE_METRIC = 1024;
// SLAAC forms addresses from the interface identifier only in a /64.
static_assert(GUEST_PREFIX6_LEN == 64, "the guest's address is prefix + EUI-64");

// An AF_INET socket address with port 0 for the given address.
struct sockaddr_in inet_sockaddr(struct in_addr addr)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = 0;
    sin.sin_addr = addr;
    return sin;
}

// Clears the request's union, keeping its name.
void clear_union(struct ifreq *ifr)
{
    memset(&ifr->ifr_ifru, 0, sizeof(ifr->ifr_ifru));
}

// The plan's prefix with the modified EUI-64 interface identifier of mac:
// its first byte with the universal/local bit flipped, ff:fe in the middle.
struct in6_addr slaac_address(const unsigned char *mac)
{
    struct in6_addr addr = {};
    inet_pton(AF_INET6, GUEST_PREFIX6, &addr);
    const unsigned char id[8] = {static_cast<unsigned char>(mac[0] ^ 0x02), mac[1], mac[2], 0xff, 0xfe,
                                 mac[3], mac[4], mac[5]};
    memcpy(&addr.s6_addr[8], id, sizeof(id));
    return addr;
}

// fe80:: with the gateway's interface identifier: the address libslirp's
// router advertises from.
struct in6_addr router_link_local()
{
    struct in6_addr addr = {};
    inet_pton(AF_INET6, GATEWAY6, &addr);
    memset(addr.s6_addr, 0, 8);
    addr.s6_addr[0] = 0xfe;
    addr.s6_addr[1] = 0x80;
    return addr;
}

// An RTM_NEWADDR request with one address attribute.
struct address_request {
    struct nlmsghdr header;
    struct ifaddrmsg message;
    struct rtattr address_attr;
    struct in6_addr address;
};
static_assert(sizeof(address_request) ==
                  NLMSG_LENGTH(sizeof(struct ifaddrmsg)) + RTA_LENGTH(sizeof(struct in6_addr)),
              "no padding between the parts of the request");

// Adds addr/GUEST_PREFIX6_LEN to the device without duplicate address
// detection. Returns 0, or -1 with errno set (the kernel's error).
int add_address6(int ifindex, const struct in6_addr &addr)
{
    owned_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock.valid())
        return -1;
    address_request req = {};
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = RTM_NEWADDR;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    req.header.nlmsg_seq = 1;
    req.message.ifa_family = AF_INET6;
    req.message.ifa_prefixlen = GUEST_PREFIX6_LEN;
    req.message.ifa_flags = IFA_F_NODAD;
    req.message.ifa_scope = RT_SCOPE_UNIVERSE;
    req.message.ifa_index = static_cast<unsigned>(ifindex);
    req.address_attr.rta_type = IFA_ADDRESS;
    req.address_attr.rta_len = RTA_LENGTH(sizeof(addr));
    req.address = addr;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.get(), &req, sizeof(req), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) < 0)
        return -1;
    // The acknowledgement: an error message whose code is 0 on success. On
    // failure it carries a copy of the request after the code; a reply cut
    // short still has the code.
    alignas(struct nlmsghdr) char reply[1024];
    ssize_t n = recv(sock.get(), reply, sizeof(reply), 0);
    if (n < 0)
        return -1;
    const auto *h = reinterpret_cast<const struct nlmsghdr *>(reply);
    if (!NLMSG_OK(h, static_cast<size_t>(n)) || h->nlmsg_type != NLMSG_ERROR ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
        errno = EPROTO;
        return -1;
    }
    const auto *ack = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
    if (ack->error != 0) {
        errno = -ack->error;
        return -1;
    }
    return 0;
}

// The IPv6 steps on the device named in ifr (see the top of the file).
// Returns 0, or -1 after perror of the failing step.
int configure_ipv6(int sock, struct ifreq *ifr)
{
    clear_union(ifr);
    if (ioctl(sock, SIOCGIFHWADDR, ifr) < 0) {
        perror("cannot get MAC address");
        return -1;
    }
    unsigned char mac[6];
    memcpy(mac, ifr->ifr_hwaddr.sa_data, sizeof(mac));

    clear_union(ifr);
    if (ioctl(sock, SIOCGIFINDEX, ifr) < 0) {
        perror("cannot get device index");
        return -1;
    }
    const int ifindex = ifr->ifr_ifindex;

    if (add_address6(ifindex, slaac_address(mac)) < 0) {
        // A namespace whose devices have IPv6 disabled (disable_ipv6) refuses
        // the address: the device then has no IPv6, as below the minimum MTU,
        // and the engine runs as it always has there.
        if (errno == EACCES)
            return 0;
        perror("cannot set device IPv6 address");
        return -1;
    }

    owned_fd sock6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock6.valid()) {
        perror("cannot create socket");
        return -1;
    }
    // The destination ::/0 and the source stay all zero.
    struct in6_rtmsg route = {};
    route.rtmsg_gateway = router_link_local();
    route.rtmsg_metric = RA_ROUTE_METRIC;
    route.rtmsg_flags = RTF_UP | RTF_GATEWAY | RTF_DEFAULT | RTF_ADDRCONF;
    route.rtmsg_ifindex = ifindex;
    if (ioctl(sock6.get(), SIOCADDRT, &route) < 0) {
        perror("set IPv6 route");
        return -1;
    }
    return 0;
}

}  // namespace

int configure_network(const char *tapname, const network_config *cfg)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("cannot create socket");
        return -1;
    }

    struct ifreq lo = {};
    strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    lo.ifr_flags = IFF_UP | IFF_RUNNING;
    if (ioctl(sock, SIOCSIFFLAGS, &lo) < 0) {
        perror("cannot set device up");
        return -1;
    }

    // The interface requests carry at most 15 characters of the name; the
    // sixteenth byte stays 0.
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, tapname, IFNAMSIZ - 1);

    ifr.ifr_flags = IFF_UP | IFF_RUNNING;
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
        perror("cannot set device up");
        return -1;
    }

    clear_union(&ifr);
    ifr.ifr_mtu = static_cast<int>(cfg->mtu);
    if (ioctl(sock, SIOCSIFMTU, &ifr) < 0) {
        perror("cannot set MTU");
        return -1;
    }

    if (cfg->macaddress_len > 0) {
        clear_union(&ifr);
        memcpy(&ifr.ifr_hwaddr, &cfg->macaddress, sizeof(ifr.ifr_hwaddr));
        if (ioctl(sock, SIOCSIFHWADDR, &ifr) < 0) {
            perror("cannot set MAC address");
            return -1;
        }
    }

    clear_union(&ifr);
    struct sockaddr_in addr = inet_sockaddr(cfg->recommended_ip);
    memcpy(&ifr.ifr_addr, &addr, sizeof(addr));
    if (ioctl(sock, SIOCSIFADDR, &ifr) < 0) {
        perror("cannot set device address");
        return -1;
    }

    clear_union(&ifr);
    struct sockaddr_in mask = inet_sockaddr(cfg->netmask);
    memcpy(&ifr.ifr_netmask, &mask, sizeof(mask));
    if (ioctl(sock, SIOCSIFNETMASK, &ifr) < 0) {
        perror("cannot set device netmask");
        return -1;
    }

    // The route names the device by the whole name.
    struct rtentry route = {};
    struct in_addr any = {};
    struct sockaddr_in dst = inet_sockaddr(any);
    struct sockaddr_in gateway = inet_sockaddr(cfg->gateway);
    struct sockaddr_in genmask = inet_sockaddr(any);
    memcpy(&route.rt_dst, &dst, sizeof(dst));
    memcpy(&route.rt_gateway, &gateway, sizeof(gateway));
    memcpy(&route.rt_genmask, &genmask, sizeof(genmask));
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    route.rt_dev = const_cast<char *>(tapname);
    if (ioctl(sock, SIOCADDRT, &route) < 0) {
        perror("set route");
        return -1;
    }
    if (cfg->enable_ipv6 && cfg->mtu >= IPV6_MIN_MTU)
        return configure_ipv6(sock, &ifr);
    return 0;
}

// Configuration of the TAP device from inside the target's network
// namespace: lo up, the TAP device up with its MTU, optional MAC address,
// address and netmask, then a default route through the virtual gateway.
// The steps run in this order (the device is up before its MTU, hardware
// address and address are set); the first failure ends the configuration
// and undoes nothing. The configuration socket is left open: the child
// process ends right after the hand-over.
#include "attach/configure.hpp"

#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "plan/network_plan.hpp"

namespace {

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
    return 0;
}

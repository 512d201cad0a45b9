// The startup report: the network plan as the parent prints it once it holds
// the TAP descriptor.
#include "launcher/report.hpp"

#include <arpa/inet.h>
#include <stdio.h>

#include "plan/network_plan.hpp"

namespace {

// Formats an IPv4 address; inet_ntop cannot fail on AF_INET with this buffer.
const char *ntop4(struct in_addr a, char (&buf)[INET6_ADDRSTRLEN])
{
    // The parameter is a reference to the array, so sizeof gives the full buffer size and not that
    // of a pointer.
    if (inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr)
        buf[0] = '\0';
    return buf;
}

}  // namespace

void print_startup_report(const network_config *cfg, const char *api_socket)
{
    // Shared by the lines below: each printf must use the text before the next ntop4 call
    // overwrites it, so two addresses cannot go into one printf.
    char buf[INET6_ADDRSTRLEN];
    struct in_addr dhcp_end;
    dhcp_end.s_addr = htonl(ntohl(cfg->dhcp_begin.s_addr) + 15);

    printf("Starting slirp\n");
    printf("* MTU:             %d\n", static_cast<int>(cfg->mtu));
    printf("* Network:         %s\n", ntop4(cfg->network, buf));
    printf("* Netmask:         %s\n", ntop4(cfg->netmask, buf));
    printf("* Gateway:         %s\n", ntop4(cfg->gateway, buf));
    printf("* DNS:             %s\n", ntop4(cfg->dns, buf));
    printf("* DHCP begin:      %s\n", ntop4(cfg->dhcp_begin, buf));
    printf("* DHCP end:        %s\n", ntop4(dhcp_end, buf));
    printf("* Recommended IP:  %s\n", ntop4(cfg->recommended_ip, buf));
    if (api_socket != nullptr)
        printf("* API Socket:      %s\n", api_socket);
    if (cfg->has_outbound_addr)
        printf("* Outbound IPv4:    %s\n", ntop4(cfg->outbound_addr.sin_addr, buf));
    if (cfg->has_outbound_addr6 && inet_ntop(AF_INET6, &cfg->outbound_addr6.sin6_addr, buf, sizeof(buf)) != nullptr)
        printf("* Outbound IPv6:    %s\n", buf);
    if (cfg->macaddress_len > 0) {
        // Plain char may be signed, and a byte such as 0x80 would then print as ffffff80.
        const unsigned char *mac = reinterpret_cast<const unsigned char *>(cfg->macaddress.sa_data);
        printf("* MAC address:     %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4],
               mac[5]);
    }
    // Printed unless host loopback was disabled, as the gateway address then leads to the host's
    // own loopback services.
    if (!cfg->disable_host_loopback)
        printf("WARNING: 127.0.0.1:* on the host is accessible as %s (set --disable-host-loopback to prohibit "
               "connecting to 127.0.0.1:*)\n",
               ntop4(cfg->gateway, buf));
}

// The plans of a run derived from the command line, once, before the process
// splits. Offsets inside the network are added in host byte order and the
// results stored in network byte order.
#include "launcher/plan_from_options.hpp"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "launcher/options.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"

namespace {

struct in_addr offset(struct in_addr base, uint32_t n)
{
    struct in_addr a;
    a.s_addr = htonl(ntohl(base.s_addr) + n);
    return a;
}

}  // namespace

int build_network_config(const options *opt, network_config *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->mtu = opt->mtu;
    if (parse_cidr(opt->cidr != nullptr ? opt->cidr : DEFAULT_CIDR, &cfg->network, &cfg->netmask) < 0)
        return -1;

    cfg->has_outbound_addr = false;
    cfg->has_outbound_addr6 = false;
    cfg->gateway = offset(cfg->network, 2);
    cfg->dhcp_begin = offset(cfg->network, 15);
    cfg->dns = offset(cfg->network, 3);
    cfg->recommended_ip = offset(cfg->network, 100);

    cfg->enable_ipv6 = opt->enable_ipv6;
    cfg->disable_host_loopback = opt->disable_host_loopback;

    if (opt->outbound_addr != nullptr) {
        cfg->outbound_addr.sin_family = AF_INET;
        if (inet_pton(AF_INET, opt->outbound_addr, &cfg->outbound_addr.sin_addr) != 1 &&
            lookup_interface_address(opt->outbound_addr, AF_INET, &cfg->outbound_addr.sin_addr) < 0) {
            fprintf(stderr, "outbound-addr has to be valid ipv4 address or interface name.");
            return -1;
        }
        cfg->has_outbound_addr = true;
    }
    if (opt->outbound_addr6 != nullptr) {
        cfg->outbound_addr6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, opt->outbound_addr6, &cfg->outbound_addr6.sin6_addr) != 1 &&
            lookup_interface_address(opt->outbound_addr6, AF_INET6, &cfg->outbound_addr6.sin6_addr) < 0) {
            fprintf(stderr, "outbound-addr has to be valid ipv4 address or iterface name.");
            return -1;
        }
        cfg->has_outbound_addr6 = true;
    }

    cfg->disable_dns = opt->disable_dns;
    cfg->enable_slirp_tcp = opt->enable_slirp_tcp;
    cfg->enable_slirp_udp = opt->enable_slirp_udp;

    memset(&cfg->macaddress, 0, sizeof(cfg->macaddress));
    cfg->macaddress_len = 0;
    if (opt->macaddress != nullptr && parse_macaddress(opt->macaddress, &cfg->macaddress, &cfg->macaddress_len) < 0)
        return -1;
    return 0;
}

confinement_plan build_confinement_plan(const options *opt)
{
    confinement_plan conf = {};
    conf.enable_sandbox = opt->enable_sandbox;
    conf.enable_seccomp = opt->enable_seccomp;
    // The sandbox of an ordinary user is built as root of the target's user
    // namespace, which is no root to the host's files; only a real root's
    // engine has uid 0 to give up.
    conf.drop_root = conf.enable_sandbox && geteuid() == 0;
    return conf;
}

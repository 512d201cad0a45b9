// Test support for the unit tests and fuzz targets that need a network plan
// without going through the options (the default one), and a libslirp
// instance's configuration for a plan.
#pragma once

#include <arpa/inet.h>
#include <string.h>

#include <slirp/libslirp.h>

#include "plan/network_plan.hpp"

namespace plan_test {

// The plan of a run without network options: 10.0.2.0/24, gateway 10.0.2.2,
// DNS 10.0.2.3, DHCP from 10.0.2.15, recommended address 10.0.2.100, MTU 1500.
inline network_config default_network_config()
{
    network_config cfg = {};
    cfg.mtu = 1500;
    inet_pton(AF_INET, "10.0.2.0", &cfg.network);
    inet_pton(AF_INET, "255.255.255.0", &cfg.netmask);
    inet_pton(AF_INET, "10.0.2.2", &cfg.gateway);
    inet_pton(AF_INET, "10.0.2.15", &cfg.dhcp_begin);
    inet_pton(AF_INET, "10.0.2.3", &cfg.dns);
    inet_pton(AF_INET, "10.0.2.100", &cfg.recommended_ip);
    return cfg;
}

// The least configuration of a libslirp instance for cfg: version 1, IPv4
// only, cfg's network, gateway, DHCP start and DNS; everything else zero
// (libslirp's defaults).
inline SlirpConfig minimal_slirp_config(const network_config &cfg)
{
    SlirpConfig sc;
    memset(&sc, 0, sizeof sc);
    sc.version = 1;
    sc.in_enabled = true;
    sc.vnetwork = cfg.network;
    sc.vnetmask = cfg.netmask;
    sc.vhost = cfg.gateway;
    sc.vdhcp_start = cfg.dhcp_begin;
    sc.vnameserver = cfg.dns;
    return sc;
}

}  // namespace plan_test

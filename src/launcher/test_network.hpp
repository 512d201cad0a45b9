// Test support for the unit tests and fuzz targets that need a network plan
// without going through the options: the default one.
#pragma once

#include <arpa/inet.h>

#include "launcher/network_plan.hpp"

namespace launcher_test {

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

}  // namespace launcher_test

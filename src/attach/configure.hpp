// Configuration of the TAP device inside the target's network namespace.
#pragma once

struct network_config;

// Brings lo and the TAP device up, sets MTU, optional MAC, address, netmask
// and the default route; with IPv6 on (and an MTU IPv6 runs on) also the
// IPv6 address in the plan's prefix and the IPv6 default route, both
// usable on return. Returns 0, or -1 after perror of the failing step.
int configure_network(const char *tapname, const network_config *cfg);

// Configuration of the TAP device inside the target's network namespace.
#pragma once

struct network_config;

// Brings lo and the TAP device up, sets MTU, optional MAC, address, netmask
// and the default route. Returns 0, or -1 after perror of the failing step.
int configure_network(const char *tapname, const network_config *cfg);

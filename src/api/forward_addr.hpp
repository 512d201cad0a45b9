// The addresses of a port forward: IPv4 or IPv6 on the host side, IPv4 or
// (with IPv6 on) an address of the network's IPv6 prefix on the guest side;
// their text forms and the socket addresses libslirp is given. Pure
// functions, no state.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct network_config;

// One side's address. For AF_INET only v4 is meaningful, for AF_INET6 only
// v6 and scope_id (an interface index for a link-local address, else 0).
struct forward_addr {
    sa_family_t family;  // AF_INET or AF_INET6
    struct in_addr v4;
    struct in6_addr v6;
    uint32_t scope_id;
};

// Room for the longest text forward_addr_to_text writes: an IPv6 address,
// '%', an interface name, and the terminator.
constexpr size_t FORWARD_ADDR_TEXT_SIZE = INET6_ADDRSTRLEN + 1 + IF_NAMESIZE;

// The host address of a forward: null or "" is 0.0.0.0; a dotted IPv4
// address; an IPv6 literal, bare or in brackets ("::1", "[::1]"), with an
// optional interface scope ("fe80::1%eth0", "fe80::1%2"). An IPv4-mapped
// IPv6 address is taken as the IPv4 address it maps. Returns 0, or -1 when
// the text is none of these.
int forward_host_from_text(const char *text, forward_addr *addr);

// The guest address of a forward: null or "" is the plan's recommended
// IPv4 address; a dotted IPv4 address; or, only when the plan has IPv6 on,
// an unscoped IPv6 literal (bare or bracketed) inside the guest prefix
// other than the prefix's own address, the gateway (fd00::2) and the DNS
// address (fd00::3). IPv4 addresses are not checked against the network.
// Returns 0, or -1 when the text is none of these.
int forward_guest_from_text(const char *text, const network_config *cfg, forward_addr *addr);

// Writes the socket address of addr and port into out and returns its
// length (that of a sockaddr_in or a sockaddr_in6).
socklen_t forward_sockaddr(const forward_addr *addr, int port, struct sockaddr_storage *out);

// Writes the standard text form (dotted IPv4; compressed IPv6, with
// "%interface" when scoped) into buf of FORWARD_ADDR_TEXT_SIZE bytes.
// Returns 0, or -1 when inet_ntop fails (errno set).
int forward_addr_to_text(const forward_addr *addr, char *buf, size_t size);

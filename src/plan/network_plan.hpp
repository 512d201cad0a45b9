// The network plan: the virtual IPv4 network, the fixed addresses inside it,
// the feature flags, the outbound addresses and the optional MAC address,
// and the parsers of its textual forms. The launcher fills the record once
// before the process splits; attach, engine and api only read it.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

// The network when no --cidr is given.
constexpr const char *DEFAULT_CIDR = "10.0.2.0/24";

// The IPv6 addresses are fixed, whatever the IPv4 network: the prefix
// (fd00::/64), the gateway and the DNS address inside it.
constexpr const char *GUEST_PREFIX6 = "fd00::";
constexpr int GUEST_PREFIX6_LEN = 64;
constexpr const char *GATEWAY6 = "fd00::2";
constexpr const char *DNS6 = "fd00::3";

// All addresses in network byte order; the record starts all zero.
struct network_config {
    uint32_t mtu;
    struct in_addr network;
    struct in_addr netmask;
    struct in_addr gateway;        // network + 2
    struct in_addr dhcp_begin;     // network + 15
    struct in_addr dns;            // network + 3
    struct in_addr recommended_ip; // network + 100
    bool enable_ipv6;
    bool disable_host_loopback;
    bool has_outbound_addr;
    struct sockaddr_in outbound_addr;
    bool has_outbound_addr6;
    struct sockaddr_in6 outbound_addr6;
    bool disable_dns;
    bool enable_slirp_tcp;         // every TCP connection through libslirp's own TCP
    bool enable_slirp_udp;         // every UDP flow through libslirp's own sockets
    struct sockaddr macaddress;    // sa_family 1 (ARPHRD_ETHER), bytes in sa_data
    int32_t macaddress_len;        // 1..6; 0 when no MAC address was given
};

// Parses "a.b.c.d/len". Returns 0, or -1 after its message.
int parse_cidr(const char *text, struct in_addr *network, struct in_addr *netmask);

// Stores the first address of the given family (AF_INET: 4 bytes,
// AF_INET6: 16 bytes) of the named interface into addr. Returns 0 when one
// was found, -1 otherwise (silently, unless getifaddrs itself fails).
int lookup_interface_address(const char *name, int family, void *addr);

// Parses one to six ':'-separated hexadecimal bytes. Returns 0, or -1 after
// its messages.
int parse_macaddress(const char *text, struct sockaddr *macaddress, int32_t *macaddress_len);

// The parsers of the network plan's textual forms (CIDR, interface address,
// MAC address). Single-threaded callers; nothing is kept between calls.
#include "plan/network_plan.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Converts a CIDR string into network and netmask, an interface name into its first address of one
// family, and a colon-separated string into MAC bytes. The CIDR path runs from this expression
// through inet_pton to the prefix range and host-bit checks. Results go straight into the caller's
// storage, so after -1 that storage may be partly written and must not be used.
constexpr const char *CIDR_PATTERN = "^(([0-9]{1,3}\\.){3}[0-9]{1,3})/([0-9]{1,2})$";
constexpr unsigned long MIN_PREFIX = 1;
// A /25 covers offsets 0 to 127 and so still holds the recommended address at network + 100; a /26
// would end at 63.
constexpr unsigned long MAX_PREFIX = 25;
constexpr int MAX_MAC_BYTES = 6;

// Copies sub-match m of text into a zero-filled 16-byte buffer. Returns -1
// when it is longer than 15 characters.
int copy_group(const char *text, const regmatch_t &m, char (&buf)[16])
{
    size_t len = static_cast<size_t>(m.rm_eo - m.rm_so);
    if (len > sizeof(buf) - 1)
        return -1;
    memset(buf, 0, sizeof(buf));
    memcpy(buf, text + m.rm_so, len);
    return 0;
}

// Matches text against the CIDR expression and converts its two parts.
int parse_cidr_with(const regex_t *re, const char *text, struct in_addr *network, struct in_addr *netmask)
{
    // Slot 0 is the whole match, 1 the address, 2 the repeated octet group (not read), 3 the
    // prefix.
    regmatch_t m[4];
    char addr[16];
    char prefix[16];

    if (regexec(re, text, 4, m, 0) != 0 || copy_group(text, m[1], addr) < 0 ||
        copy_group(text, m[3], prefix) < 0) {
        fprintf(stderr, "invalid CIDR: %s\n", text);
        return -1;
    }
    if (inet_pton(AF_INET, addr, network) != 1) {
        fprintf(stderr, "invalid network address: %s\n", addr);
        return -1;
    }
    errno = 0;
    unsigned long len = strtoul(prefix, nullptr, 10);
    if (errno != 0) {
        fprintf(stderr, "invalid prefix length: %s\n", prefix);
        return -1;
    }
    if (len < MIN_PREFIX || len > MAX_PREFIX) {
        fprintf(stderr, "prefix length needs to be %d-%d\n", static_cast<int>(MIN_PREFIX),
                static_cast<int>(MAX_PREFIX));
        return -1;
    }
    // For /24 the shift gives 256, less one is 0xff, and the complement is 0xffffff00. The range
    // check must come first: length 0 would shift by 32, which is undefined.
    netmask->s_addr = htonl(~((1u << (32 - len)) - 1));
    if ((network->s_addr & ~netmask->s_addr) != 0) {
        fprintf(stderr, "CIDR needs to be a network address like 10.0.2.0/24, not like 10.0.2.100/24\n");
        return -1;
    }
    return 0;
}

}  // namespace

int parse_cidr(const char *text, struct in_addr *network, struct in_addr *netmask)
{
    regex_t re;
    if (regcomp(&re, CIDR_PATTERN, REG_EXTENDED) != 0) {
        fprintf(stderr, "internal regex error\n");
        return -1;
    }
    int rc = parse_cidr_with(&re, text, network, netmask);
    regfree(&re);
    return rc;
}

int lookup_interface_address(const char *name, int family, void *addr)
{
    if (name == nullptr)
        return -1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0) {
        fprintf(stderr, "getifaddrs failed to obtain interface addresses");
        return -1;
    }
    int rc = -1;
    for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr || ifa->ifa_addr->sa_family != family)
            continue;
        if (strcmp(ifa->ifa_name, name) != 0)
            continue;
        // Every family other than AF_INET is copied as a 16-byte IPv6 address.
        if (family == AF_INET)
            memcpy(addr, &reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr)->sin_addr, 4);
        else
            memcpy(addr, &reinterpret_cast<struct sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr, 16);
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}

// Reads one number per turn, then moves just past the next colon. The length is stored only on
// success, while sa_data may keep bytes of a refused string.
int parse_macaddress(const char *text, struct sockaddr *macaddress, int32_t *macaddress_len)
{
    const char *pos = text;
    int count = 0;

    macaddress->sa_family = ARPHRD_ETHER;
    for (;;) {
        unsigned int byte = 0;
        // %x accepts a minus sign, so "-1" becomes 4294967295 and fails the range test, as "100"
        // does with 256.
        if (sscanf(pos, "%x", &byte) != 1 || byte > 255) {
            fprintf(stderr, "\"%s\" is an invalid MAC address.\n", text);
            break;
        }
        macaddress->sa_data[count++] = static_cast<char>(byte);
        const char *colon = strchr(pos, ':');
        if (colon == nullptr) {
            *macaddress_len = count;
            return 0;
        }
        // Reached only when another colon follows, so exactly six bytes pass and the index into
        // sa_data stays at most 5.
        if (count == MAX_MAC_BYTES) {
            fprintf(stderr, "\"%s\" is an invalid MAC address.  Is it too long?\n", text);
            break;
        }
        pos = colon + 1;
    }
    fprintf(stderr, "macaddress has to be a valid MAC address (hex string, 6 bytes, each byte separated by a ':').");
    return -1;
}

// Text and socket forms of a forward's addresses (see forward_addr.hpp).
// Runs on the event loop's thread; no state.
#include "api/forward_addr.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plan/network_plan.hpp"

namespace {

// Longest accepted literal: brackets, an IPv6 address, '%' and a scope.
constexpr size_t MAX_LITERAL = 2 + INET6_ADDRSTRLEN + 1 + IF_NAMESIZE;

void set_v4(forward_addr *addr, struct in_addr v4)
{
    memset(addr, 0, sizeof *addr);
    addr->family = AF_INET;
    addr->v4 = v4;
}

// A scope after '%': an interface index in decimal, or an interface name
// that exists. Returns the index, or 0 when the text names none.
uint32_t scope_from_text(const char *text)
{
    if (text[0] == '\0')
        return 0;
    if (strspn(text, "0123456789") == strlen(text)) {
        char *end = nullptr;
        errno = 0;
        unsigned long index = strtoul(text, &end, 10);
        return errno == 0 && index <= UINT32_MAX ? static_cast<uint32_t>(index) : 0;
    }
    return if_nametoindex(text);
}

// An IPv6 literal, bare or bracketed, with a scope only when allowed and
// only on a link-local address. Returns 0, or -1.
int v6_from_text(const char *text, bool allow_scope, forward_addr *addr)
{
    size_t len = strlen(text);
    if (len >= MAX_LITERAL)
        return -1;
    char buf[MAX_LITERAL];
    if (text[0] == '[') {
        if (len < 2 || text[len - 1] != ']')
            return -1;
        memcpy(buf, text + 1, len - 2);
        buf[len - 2] = '\0';
    } else {
        memcpy(buf, text, len + 1);
    }
    uint32_t scope_id = 0;
    char *percent = strchr(buf, '%');
    if (percent) {
        *percent = '\0';
        if (!allow_scope || (scope_id = scope_from_text(percent + 1)) == 0)
            return -1;
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, buf, &v6) != 1)
        return -1;
    if (percent && !IN6_IS_ADDR_LINKLOCAL(&v6))
        return -1;
    memset(addr, 0, sizeof *addr);
    addr->family = AF_INET6;
    addr->v6 = v6;
    addr->scope_id = scope_id;
    return 0;
}

// True when a guest may hold v6: inside the guest prefix, and neither the
// prefix's own address nor the gateway and DNS addresses that libslirp
// answers for itself.
bool guest_may_hold(const struct in6_addr *v6)
{
    struct in6_addr prefix;
    inet_pton(AF_INET6, GUEST_PREFIX6, &prefix);
    if (memcmp(v6->s6_addr, prefix.s6_addr, GUEST_PREFIX6_LEN / 8) != 0)
        return false;
    for (const char *own : {GUEST_PREFIX6, GATEWAY6, DNS6}) {
        struct in6_addr taken;
        inet_pton(AF_INET6, own, &taken);
        if (memcmp(v6->s6_addr, taken.s6_addr, sizeof taken.s6_addr) == 0)
            return false;
    }
    return true;
}

}  // namespace

int forward_host_from_text(const char *text, forward_addr *addr)
{
    struct in_addr v4;
    if (!text || text[0] == '\0') {
        v4.s_addr = htonl(INADDR_ANY);
        set_v4(addr, v4);
        return 0;
    }
    if (inet_pton(AF_INET, text, &v4) == 1) {
        set_v4(addr, v4);
        return 0;
    }
    if (v6_from_text(text, true, addr) < 0)
        return -1;
    // A socket bound to a mapped address would be a second IPv4 listener
    // in disguise; it is one, plainly.
    if (IN6_IS_ADDR_V4MAPPED(&addr->v6)) {
        memcpy(&v4, &addr->v6.s6_addr[12], sizeof v4);
        set_v4(addr, v4);
    }
    return 0;
}

int forward_guest_from_text(const char *text, const network_config *cfg, forward_addr *addr)
{
    struct in_addr v4;
    if (!text || text[0] == '\0') {
        set_v4(addr, cfg->recommended_ip);
        return 0;
    }
    if (inet_pton(AF_INET, text, &v4) == 1) {
        set_v4(addr, v4);
        return 0;
    }
    if (!cfg->enable_ipv6 || v6_from_text(text, false, addr) < 0)
        return -1;
    return guest_may_hold(&addr->v6) ? 0 : -1;
}

socklen_t forward_sockaddr(const forward_addr *addr, int port, struct sockaddr_storage *out)
{
    memset(out, 0, sizeof *out);
    if (addr->family == AF_INET6) {
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = addr->v6;
        in6->sin6_scope_id = addr->scope_id;
        return sizeof *in6;
    }
    struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr = addr->v4;
    return sizeof *in;
}

int forward_addr_to_text(const forward_addr *addr, char *buf, size_t size)
{
    if (addr->family != AF_INET6)
        return inet_ntop(AF_INET, &addr->v4, buf, static_cast<socklen_t>(size)) ? 0 : -1;
    if (!inet_ntop(AF_INET6, &addr->v6, buf, static_cast<socklen_t>(size)))
        return -1;
    if (addr->scope_id == 0)
        return 0;
    char name[IF_NAMESIZE];
    size_t used = strlen(buf);
    // An interface that has gone since is shown by its index.
    int n = if_indextoname(addr->scope_id, name)
                ? snprintf(buf + used, size - used, "%%%s", name)
                : snprintf(buf + used, size - used, "%%%u", static_cast<unsigned>(addr->scope_id));
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

// Opening and closing a forward in libslirp with socket addresses, so that
// IPv4 and IPv6 host addresses take the same road. libslirp finds the
// socket to close by its bound family, address and port (getsockname), so
// two forwards on one port in different families are told apart.
#include "api/forward.hpp"

#include <sys/socket.h>

#include "api/forward_addr.hpp"
#include "api/socket.hpp"

namespace {

// UDP or TCP, and an IPv6 host socket always IPv6-only: "::" then leaves
// the IPv4 side of the same port to a forward on "0.0.0.0" instead of
// taking both.
int forward_flags(const hostfwd_entry *entry)
{
    return (entry->is_udp ? SLIRP_HOSTFWD_UDP : 0) |
           (entry->host_addr.family == AF_INET6 ? SLIRP_HOSTFWD_V6ONLY : 0);
}

}  // namespace

int forward_open(Slirp *slirp, const hostfwd_entry *entry)
{
    // libslirp 4.7 builds the guest-side packets of a connection in the
    // family of the host socket, so a forward across families would carry
    // nothing (IPv6 host, IPv4 guest) or abort the process (the reverse).
    if (entry->host_addr.family != entry->guest_addr.family)
        return -1;
    struct sockaddr_storage host;
    struct sockaddr_storage guest;
    socklen_t host_len = forward_sockaddr(&entry->host_addr, entry->host_port, &host);
    socklen_t guest_len = forward_sockaddr(&entry->guest_addr, entry->guest_port, &guest);
    return slirp_add_hostxfwd(slirp, reinterpret_cast<struct sockaddr *>(&host), host_len,
                              reinterpret_cast<struct sockaddr *>(&guest), guest_len, forward_flags(entry)) < 0
               ? -1
               : 0;
}

int forward_close(Slirp *slirp, const hostfwd_entry *entry)
{
    struct sockaddr_storage host;
    socklen_t host_len = forward_sockaddr(&entry->host_addr, entry->host_port, &host);
    return slirp_remove_hostxfwd(slirp, reinterpret_cast<struct sockaddr *>(&host), host_len,
                                 forward_flags(entry)) < 0
               ? -1
               : 0;
}

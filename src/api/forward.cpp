// Opening and closing a forward with libslirp's socket-address calls, so
// that IPv4 and IPv6 host addresses take the same road. libslirp finds the
// socket to close by its bound family, address and port (getsockname), so
// two forwards on one port in different families are told apart.
//
// libslirp 4.7 builds the guest-side packets of a connection in the family
// of the host socket, so it cannot carry a forward across families itself:
// IPv6 host to IPv4 guest carries nothing, and IPv4 host to IPv6 guest
// aborts the process at the first connection. Such a forward gets a relay
// on the host address that passes everything to a libslirp forward of the
// guest's family on the host's loopback, at a port the kernel picks.
#include "api/forward.hpp"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/forward_addr.hpp"
#include "api/relay.hpp"
#include "api/socket.hpp"

namespace {

// UDP or TCP, and an IPv6 host socket always IPv6-only: "::" then leaves
// the IPv4 side of the same port to a forward on "0.0.0.0" instead of
// taking both.
int forward_flags(bool is_udp, int host_family)
{
    return (is_udp ? SLIRP_HOSTFWD_UDP : 0) | (host_family == AF_INET6 ? SLIRP_HOSTFWD_V6ONLY : 0);
}

// The loopback address of family, with port.
socklen_t loopback(int family, int port, struct sockaddr_storage *out)
{
    forward_addr addr;
    memset(&addr, 0, sizeof addr);
    addr.family = static_cast<sa_family_t>(family);
    addr.v4.s_addr = htonl(INADDR_LOOPBACK);
    addr.v6 = in6addr_loopback;
    return forward_sockaddr(&addr, port, out);
}

// A port of the loopback of family that is free for type now, or -1.
int free_loopback_port(int family, int type)
{
    struct sockaddr_storage ss;
    socklen_t len = loopback(family, 0, &ss);
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int port = -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0)
        port = ntohs(family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    close(fd);
    return port;
}

int slirp_open(Slirp *slirp, bool is_udp, const struct sockaddr_storage *host, socklen_t host_len,
               const hostfwd_entry *entry)
{
    struct sockaddr_storage guest;
    socklen_t guest_len = forward_sockaddr(&entry->guest_addr, entry->guest_port, &guest);
    return slirp_add_hostxfwd(slirp, reinterpret_cast<const struct sockaddr *>(host), host_len,
                              reinterpret_cast<struct sockaddr *>(&guest), guest_len,
                              forward_flags(is_udp, host->ss_family)) < 0
               ? -1
               : 0;
}

int slirp_close(Slirp *slirp, bool is_udp, const struct sockaddr_storage *host, socklen_t host_len)
{
    return slirp_remove_hostxfwd(slirp, reinterpret_cast<const struct sockaddr *>(host), host_len,
                                 forward_flags(is_udp, host->ss_family)) < 0
               ? -1
               : 0;
}

}  // namespace

int forward_open(Slirp *slirp, hostfwd_entry *entry, const relay_fd_hooks *hooks, const flow_forward_ops *flows)
{
    const bool udp = entry->is_udp != 0;
    struct sockaddr_storage host;
    socklen_t host_len = forward_sockaddr(&entry->host_addr, entry->host_port, &host);
    auto listen = flows == nullptr ? nullptr : udp ? flows->udp_listen : flows->tcp_listen;
    if (listen != nullptr) {
        // The engine's flow path carries forwards across families too.
        struct sockaddr_storage guest;
        socklen_t guest_len = forward_sockaddr(&entry->guest_addr, entry->guest_port, &guest);
        int h = listen(reinterpret_cast<struct sockaddr *>(&host), host_len,
                       reinterpret_cast<struct sockaddr *>(&guest), guest_len,
                       udp ? flows->udp_opaque : flows->tcp_opaque);
        if (h < 0)
            return -1;
        entry->flow_handle = h;
        return 0;
    }
    if (entry->host_addr.family == entry->guest_addr.family)
        return slirp_open(slirp, udp, &host, host_len, entry);

    const int family = entry->guest_addr.family;
    int port = free_loopback_port(family, udp ? SOCK_DGRAM : SOCK_STREAM);
    if (port < 0)
        return -1;
    struct sockaddr_storage inner;
    socklen_t inner_len = loopback(family, port, &inner);
    // The host socket first: it is the one a caller's port choice can make
    // fail (in use), and then nothing was offered to libslirp.
    forward_relay *r = relay_open(udp, reinterpret_cast<struct sockaddr *>(&host), host_len,
                          reinterpret_cast<struct sockaddr *>(&inner), inner_len, hooks);
    if (!r)
        return -1;
    if (slirp_open(slirp, udp, &inner, inner_len, entry) < 0) {
        relay_close(r);
        return -1;
    }
    entry->relay = r;
    entry->inner_port = port;
    return 0;
}

int forward_close(Slirp *slirp, hostfwd_entry *entry, const flow_forward_ops *flows)
{
    const bool udp = entry->is_udp != 0;
    if (entry->flow_handle > 0) {
        if (flows != nullptr && udp && flows->udp_unlisten != nullptr)
            flows->udp_unlisten(entry->flow_handle, flows->udp_opaque);
        else if (flows != nullptr && !udp && flows->tcp_unlisten != nullptr)
            flows->tcp_unlisten(entry->flow_handle, flows->tcp_opaque);
        entry->flow_handle = 0;
        return 0;
    }
    struct sockaddr_storage host;
    socklen_t host_len;
    if (entry->relay) {
        host_len = loopback(entry->guest_addr.family, entry->inner_port, &host);
    } else {
        host_len = forward_sockaddr(&entry->host_addr, entry->host_port, &host);
    }
    if (slirp_close(slirp, udp, &host, host_len) < 0)
        return -1;
    relay_close(entry->relay);
    entry->relay = nullptr;
    return 0;
}

void api_relays_fill(api_ctx *ctx, SlirpAddPollCb add, void *opaque, int64_t now_ms)
{
    for (GList *l = ctx->forwards; l; l = l->next) {
        hostfwd_entry *entry = static_cast<hostfwd_entry *>(l->data);
        if (entry->relay)
            relay_fill(entry->relay, add, opaque, now_ms);
    }
}

void api_relays_serve(api_ctx *ctx, SlirpGetREventsCb get, void *opaque, int64_t now_ms)
{
    for (GList *l = ctx->forwards; l; l = l->next) {
        hostfwd_entry *entry = static_cast<hostfwd_entry *>(l->data);
        if (entry->relay)
            relay_serve(entry->relay, get, opaque, now_ms);
    }
}

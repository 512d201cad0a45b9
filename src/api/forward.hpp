// A registered forward's sockets: opened when the forward is added, closed
// when it is removed, and, for a forward across address families, the
// relay's descriptors polled with the loop's libslirp callbacks. Runs on
// the event loop's thread.
#pragma once

#include <slirp/libslirp.h>
#include <stdint.h>

#include <sys/socket.h>

struct api_ctx;
struct hostfwd_entry;
struct relay_fd_hooks;

// The engine's own flow path, when it carries the forwards of a protocol
// instead of libslirp: tcp_listen makes the host address listen and
// carries each connection to the guest address, udp_listen binds it and
// carries each peer's datagrams to the guest address and the guest's
// answers back (either address of any family); each returns a handle >= 1,
// or -1 with errno set and nothing left open. The unlisten of the same
// protocol closes a handle's socket. A protocol whose listen is null stays
// libslirp's.
struct flow_forward_ops {
    int (*tcp_listen)(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                      socklen_t guest_len, void *opaque) = nullptr;
    void (*tcp_unlisten)(int handle, void *opaque) = nullptr;
    void *tcp_opaque = nullptr;
    int (*udp_listen)(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                      socklen_t guest_len, void *opaque) = nullptr;
    void (*udp_unlisten)(int handle, void *opaque) = nullptr;
    void *udp_opaque = nullptr;
};

// Makes the entry's host address and port listen and carry what arrives to
// its guest address and port: through the flow path when flows is not null
// and has the entry's protocol (the handle kept in entry->flow_handle),
// else through libslirp alone
// when both addresses are of one family, else through a relay (kept in
// entry->relay) and a libslirp forward on the loopback of the guest's
// family; the relay tells hooks (not owned, outliving the entry) of its
// descriptors. Returns 0, or -1 when libslirp or the host's sockets refuse
// (nothing is left open then).
int forward_open(Slirp *slirp, hostfwd_entry *entry, const relay_fd_hooks *hooks, const flow_forward_ops *flows);

// Closes the entry's sockets (its relay too). Returns 0, or -1 when
// libslirp has no such forward.
int forward_close(Slirp *slirp, hostfwd_entry *entry, const flow_forward_ops *flows);

// Asks, with libslirp's fill callback, for the events of every relay of
// the registry; relays_serve then serves what the wait reported. Call
// relays_serve before anything that may add or remove forwards.
void api_relays_fill(api_ctx *ctx, SlirpAddPollCb add, void *opaque, int64_t now_ms);
void api_relays_serve(api_ctx *ctx, SlirpGetREventsCb get, void *opaque, int64_t now_ms);

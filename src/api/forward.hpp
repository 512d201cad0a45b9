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

// The engine's own TCP path, when it carries the TCP connections of
// forwards instead of libslirp: listen makes the host address listen and
// carries each connection to the guest address (either of any family);
// it returns a handle >= 1, or -1 with errno set and nothing left open.
// unlisten closes a handle's listening socket.
struct tcp_forward_ops {
    int (*listen)(const struct sockaddr *host, socklen_t host_len, const struct sockaddr *guest,
                  socklen_t guest_len, void *opaque);
    void (*unlisten)(int handle, void *opaque);
    void *opaque;
};

// Makes the entry's host address and port listen and carry what arrives to
// its guest address and port: a TCP forward through tcp when it is not
// null (the handle kept in entry->tcp_handle), else through libslirp alone
// when both addresses are of one family, else through a relay (kept in
// entry->relay) and a libslirp forward on the loopback of the guest's
// family; the relay tells hooks (not owned, outliving the entry) of its
// descriptors. Returns 0, or -1 when libslirp or the host's sockets refuse
// (nothing is left open then).
int forward_open(Slirp *slirp, hostfwd_entry *entry, const relay_fd_hooks *hooks, const tcp_forward_ops *tcp);

// Closes the entry's sockets (its relay too). Returns 0, or -1 when
// libslirp has no such forward.
int forward_close(Slirp *slirp, hostfwd_entry *entry, const tcp_forward_ops *tcp);

// Asks, with libslirp's fill callback, for the events of every relay of
// the registry; relays_serve then serves what the wait reported. Call
// relays_serve before anything that may add or remove forwards.
void api_relays_fill(api_ctx *ctx, SlirpAddPollCb add, void *opaque, int64_t now_ms);
void api_relays_serve(api_ctx *ctx, SlirpGetREventsCb get, void *opaque, int64_t now_ms);

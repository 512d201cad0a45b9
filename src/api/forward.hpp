// A registered forward's sockets: opened when the forward is added, closed
// when it is removed, and, for a forward across address families, the
// relay's descriptors polled with the loop's libslirp callbacks. Runs on
// the event loop's thread.
#pragma once

#include <slirp/libslirp.h>
#include <stdint.h>

struct api_ctx;
struct hostfwd_entry;
struct relay_fd_hooks;

// Makes the entry's host address and port listen and carry what arrives to
// its guest address and port: through libslirp alone when both addresses
// are of one family, else through a relay (kept in entry->relay) and a
// libslirp forward on the loopback of the guest's family; the relay tells
// hooks (not owned, outliving the entry) of its descriptors. Returns 0, or
// -1 when libslirp or the host's sockets refuse (nothing is left open then).
int forward_open(Slirp *slirp, hostfwd_entry *entry, const relay_fd_hooks *hooks);

// Closes the entry's sockets (its relay too). Returns 0, or -1 when
// libslirp has no such forward.
int forward_close(Slirp *slirp, hostfwd_entry *entry);

// Asks, with libslirp's fill callback, for the events of every relay of
// the registry; relays_serve then serves what the wait reported. Call
// relays_serve before anything that may add or remove forwards.
void api_relays_fill(api_ctx *ctx, SlirpAddPollCb add, void *opaque, int64_t now_ms);
void api_relays_serve(api_ctx *ctx, SlirpGetREventsCb get, void *opaque, int64_t now_ms);

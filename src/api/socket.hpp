// The control socket and the registry of port forwards added through it.
#pragma once

#include <glib.h>
#include <netinet/in.h>
#include <stddef.h>

#include "api/forward_addr.hpp"
#include "api/relay.hpp"

struct network_config;
struct socket_file;
struct forward_relay;
struct flow_forward_ops;

// A request has fewer bytes than this; each connection gathers it in a
// buffer of its own (connection.hpp).
constexpr size_t API_REQUEST_BUFFER_SIZE = 4096;

// One forward that libslirp accepted; owned by api_ctx::forwards.
struct hostfwd_entry {
    int id;                    // unique for the life of the process, >= 1
    int is_udp;                // 1 for UDP, 0 for TCP
    forward_addr host_addr;    // IPv4 or IPv6
    int host_port;             // 1..65535
    forward_addr guest_addr;   // IPv4, or IPv6 inside the guest prefix
    int guest_port;            // 1..65535
    forward_relay *relay;             // owned; across families only, else null
    int inner_port;            // with a relay: the port of the loopback
                               // forward in libslirp that it passes to
    int flow_handle;           // carried by the engine's flow path: its handle; 0 when not
};

// The API context, one per process.
struct api_ctx {
    GList *forwards;           // of hostfwd_entry*, registration order; owns them
    int next_id;               // id of the next forward; starts at 1, only grows
    const network_config *config; // not owned
    int spare_fd;              // a descriptor held back for refusing a client when
                               // the process is out of descriptors; -1 when none
    relay_fd_hooks relay_fds;  // told of the relays' descriptors; zero: no one
    const flow_forward_ops *flow_forwards; // the engine's flow path for forwards (TCP, UDP); null: libslirp's
    char *list_text;           // the list reply for the registry as it is (malloc),
                               // null until asked for and after every change
};

// Binds and listens on path (unix_listen: a stale socket is replaced, the
// file is created 0600). When file is not null the created file is recorded
// there for socket_file_remove. Returns the descriptor, or -1 after its
// message with nothing left open.
int api_bindlisten(const char *path, socket_file *file = nullptr);

// Returns a new context, or null (nothing printed).
api_ctx *api_ctx_alloc(const network_config *cfg);

// Frees every entry (closing its relay), the list and the context. Null is
// ignored.
void api_ctx_release(api_ctx *ctx);

// GCompareFunc: 0 when the entry's id equals *(int*)wanted, 1 otherwise.
int hostfwd_compare_id(gconstpointer entry, gconstpointer wanted);

// 1 when every id has been handed out (next_id reached INT_MAX), so no
// further forward can be registered; 0 otherwise.
int api_forwards_exhausted(const api_ctx *ctx);

// Gives entry the next id and appends it; the registry owns it from now on.
// REQUIRES: !api_forwards_exhausted(ctx).
void api_forward_register(api_ctx *ctx, hostfwd_entry *entry);

// The registered entry with that id, or null.
hostfwd_entry *api_forward_find(const api_ctx *ctx, int id);

// Removes entry from the registry and frees it (closing its relay).
void api_forward_unregister(api_ctx *ctx, hostfwd_entry *entry);

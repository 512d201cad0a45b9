// The control socket on the event loop: the listening socket and its open
// connections, registered with the loop's poll set at every fill and served
// from it, never blocking the loop. Single thread: the event loop's.
#pragma once

#include <slirp/libslirp.h>
#include <stdint.h>

struct api_ctx;

// Open control connections at most. Each holds one descriptor and a page;
// at the cap the listening socket is not watched, so further clients wait
// in its backlog (or are refused by it) until one ends, at the latest
// after its bound, and the loop's descriptors stay for libslirp.
constexpr int API_MAX_CONNECTIONS = 64;

struct api_server;

// A server on listen_fd (switched to non-blocking; not owned) and ctx (not
// owned). Returns it, or null (nothing printed).
api_server *api_server_new(int listen_fd, api_ctx *ctx);

// Closes the open connections (their results are not reported) and frees
// the server. Null is ignored.
void api_server_free(api_server *server);

// Asks add_poll for the listening socket (unless at the cap) and for each
// connection's descriptor, and lowers *timeout (milliseconds) to the
// nearest connection deadline.
void api_server_fill(api_server *server, uint32_t *timeout, int64_t now_ms, SlirpAddPollCb add_poll, void *opaque);

// Serves what the last wait reported (get_revents with the indices the fill
// got), and every connection whose deadline has passed: "apifd event" and
// one accept for a readable listening socket, then as much of each
// connection as can be done at once. "api_handler: rc=%d" is printed for a
// connection that ends with a negative result. forget (may be null) is
// called with each connection's descriptor when it has just been accepted
// and again just before it is closed.
void api_server_poll(api_server *server, Slirp *slirp, int64_t now_ms, SlirpGetREventsCb get_revents,
                     void (*forget)(int fd, void *opaque), void *opaque);

// True when api_server_poll has work: the listening socket or a connection
// reported (get_revents with the indices the fill got), or a deadline passed.
bool api_server_due(const api_server *server, int64_t now_ms, SlirpGetREventsCb get_revents, void *opaque);

// How many connections are open.
int api_server_connections(const api_server *server);

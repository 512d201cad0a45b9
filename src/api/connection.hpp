// One accepted control connection, served without ever blocking: the
// request is gathered as its bytes arrive until it is complete (or can
// never become valid, or the client half-closes, or it reaches the size
// limit), answered, and the reply written as the client takes it. Every
// connection ends within API_CONNECTION_BOUND_MS of being accepted.
// Single thread: the event loop's (or api_handler's caller's).
#pragma once

#include <slirp/libslirp.h>
#include <stdint.h>

#include "api/requests.hpp"
#include "api/socket.hpp"

// How long one connection may live, from accept to close: its request must
// have arrived and its reply been taken by then.
constexpr int API_CONNECTION_BOUND_MS = 5000;

struct api_conn;

// Accepts one connection on listen_fd as a non-blocking descriptor.
// Returns it, or -1 after perror("api_handler: accept"); out of descriptors,
// the waiting client is refused with the context's spare descriptor.
int api_accept(int listen_fd, api_ctx *ctx);

// A connection on fd, which it owns from now on (also on failure, when fd
// is closed and null returned, nothing printed). now_ms starts its bound.
api_conn *api_conn_open(int fd, int64_t now_ms);

// Does all that can be done now without blocking: reads what has arrived,
// answers once the request is ready, writes what the socket takes. At or
// after the deadline it gives up what is left. Returns true while the
// connection goes on, false once it is finished (then api_conn_close).
bool api_conn_step(api_conn *conn, Slirp *slirp, api_ctx *ctx, int64_t now_ms);

// The descriptor and the SLIRP_POLL_* events it waits for now (SLIRP_POLL_IN
// while reading the request, SLIRP_POLL_OUT while writing the reply).
int api_conn_fd(const api_conn *conn);
int api_conn_events(const api_conn *conn);

// When the connection is given up (monotonic milliseconds).
int64_t api_conn_deadline(const api_conn *conn);

// Shuts the connection down, closes and frees it. Returns its result: the
// bytes of the reply written (at least 1), or -1 when reading failed, no
// request came within the bound, the request was too large, or no byte of
// the reply could be written. Null is ignored (returns -1).
int api_conn_close(api_conn *conn);

// Serves one connection of listen_fd to its end, waiting at most its bound.
// Returns api_conn_close's result, or -1 when accepting failed.
int api_handler(Slirp *slirp, int listen_fd, api_ctx *ctx);

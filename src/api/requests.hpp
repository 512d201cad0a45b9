// One control request: accept, read once, run the command, reply, close.
#pragma once

#include <slirp/libslirp.h>

struct api_ctx;
struct json_value;

// How long one request may take to arrive, and one reply to leave, before
// the connection is given up (SO_RCVTIMEO / SO_SNDTIMEO on the connection).
constexpr int API_CONNECTION_TIMEOUT_MS = 1000;

// Serves one connection on listen_fd. Returns the result of the reply write
// (negative when it failed), or -1 when accepting or reading failed or the
// request was too large.
int api_handler(Slirp *slirp, int listen_fd, api_ctx *ctx);

// Each runs one command on the request root and writes its one reply to fd;
// returns the result of that write.
int api_cmd_add_hostfwd(Slirp *slirp, int fd, api_ctx *ctx, json_value *root);
int api_cmd_list_hostfwd(int fd, api_ctx *ctx);
int api_cmd_remove_hostfwd(Slirp *slirp, int fd, api_ctx *ctx, json_value *root);

// Writes text with one write, or, when text is null (a reply that could not
// be produced), a fixed error reply. Returns the result of the write.
int api_write_reply(int fd, const char *text);

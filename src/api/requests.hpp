// One control request: accept, read once, run the command, reply, close.
#pragma once

#include <slirp/libslirp.h>

struct api_ctx;
struct json_value;

// Serves one connection on listen_fd. Returns the result of the reply write
// (negative when it failed), or -1 when accepting or reading failed or the
// request was too large.
int api_handler(Slirp *slirp, int listen_fd, api_ctx *ctx);

int api_cmd_add_hostfwd(Slirp *slirp, int fd, api_ctx *ctx, json_value *root);
int api_cmd_list_hostfwd(int fd, api_ctx *ctx);
int api_cmd_remove_hostfwd(Slirp *slirp, int fd, api_ctx *ctx, json_value *root);

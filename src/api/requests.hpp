// The control requests: one request text, one command, one reply built in
// memory (the connection writes it; connection.hpp).
#pragma once

#include <slirp/libslirp.h>
#include <stddef.h>

struct api_ctx;
struct json_value;

// The reply to one request, whole before any of it is written.
struct api_reply {
    char *text;  // owned (malloc), null when none could be stored
    size_t len;  // bytes of text, without its terminator
};

// Logs the request text (NUL-terminated, at most 4095 bytes), runs the
// command it names and stores its one reply in out.
void api_answer(Slirp *slirp, api_ctx *ctx, const char *text, api_reply *out);

// Logs the too-large message and stores the too-large reply in out.
void api_answer_too_large(api_reply *out);

// Each runs one command on the request root and stores its one reply in
// out; returns the reply's length, or -1 when it could not be stored.
int api_cmd_add_hostfwd(Slirp *slirp, api_reply *out, api_ctx *ctx, json_value *root);
int api_cmd_list_hostfwd(api_reply *out, api_ctx *ctx);
int api_cmd_remove_hostfwd(Slirp *slirp, api_reply *out, api_ctx *ctx, json_value *root);

// Stores a copy of text in out, or, when text is null (a reply that could
// not be produced), a fixed error reply. Returns its length, or -1 when no
// memory was left (out then holds no reply).
int api_set_reply(api_reply *out, const char *text);

// Makes text (malloc'd, or null) the reply in out, which owns it from now
// on. Returns its length, or -1 for null.
int api_take_reply(api_reply *out, char *text);

// Frees the reply text; out holds none afterwards. Safe to call twice.
void api_reply_release(api_reply *out);

// The requests: one request text, one command, one reply. The reply is only
// built here; the connection (connection.cpp) writes it as the client
// takes it, so nothing here waits for a client.
#include "api/requests.hpp"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/forward.hpp"
#include "api/forward_addr.hpp"
#include "api/socket.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "plan/network_plan.hpp"

namespace {

constexpr const char REPLY_TOO_LARGE[] = "{\"error\":{\"desc\":\"bad request: too large message\"}}";
constexpr const char REPLY_NOT_JSON[] = "{\"error\":{\"desc\":\"bad request: cannot parse JSON\"}}";
constexpr const char REPLY_NOT_OBJECT[] = "{\"error\":{\"desc\":\"bad request: json_object() failed\"}}";
constexpr const char REPLY_NO_EXECUTE[] = "{\"error\":{\"desc\":\"bad request: no execute found\"}}";
constexpr const char REPLY_UNKNOWN[] = "{\"error\":{\"desc\":\"bad request: unknown execute\"}}";
constexpr const char REPLY_BAD_PROTO[] =
    "{\"error\":{\"desc\":\"bad request: add_hostfwd: bad arguments.proto\"}}";
constexpr const char REPLY_BAD_HOST_ADDR[] =
    "{\"error\":{\"desc\":\"bad request: add_hostfwd: bad arguments.host_addr\"}}";
constexpr const char REPLY_BAD_HOST_PORT[] =
    "{\"error\":{\"desc\":\"bad request: add_hostfwd: bad arguments.host_port\"}}";
constexpr const char REPLY_BAD_GUEST_ADDR[] =
    "{\"error\":{\"desc\":\"bad request: add_hostfwd: bad arguments.guest_addr\"}}";
constexpr const char REPLY_BAD_GUEST_PORT[] =
    "{\"error\":{\"desc\":\"bad request: add_hostfwd: bad arguments.guest_port\"}}";
constexpr const char REPLY_ADD_REFUSED[] =
    "{\"error\":{\"desc\":\"bad request: add_hostfwd: slirp_add_hostfwd failed\"}}";
constexpr const char REPLY_NO_IDS[] = "{\"error\":{\"desc\":\"add_hostfwd: no ids left\"}}";
constexpr const char REPLY_BAD_ID[] =
    "{\"error\":{\"desc\":\"bad request: remove_hostfwd: bad arguments.id\"}}";
constexpr const char REPLY_REMOVE_REFUSED[] =
    "{\"error\":{\"desc\":\"bad request: remove_hostfwd: slirp_remove_hostfwd failed\"}}";
constexpr const char REPLY_REMOVED[] = "{\"return\":{}}";
constexpr const char REPLY_LIST_FAILED[] = "{\"error\":{\"desc\":\"list_hostfwd: cannot build reply\"}}";
constexpr const char REPLY_ADD_FAILED[] = "{\"error\":{\"desc\":\"add_hostfwd: cannot build reply\"}}";

int reply(api_reply *out, const char *text)
{
    return api_set_reply(out, text);
}

// The string's bytes equal name exactly (an embedded NUL does not end it).
bool string_is(const json_value *value, const char *name)
{
    const char *bytes = json_as_string(value);
    return bytes && value->u.string.length == strlen(name) && memcmp(bytes, name, strlen(name)) == 0;
}

// A member that is missing or of another kind reads as null or 0.
const char *arg_string(const json_object_t *object, const char *path)
{
    return json_as_string(json_object_find_path(object, path));
}

double arg_number(const json_object_t *object, const char *path)
{
    return json_as_number(json_object_find_path(object, path));
}

// A port truncated toward zero lies in 1..65535. The range is checked on the
// double, so the cast below is always defined; a missing port reads as 0.
bool port_from_number(double number, int *port)
{
    if (!(number >= 1.0 && number < 65536.0))
        return false;
    *port = static_cast<int>(number);
    return true;
}

// An id truncated toward zero fits an int; anything else matches no forward.
bool id_from_number(double number, int *id)
{
    if (!(number > static_cast<double>(INT_MIN) - 1.0 && number < static_cast<double>(INT_MAX) + 1.0))
        return false;
    *id = static_cast<int>(number);
    return true;
}

// A forward can only reach an address that a guest may hold: a host of the
// network other than its network and broadcast addresses and the gateway
// and DNS addresses that libslirp itself answers for. Loopback, multicast
// and the unspecified address are outside any usable network but are named
// too, so that no plan can make them acceptable.
bool guest_addr_usable(const network_config *cfg, struct in_addr addr)
{
    const uint32_t a = ntohl(addr.s_addr);
    const uint32_t mask = ntohl(cfg->netmask.s_addr);
    const uint32_t network = ntohl(cfg->network.s_addr);
    if (a == INADDR_ANY || (a >> 24) == IN_LOOPBACKNET || IN_MULTICAST(a))
        return false;
    if ((a & mask) != network || a == network || a == (network | ~mask))
        return false;
    return addr.s_addr != cfg->gateway.s_addr && addr.s_addr != cfg->dns.s_addr;
}

// Runs the checks of an add in order; returns the refusal reply, or null when
// the entry is complete and may be offered to libslirp.
const char *fill_entry(const api_ctx *ctx, const json_object_t *object, hostfwd_entry *entry)
{
    json_value *proto = json_object_find_path(object, "arguments.proto");
    const char *host_addr = arg_string(object, "arguments.host_addr");
    const char *guest_addr = arg_string(object, "arguments.guest_addr");

    if (string_is(proto, "udp"))
        entry->is_udp = 1;
    else if (string_is(proto, "tcp"))
        entry->is_udp = 0;
    else
        return REPLY_BAD_PROTO;
    if (forward_host_from_text(host_addr, &entry->host_addr) < 0)
        return REPLY_BAD_HOST_ADDR;
    if (!port_from_number(arg_number(object, "arguments.host_port"), &entry->host_port))
        return REPLY_BAD_HOST_PORT;
    if (forward_guest_from_text(guest_addr, ctx->config, &entry->guest_addr) < 0 ||
        (entry->guest_addr.family == AF_INET && !guest_addr_usable(ctx->config, entry->guest_addr.v4)))
        return REPLY_BAD_GUEST_ADDR;
    if (!port_from_number(arg_number(object, "arguments.guest_port"), &entry->guest_port))
        return REPLY_BAD_GUEST_PORT;
    return nullptr;
}

// The list reply's array while it is built; failed once any entry could
// not be described, and then the whole reply is the "cannot build reply"
// error.
struct list_builder {
    json_array *array;
    bool failed;
};

// Adds one entry object to the list reply's array, or marks the builder
// failed (the entry's object is freed).
void hostfwd_to_json(gpointer data, gpointer user_data)
{
    const hostfwd_entry *entry = static_cast<const hostfwd_entry *>(data);
    list_builder *builder = static_cast<list_builder *>(user_data);
    if (builder->failed)
        return;
    char host[FORWARD_ADDR_TEXT_SIZE];
    char guest[FORWARD_ADDR_TEXT_SIZE];
    json_value *item = json_new_object();
    json_object_t *object = json_object(item);
    if (object == nullptr || forward_addr_to_text(&entry->host_addr, host, sizeof host) < 0 ||
        forward_addr_to_text(&entry->guest_addr, guest, sizeof guest) < 0 ||
        json_object_put_number(object, "id", entry->id) < 0 ||
        json_object_put_string(object, "proto", entry->is_udp ? "udp" : "tcp") < 0 ||
        json_object_put_string(object, "host_addr", host) < 0 ||
        json_object_put_number(object, "host_port", entry->host_port) < 0 ||
        json_object_put_string(object, "guest_addr", guest) < 0 ||
        json_object_put_number(object, "guest_port", entry->guest_port) < 0 ||
        json_array_append_value(builder->array, item) < 0) {
        json_free_value(item);
        builder->failed = true;
    }
}

// The list command needs neither the instance nor the request.
int run_list(Slirp *, api_reply *out, api_ctx *ctx, json_value *)
{
    return api_cmd_list_hostfwd(out, ctx);
}

struct api_command {
    const char *name;
    int (*run)(Slirp *slirp, api_reply *out, api_ctx *ctx, json_value *root);
};

constexpr api_command COMMANDS[] = {
    {"add_hostfwd", api_cmd_add_hostfwd},
    {"list_hostfwd", run_list},
    {"remove_hostfwd", api_cmd_remove_hostfwd},
};

// Runs the command named by "execute"; returns what storing its reply returned.
int dispatch(Slirp *slirp, api_reply *out, api_ctx *ctx, json_value *root, const json_object_t *object)
{
    json_value *execute = json_object_get(object, "execute");
    if (!json_as_string(execute))
        return reply(out, REPLY_NO_EXECUTE);
    for (const api_command &command : COMMANDS) {
        if (string_is(execute, command.name))
            return command.run(slirp, out, ctx, root);
    }
    return reply(out, REPLY_UNKNOWN);
}

// The list reply's text (malloc), or null when it could not be built.
char *list_text(const api_ctx *ctx)
{
    json_value *root = json_new_object();
    json_value *entries = json_new_array();
    json_object_t *object = json_object(root);
    json_array *array = json_as_array(entries);
    if (!object || !array) {
        json_free_value(root);
        json_free_value(entries);
        return nullptr;
    }
    list_builder builder = {array, false};
    g_list_foreach(ctx->forwards, hostfwd_to_json, &builder);
    char *text = nullptr;
    if (builder.failed || json_object_put(object, "entries", entries) < 0)
        json_free_value(entries);
    else
        text = json_to_text(root);
    json_free_value(root);
    return text;
}

}  // namespace

int api_set_reply(api_reply *out, const char *text)
{
    return api_take_reply(out, strdup(text ? text : REPLY_LIST_FAILED));
}

int api_take_reply(api_reply *out, char *text)
{
    free(out->text);
    out->text = text;
    out->len = text ? strlen(text) : 0;
    return text ? static_cast<int>(out->len) : -1;
}

void api_reply_release(api_reply *out)
{
    free(out->text);
    out->text = nullptr;
    out->len = 0;
}

int api_cmd_add_hostfwd(Slirp *slirp, api_reply *out, api_ctx *ctx, json_value *root)
{
    hostfwd_entry *entry = static_cast<hostfwd_entry *>(g_try_malloc0(sizeof *entry));
    if (!entry)
        return reply(out, REPLY_ADD_FAILED);
    const char *refusal = fill_entry(ctx, json_object(root), entry);
    if (!refusal && api_forwards_exhausted(ctx))
        refusal = REPLY_NO_IDS;
    if (!refusal && forward_open(slirp, entry, &ctx->relay_fds, ctx->flow_forwards) < 0)
        refusal = REPLY_ADD_REFUSED;
    if (refusal) {
        g_free(entry);
        return reply(out, refusal);
    }
    api_forward_register(ctx, entry);
    char text[64];
    snprintf(text, sizeof text, "{\"return\":{\"id\":%d}}", entry->id);
    return reply(out, text);
}

int api_cmd_list_hostfwd(api_reply *out, api_ctx *ctx)
{
    // Built once per state of the registry: clients that list a long
    // registry again and again (or many at once) cost the loop a copy each.
    if (ctx->list_text == nullptr)
        ctx->list_text = list_text(ctx);
    return api_set_reply(out, ctx->list_text);
}

int api_cmd_remove_hostfwd(Slirp *slirp, api_reply *out, api_ctx *ctx, json_value *root)
{
    int id = 0;
    hostfwd_entry *entry = nullptr;
    if (id_from_number(arg_number(json_object(root), "arguments.id"), &id))
        entry = api_forward_find(ctx, id);
    if (!entry)
        return reply(out, REPLY_BAD_ID);
    if (forward_close(slirp, entry, ctx->flow_forwards) < 0)
        return reply(out, REPLY_REMOVE_REFUSED);
    api_forward_unregister(ctx, entry);
    return reply(out, REPLY_REMOVED);
}

void api_answer(Slirp *slirp, api_ctx *ctx, const char *text, api_reply *out)
{
    fprintf(stderr, "api_handler: got request: %s\n", text);
    json_value *root = json_parse_text(text);
    if (!root) {
        reply(out, REPLY_NOT_JSON);
        return;
    }
    const json_object_t *object = json_object(root);
    if (!object)
        reply(out, REPLY_NOT_OBJECT);
    else
        dispatch(slirp, out, ctx, root, object);
    json_free_value(root);
}

void api_answer_too_large(api_reply *out)
{
    fprintf(stderr, "api_handler: too large message (>= %ld bytes)\n", static_cast<long>(API_REQUEST_BUFFER_SIZE));
    reply(out, REPLY_TOO_LARGE);
}

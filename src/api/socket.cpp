// The control socket and the registry of forwards added through it. The
// registry mirrors what libslirp accepted so forwards can be listed and
// removed by id; ids are handed out in increasing order and never reused.
// Single thread: everything here runs inside the event loop.
#include "api/socket.hpp"

#include <fcntl.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "api/relay.hpp"
#include "plan/unix_socket.hpp"

namespace {

// An entry and the relay it owns.
void free_entry(gpointer data)
{
    hostfwd_entry *entry = static_cast<hostfwd_entry *>(data);
    relay_close(entry->relay);
    g_free(entry);
}

}  // namespace

int api_bindlisten(const char *path, socket_file *file)
{
    return unix_listen(path, SOCK_STREAM, "api_bindlisten", "API", file);
}

api_ctx *api_ctx_alloc(const network_config *cfg)
{
    api_ctx *ctx = static_cast<api_ctx *>(g_try_malloc0(sizeof *ctx));
    if (!ctx)
        return nullptr;
    ctx->config = cfg;
    ctx->forwards = nullptr;
    ctx->next_id = 1;
    // Taken before confinement, while /dev/null is still reachable; without
    // it a client is still served, only not refused at the descriptor limit.
    ctx->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return ctx;
}

void api_ctx_release(api_ctx *ctx)
{
    if (!ctx)
        return;
    if (ctx->spare_fd >= 0)
        close(ctx->spare_fd);
    ctx->spare_fd = -1;
    free(ctx->list_text);
    ctx->list_text = nullptr;
    // libslirp closes its side of the forwards in slirp_cleanup, which the
    // engine runs before this.
    g_list_free_full(ctx->forwards, free_entry);
    ctx->forwards = nullptr;
    g_free(ctx);
}

int hostfwd_compare_id(gconstpointer entry, gconstpointer wanted)
{
    const hostfwd_entry *e = static_cast<const hostfwd_entry *>(entry);
    return e->id == *static_cast<const int *>(wanted) ? 0 : 1;
}

int api_forwards_exhausted(const api_ctx *ctx)
{
    // next_id must stay above every id in the list, so INT_MAX itself is
    // never handed out: after INT_MAX - 1 forwards, adds are refused rather
    // than letting the counter wrap into ids already used.
    return ctx->next_id >= INT_MAX ? 1 : 0;
}

void api_forward_register(api_ctx *ctx, hostfwd_entry *entry)
{
    entry->id = ctx->next_id++;
    ctx->forwards = g_list_append(ctx->forwards, entry);
    free(ctx->list_text);
    ctx->list_text = nullptr;
}

hostfwd_entry *api_forward_find(const api_ctx *ctx, int id)
{
    GList *link = g_list_find_custom(ctx->forwards, &id, hostfwd_compare_id);
    return link ? static_cast<hostfwd_entry *>(link->data) : nullptr;
}

void api_forward_unregister(api_ctx *ctx, hostfwd_entry *entry)
{
    ctx->forwards = g_list_remove(ctx->forwards, entry);
    free_entry(entry);
    free(ctx->list_text);
    ctx->list_text = nullptr;
}

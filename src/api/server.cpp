// The control socket's connections on the loop. The listening socket is
// non-blocking, so a client that went away between the poll and accept
// cannot stop the loop; each connection is served by api_conn_step when its
// descriptor is ready or its deadline has passed, and dropped when done.
// The fill lowers the loop's timeout to the nearest deadline, so a silent
// client is closed on time even when nothing else happens.
#include "api/server.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "api/connection.hpp"

struct api_server {
    int listen_fd;        // not owned
    api_ctx *ctx;         // not owned
    int listen_index;     // index from the last fill, -1 when not asked for
    int count;            // open connections in conns
    api_conn *conns[API_MAX_CONNECTIONS];
    int indices[API_MAX_CONNECTIONS];  // of conns, from the last fill
};

namespace {

// Closes conn (null is a connection that could not be opened) and reports
// a failure.
void close_reporting(api_conn *conn)
{
    int rc = api_conn_close(conn);
    if (rc < 0)
        fprintf(stderr, "api_handler: rc=%d\n", rc);
}

// Ends connection i (the last one takes its place) and reports a failure.
void finish(api_server *server, int i, void (*forget)(int, void *), void *opaque)
{
    api_conn *conn = server->conns[i];
    if (forget)
        forget(api_conn_fd(conn), opaque);
    close_reporting(conn);
    server->count--;
    server->conns[i] = server->conns[server->count];
    server->indices[i] = server->indices[server->count];
}

// Accepts one client and serves what it has sent already.
void accept_one(api_server *server, Slirp *slirp, int64_t now_ms, void (*forget)(int, void *), void *opaque)
{
    int fd = api_accept(server->listen_fd, server->ctx);
    if (fd < 0) {
        fprintf(stderr, "api_handler: rc=%d\n", -1);
        return;
    }
    // A new descriptor may reuse a number whose closing someone else's
    // watcher never heard of: it starts with no record.
    if (forget)
        forget(fd, opaque);
    api_conn *conn = api_conn_open(fd, now_ms);
    if (!conn || !api_conn_step(conn, slirp, server->ctx, now_ms)) {
        close_reporting(conn);
        return;
    }
    server->conns[server->count] = conn;
    server->indices[server->count] = -1;  // not in the poll set before the next fill
    server->count++;
}

}  // namespace

api_server *api_server_new(int listen_fd, api_ctx *ctx)
{
    int flags = fcntl(listen_fd, F_GETFL);
    if (flags < 0 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return nullptr;
    api_server *server = static_cast<api_server *>(calloc(1, sizeof *server));
    if (!server)
        return nullptr;
    server->listen_fd = listen_fd;
    server->ctx = ctx;
    server->listen_index = -1;
    return server;
}

void api_server_free(api_server *server)
{
    if (!server)
        return;
    for (int i = 0; i < server->count; i++)
        api_conn_close(server->conns[i]);
    free(server);
}

void api_server_fill(api_server *server, uint32_t *timeout, int64_t now_ms, SlirpAddPollCb add_poll, void *opaque)
{
    server->listen_index = server->count < API_MAX_CONNECTIONS ? add_poll(server->listen_fd, SLIRP_POLL_IN, opaque) : -1;
    for (int i = 0; i < server->count; i++) {
        api_conn *conn = server->conns[i];
        server->indices[i] = add_poll(api_conn_fd(conn), api_conn_events(conn), opaque);
        int64_t left = api_conn_deadline(conn) - now_ms;
        uint32_t wait = left <= 0 ? 0 : static_cast<uint32_t>(left);
        if (wait < *timeout)
            *timeout = wait;
    }
}

void api_server_poll(api_server *server, Slirp *slirp, int64_t now_ms, SlirpGetREventsCb get_revents,
                     void (*forget)(int fd, void *opaque), void *opaque)
{
    for (int i = 0; i < server->count;) {
        api_conn *conn = server->conns[i];
        int idx = server->indices[i];
        bool ready = idx >= 0 && get_revents(idx, opaque) != 0;
        if ((ready || now_ms >= api_conn_deadline(conn)) && !api_conn_step(conn, slirp, server->ctx, now_ms)) {
            finish(server, i, forget, opaque);
            continue;  // slot i now holds the connection that was last
        }
        i++;
    }
    if (server->listen_index >= 0 && get_revents(server->listen_index, opaque) != 0 &&
        server->count < API_MAX_CONNECTIONS) {
        fprintf(stderr, "apifd event\n");
        accept_one(server, slirp, now_ms, forget, opaque);
    }
    server->listen_index = -1;
}

bool api_server_due(const api_server *server, int64_t now_ms, SlirpGetREventsCb get_revents, void *opaque)
{
    if (server->listen_index >= 0 && get_revents(server->listen_index, opaque) != 0)
        return true;
    for (int i = 0; i < server->count; i++) {
        if ((server->indices[i] >= 0 && get_revents(server->indices[i], opaque) != 0) ||
            now_ms >= api_conn_deadline(server->conns[i]))
            return true;
    }
    return false;
}

int api_server_connections(const api_server *server) { return server->count; }

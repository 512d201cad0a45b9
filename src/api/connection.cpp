// One control connection, driven by readiness instead of by blocking calls,
// so that a client that sends nothing, sends one byte at a time or never
// reads its reply costs the event loop nothing.
//
// The request bytes collect in the connection's own buffer. After each read
// the completeness check (request_text.hpp) decides: a complete value, or
// text that can never become valid, is answered at once; a prefix that has
// merely ended early waits for more. The wait ends at the client's
// half-close, at the size limit (API_REQUEST_BUFFER_SIZE bytes: the
// too-large reply) or at the bound: text that arrived by then is answered
// as it stands, and a connection that brought nothing is closed without a
// reply, with the message a timed-out read gives. The reply is built whole
// (requests.hpp) and written as the client takes it; whatever is left of it
// at the bound is dropped with the connection.
#include "api/connection.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include "api/request_text.hpp"

struct api_conn {
    int fd;               // owned, non-blocking
    int64_t deadline_ms;  // monotonic; the connection ends by then
    size_t received;      // request bytes in request
    bool answered;        // reply holds the answer; reading is over
    bool failed;          // the result is -1 whatever is written
    size_t sent;          // reply bytes written
    api_reply reply;
    char request[API_REQUEST_BUFFER_SIZE + 1];  // + its terminator
};

namespace {

// Out of descriptors, a client that stays queued keeps the listening socket
// readable, so every iteration of the loop would fail to accept it again at
// full speed. The spare descriptor makes room to accept it and close it at
// once (the client sees end of file); a copy of the listening socket is
// then held back as the next spare, which needs no file system.
void refuse_waiting_client(int listen_fd, api_ctx *ctx)
{
    if (ctx->spare_fd < 0)
        return;
    close(ctx->spare_fd);
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd >= 0)
        close(fd);
    ctx->spare_fd = dup(listen_fd);
}

// Reads what has arrived. Returns 1 when the request is ready to be
// answered, 0 when it must wait, -1 when the connection failed (reported).
int gather(api_conn *conn)
{
    while (conn->received < API_REQUEST_BUFFER_SIZE) {
        ssize_t n = read(conn->fd, conn->request + conn->received, API_REQUEST_BUFFER_SIZE - conn->received);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n < 0) {
            perror("api_handler: read");
            return -1;
        }
        if (n == 0)
            return 1;  // half-closed: the text is final
        conn->received += static_cast<size_t>(n);
        // The check reads the whole text again: it is at most a page.
        if (conn->received < API_REQUEST_BUFFER_SIZE &&
            request_text_check(conn->request, conn->received) != REQUEST_TEXT_PARTIAL)
            return 1;
    }
    return 1;  // at the size limit
}

// Answers what has been gathered.
void answer(api_conn *conn, Slirp *slirp, api_ctx *ctx)
{
    conn->answered = true;
    if (conn->received >= API_REQUEST_BUFFER_SIZE) {
        api_answer_too_large(&conn->reply);
        conn->failed = true;  // refused: the write's outcome is not the result
        return;
    }
    conn->request[conn->received] = '\0';
    api_answer(slirp, ctx, conn->request, &conn->reply);
}

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes what the socket takes. Returns true while some of the reply is
// left and the socket is writable later, false when the writing is over.
bool flush(api_conn *conn)
{
    while (conn->sent < conn->reply.len) {
        ssize_t n = send(conn->fd, conn->reply.text + conn->sent, conn->reply.len - conn->sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        conn->sent += static_cast<size_t>(n);
    }
    return false;
}

}  // namespace

int api_accept(int listen_fd, api_ctx *ctx)
{
    struct sockaddr_un peer;
    memset(&peer, 0, sizeof peer);
    socklen_t peer_len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        perror("api_handler: accept");
        if (err == EMFILE || err == ENFILE)
            refuse_waiting_client(listen_fd, ctx);
        return -1;
    }
    return fd;
}

api_conn *api_conn_open(int fd, int64_t now_ms)
{
    api_conn *conn = static_cast<api_conn *>(calloc(1, sizeof *conn));
    if (!conn) {
        close(fd);
        return nullptr;
    }
    conn->fd = fd;
    conn->deadline_ms = now_ms + API_CONNECTION_BOUND_MS;
    return conn;
}

bool api_conn_step(api_conn *conn, Slirp *slirp, api_ctx *ctx, int64_t now_ms)
{
    const bool late = now_ms >= conn->deadline_ms;
    if (!conn->answered) {
        int ready = gather(conn);
        if (ready < 0) {
            conn->failed = true;
            return false;
        }
        if (!ready && late && conn->received == 0) {
            // What a read bounded by a receive timeout reports.
            errno = EAGAIN;
            perror("api_handler: read");
            conn->failed = true;
            return false;
        }
        if (!ready && !late)
            return true;
        answer(conn, slirp, ctx);
    }
    return flush(conn) && !late;
}

int api_conn_fd(const api_conn *conn) { return conn->fd; }

int api_conn_events(const api_conn *conn) { return conn->answered ? SLIRP_POLL_OUT : SLIRP_POLL_IN; }

int64_t api_conn_deadline(const api_conn *conn) { return conn->deadline_ms; }

int api_conn_close(api_conn *conn)
{
    if (!conn)
        return -1;
    shutdown(conn->fd, SHUT_RDWR);
    close(conn->fd);
    int rc = conn->failed || conn->sent == 0 ? -1 : static_cast<int>(conn->sent);
    api_reply_release(&conn->reply);
    free(conn);
    return rc;
}

int api_handler(Slirp *slirp, int listen_fd, api_ctx *ctx)
{
    int fd = api_accept(listen_fd, ctx);
    if (fd < 0)
        return -1;
    api_conn *conn = api_conn_open(fd, monotonic_ms());
    if (!conn)
        return -1;
    while (api_conn_step(conn, slirp, ctx, monotonic_ms())) {
        int64_t left = api_conn_deadline(conn) - monotonic_ms();
        struct pollfd p = {conn->fd, static_cast<short>(conn->answered ? POLLOUT : POLLIN), 0};
        poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    }
    return api_conn_close(conn);
}

// The BESS-mode child. Instead of creating a TAP device it listens on a
// SOCK_SEQPACKET Unix socket, accepts exactly one peer and hands the
// connected socket to the parent, which serves it like a TAP descriptor:
// one raw Ethernet frame per message, both ways.
//
// Order of the steps, and why:
//   1. socket first, so that every later failure has one clean-up path;
//   2. the path checks (null, longer than 107 characters) come before the
//      file system is touched, so a refused path never removes anything;
//   3. only a socket left at the path by an earlier run is removed; any
//      other file (a regular file, a directory, a symbolic link) is left
//      alone and bind then fails on it;
//   4. bind, listen with backlog 0, announce the path, accept one peer;
//   5. hand the connection over, then close the listening socket so that
//      later peers are refused. The socket file stays behind.
//
// All messages go to standard error, which is unbuffered, so each text is
// out before the next step blocks in accept or the child exits.

#include "attach/bess.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "attach/handover.hpp"

namespace {

// Removes a stale socket at path. Anything that is not a socket stays.
void remove_stale_socket(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(path);  // a failure shows up as the bind failure below
    }
}

// Binds fd to addr with the file created 0600 whatever the umask: the peer
// gets the network of the engine's user, so by default only that user (and
// root) may connect; the owner can widen the mode once the path is
// announced. Returns bind's result.
int bind_owner_only(int fd, const struct sockaddr_un *addr) {
    mode_t umask_before = umask(0177);
    int rc = bind(fd, (const struct sockaddr *)addr, sizeof(*addr));
    umask(umask_before);
    return rc;
}

// Closes fd when it is open.
void close_if_open(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace

int child_bess(int sock, const char *bess_socket_path) {
    struct sockaddr_un addr;
    struct sockaddr_un peer;
    socklen_t peer_len = sizeof(peer);
    int listen_fd = -1;
    int conn_fd = -1;

    memset(&addr, 0, sizeof(addr));
    memset(&peer, 0, sizeof(peer));

    listen_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (listen_fd < 0) {
        perror("child_bess: socket");
        goto fail;
    }
    addr.sun_family = AF_UNIX;
    if (bess_socket_path == nullptr) {
        fprintf(stderr, "the specified BESS socket path is NULL\n");
        goto fail;
    }
    if (strlen(bess_socket_path) > sizeof(addr.sun_path) - 1) {
        fprintf(stderr, "the specified BESS socket path is too long (>= %lu)\n",
                (unsigned long)sizeof(addr.sun_path));
        goto fail;
    }
    memcpy(addr.sun_path, bess_socket_path, strlen(bess_socket_path));
    remove_stale_socket(bess_socket_path);
    if (bind_owner_only(listen_fd, &addr) < 0) {
        perror("child_bess: bind");
        goto fail;
    }
    if (listen(listen_fd, 0) < 0) {
        perror("child_bess: listen");
        goto fail;
    }
    fprintf(stderr, "Waiting for connection to %s\n", bess_socket_path);
    conn_fd = accept(listen_fd, (struct sockaddr *)&peer, &peer_len);
    if (conn_fd < 0) {
        perror("child_bess: accept");
        goto fail;
    }
    if (send_fd(sock, conn_fd) < 0) {
        goto fail;  // send_fd has reported "sendmsg"
    }
    fprintf(stderr, "sent \"tapfd\"=%d (not really TAP) for %s\n", conn_fd, bess_socket_path);
    close(sock);
    close(listen_fd);
    // conn_fd stays open until the child exits; the parent holds its copy.
    return 0;

fail:
    close_if_open(conn_fd);
    close_if_open(listen_fd);
    close_if_open(sock);
    return 1;
}

// The BESS-mode child. Instead of creating a TAP device it listens on a
// SOCK_SEQPACKET Unix socket, accepts exactly one peer and hands the
// connected socket to the parent, which serves it like a TAP descriptor:
// one raw Ethernet frame per message, both ways.
//
// Order of the steps, and why (1-4 are unix_listen's, shared with the
// control socket):
//   1. socket first, so that every later failure has one clean-up path;
//   2. the path checks (null, longer than 107 characters) come before the
//      file system is touched, so a refused path never removes anything;
//   3. only a socket left at the path by an earlier run is removed; any
//      other file (a regular file, a directory, a symbolic link) is left
//      alone and bind then fails on it;
//   4. bind (the file created 0600: the peer gets the network of the
//      engine's user, so by default only that user and root may connect;
//      the owner can widen the mode once the path is announced), listen
//      with backlog 0; then announce the path and accept one peer;
//   5. hand the connection over, then close the listening socket so that
//      later peers are refused. The socket file stays behind.
//
// All messages go to standard error, which is unbuffered, so each text is
// out before the next step blocks in accept or the child exits.

#include "attach/bess.hpp"

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "attach/handover.hpp"
#include "plan/owned_fd.hpp"
#include "plan/unix_socket.hpp"

int child_bess(int sock, const char *bess_socket_path) {
    owned_fd pair_end(sock);
    owned_fd listen_fd(unix_listen(bess_socket_path, SOCK_SEQPACKET, "child_bess", "BESS", nullptr));
    if (!listen_fd.valid()) {
        return 1;
    }
    fprintf(stderr, "Waiting for connection to %s\n", bess_socket_path);
    struct sockaddr_un peer = {};
    socklen_t peer_len = sizeof(peer);
    owned_fd conn_fd(accept(listen_fd.get(), reinterpret_cast<struct sockaddr *>(&peer), &peer_len));
    if (!conn_fd.valid()) {
        perror("child_bess: accept");
        return 1;
    }
    if (send_fd(pair_end.get(), conn_fd.get()) < 0) {
        return 1;  // send_fd has reported "sendmsg"
    }
    fprintf(stderr, "sent \"tapfd\"=%d (not really TAP) for %s\n", conn_fd.get(), bess_socket_path);
    // The connection stays open until the child exits; the parent holds its
    // copy. The pair end and the listening socket close here.
    (void)conn_fd.release();
    return 0;
}

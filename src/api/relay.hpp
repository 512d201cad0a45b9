// A relay carries a forward whose host and guest addresses are of different
// families, which libslirp 4.7 cannot do itself: the relay listens on the
// host address and passes every TCP connection, and every UDP datagram,
// on to a libslirp forward of the guest's family on the host's loopback,
// which carries it into the namespace. Polled with the loop's libslirp
// callbacks; single thread.
#pragma once

#include <slirp/libslirp.h>
#include <stdint.h>
#include <sys/socket.h>

struct forward_relay;

// How a relay tells the loop about each descriptor it opens and is about
// to close, as libslirp does through register_poll_fd and
// unregister_poll_fd: a loop that keeps registrations across waits must
// forget a descriptor number before it is used again. Either may be null.
struct relay_fd_hooks {
    void (*opened)(int fd, void *opaque);
    void (*closed)(int fd, void *opaque);
    void *opaque;
};

// Opens the host-side socket of a relay: TCP (listening) or UDP, on host
// (IPv6-only when IPv6), passing traffic to inner; hooks (not owned, may be
// null) must outlive the relay. Returns the relay (owned by the caller,
// released with relay_close), or null with errno set when the socket
// cannot be opened or bound (nothing printed).
forward_relay *relay_open(bool is_udp, const struct sockaddr *host, socklen_t host_len, const struct sockaddr *inner,
                          socklen_t inner_len, const relay_fd_hooks *hooks);

// Closes every descriptor of the relay and frees it. Null is ignored.
void relay_close(forward_relay *r);

// Asks for the events the relay waits on, with add as libslirp's fill
// callback (the indices it returns are kept until relay_serve).
void relay_fill(forward_relay *r, SlirpAddPollCb add, void *opaque, int64_t now_ms);

// Serves what the last wait reported for the indices of relay_fill, with
// get as libslirp's revents callback. Only descriptors of the last fill are
// looked at.
void relay_serve(forward_relay *r, SlirpGetREventsCb get, void *opaque, int64_t now_ms);

// Descriptors the relay holds open (its socket and its connections' or
// flows' sockets).
int relay_descriptors(const forward_relay *r);

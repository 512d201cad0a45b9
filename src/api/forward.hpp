// A registered forward's listening socket in libslirp: opened when the
// forward is added, closed when it is removed. Runs on the event loop's
// thread.
#pragma once

#include <slirp/libslirp.h>

struct hostfwd_entry;

// Asks libslirp to listen on the entry's host address and port and to
// carry what arrives to its guest address and port. Returns 0, or -1 when
// libslirp refuses (nothing is left listening then).
int forward_open(Slirp *slirp, const hostfwd_entry *entry);

// Closes the entry's listening socket in libslirp. Returns 0, or -1 when
// libslirp has no such socket.
int forward_close(Slirp *slirp, const hostfwd_entry *entry);

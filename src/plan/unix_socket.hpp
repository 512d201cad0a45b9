// The steps every listening Unix socket of the program takes (the control
// socket and the BESS target): path checks, clearing a stale socket, a bind
// that creates the file 0600, listen. And the removal of such a file at the
// end, through a directory descriptor taken before confinement, so that it
// still works once the sandbox hides the path. Single-threaded.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include "plan/owned_fd.hpp"

// A socket file this process created with bind, as unix_listen recorded it.
struct socket_file {
    owned_fd dir;                        // the directory holding it (O_PATH)
    char name[sizeof(sockaddr_un::sun_path)] = {};  // the path's last component
    dev_t dev = 0;                       // identity of the file bind created
    ino_t ino = 0;
    bool recorded = false;               // false: nothing to remove
};

// Creates a socket of type (SOCK_STREAM, SOCK_SEQPACKET) listening on path
// with backlog 0, in this order: socket, the path checks (null, too long),
// removal of a socket left at path by an earlier run (anything else stays
// and bind fails on it), bind with the file created 0600, listen. Messages
// name who ("who: bind: ...") and kind ("the specified KIND socket path is
// too long ..."). When file is not null, the created file is recorded in it
// for socket_file_remove. Returns the descriptor (the caller owns it), or -1
// after the message, with nothing left open and no file created.
int unix_listen(const char *path, int type, const char *who, const char *kind, socket_file *file);

// Removes the recorded file when the entry is still the socket bind created
// (never anything else), then forgets it. Safe to call again. Silent.
void socket_file_remove(socket_file *file);

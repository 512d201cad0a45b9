// The BESS-mode child: accept one SOCK_SEQPACKET connection and hand it over.
#pragma once

// Takes ownership of sock (closed on every path). Returns 0 after a
// successful hand-over, 1 after any failure (reported); every descriptor
// it opened is closed either way.
int child_bess(int sock, const char *bess_socket_path);

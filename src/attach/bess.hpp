// The BESS-mode child: accept one SOCK_SEQPACKET connection and hand it over.
#pragma once

// Returns 0 after a successful hand-over, 1 after any failure (reported).
int child_bess(int sock, const char *bess_socket_path);

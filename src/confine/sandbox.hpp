// The sandbox the engine applies to itself before it starts serving.
#pragma once

// Builds the private mount namespace with a read-only root that shows only
// /etc and /run, sets no-new-privileges and keeps only CAP_NET_BIND_SERVICE.
// Returns 0, or -1 after the failing step's message.
int create_sandbox(void);

// Makes target a read-only bind mount of source. Returns 0, or the negative
// result of the failing mount call after its message.
int bind_mount_ro(const char *source, const char *target);

// The removal of the control socket's file by a helper process, for an
// engine that gives up uid 0 in the sandbox: the file was created by root,
// often in a directory only root may change, which the confined engine then
// may no longer unlink in. Single-threaded.
#pragma once

#include <sys/types.h>

#include "plan/owned_fd.hpp"

struct socket_file;

// A running helper. Its only job is to remove one socket file when the
// engine ends, however it ends.
struct file_remover {
    file_remover() = default;
    file_remover(const file_remover &) = delete;
    file_remover &operator=(const file_remover &) = delete;
    ~file_remover();

    pid_t pid = -1;        // the helper, -1 when none runs
    owned_fd keep_alive;   // the pipe's write end: its last close asks for the removal
};

// Forks the helper, which keeps file's directory descriptor and identity and
// nothing else of the engine (no other descriptor, no signal), waits until
// the engine closes the pipe or ends, removes the file as socket_file_remove
// does, and exits. Must run before the engine confines itself. Returns 0, or
// -1 after the failing step's message (no helper then runs). file is not
// changed in the engine.
int file_remover_start(file_remover *r, socket_file *file);

// Asks the helper for the removal and waits for it to exit, so that the file
// is gone when this returns. Nothing to do when no helper runs; safe to call
// again.
void file_remover_finish(file_remover *r);

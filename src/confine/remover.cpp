// The socket-file removal helper. Forked before the sandbox, it stays in the
// host's mount namespace with the engine's original identity, so the
// directory descriptor taken at bind still lets it unlink the file. It
// holds nothing else of the engine: every other descriptor is closed (a copy
// of the ready pipe, the control socket or the supervisor's output pipes
// would keep them open past the engine's end), it keeps only the
// capabilities an unlink may need, it reads only its pipe, and
// it inherits the engine's state of not being dumpable, so nothing in the
// target's namespaces can trace it either. The stop signals are blocked in
// the engine before the fork; the helper keeps them blocked and ends only
// through its pipe: at the engine's normal end (which then waits for it),
// or when the engine dies and the kernel closes the pipe's write end.
#include "confine/remover.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "plan/unix_socket.hpp"

namespace {

// Closes every descriptor from first to last; nothing when first > last.
void close_between(int first, int last)
{
    if (first <= last) {
        close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0);
    }
}

// Leaves the helper only what an unlink in someone else's directory may
// need (CAP_DAC_OVERRIDE, and CAP_FOWNER for a sticky one), with
// no-new-privileges. Nothing fails the helper: at worst it keeps more.
void keep_only_unlink_capabilities(void)
{
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    struct __user_cap_header_struct header;
    memset(&header, 0, sizeof(header));
    header.version = _LINUX_CAPABILITY_VERSION_3;
    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof(data));
    data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER);
    syscall(SYS_capset, &header, data);
}

// The helper's life after the fork: keeps only wait_fd and the directory.
[[noreturn]] void serve(int wait_fd, socket_file *file)
{
    int a = wait_fd < file->dir.get() ? wait_fd : file->dir.get();
    int b = wait_fd < file->dir.get() ? file->dir.get() : wait_fd;
    // Capabilities first: a reader that sees only the two descriptors left
    // sees the final helper.
    keep_only_unlink_capabilities();
    close_between(0, a - 1);
    close_between(a + 1, b - 1);
    if (b < INT_MAX) {
        close_range(static_cast<unsigned>(b) + 1, ~0u, 0);
    }
    char byte;
    while (read(wait_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    socket_file_remove(file);
    _exit(0);
}

}  // namespace

file_remover::~file_remover()
{
    file_remover_finish(this);
}

int file_remover_start(file_remover *r, socket_file *file)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        perror("file_remover: pipe2");
        return -1;
    }
    owned_fd wait_end(ends[0]);
    owned_fd write_end(ends[1]);
    // What the engine printed so far must not be flushed again by the helper.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("file_remover: fork");
        return -1;
    }
    // The helper works on its own copy of the record, the fork's; the
    // engine's stays as it is.
    if (pid == 0)
        serve(wait_end.release(), file);
    r->pid = pid;
    r->keep_alive = std::move(write_end);
    return 0;
}

void file_remover_finish(file_remover *r)
{
    if (r->pid < 0) {
        return;
    }
    r->keep_alive.reset();
    while (waitpid(r->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    r->pid = -1;
}

// SIGTERM, SIGINT and SIGHUP are how supervisors and terminals stop a
// helper; they must end the engine the way a hang-up of the exit descriptor
// does (its messages, the control socket's file removed, status 0) rather
// than kill it where it stands. No handler is installed: the signals are
// blocked and read from a signalfd in the poll set, so they are served
// between two polls like every other event and nothing runs in a signal
// context. The signalfd is opened before confinement (the seccomp filter
// and the sandbox leave read on it alone). The mask is set in the engine
// only, after the launcher's child has exited, so the short-lived child
// keeps the default actions and dies with its parent as before.
#include "engine/stop_signals.hpp"

#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

struct stop_signal {
    int number;
    const char *name;
};

constexpr stop_signal STOP_SIGNALS[] = {
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGHUP, "SIGHUP"},
};

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const stop_signal &s : STOP_SIGNALS)
        sigaddset(&set, s.number);
    return set;
}

}  // namespace

int stop_signals_open()
{
    sigset_t set = stop_set();
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) {
        perror("stop_signals_open: sigprocmask");
        return -1;
    }
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        perror("stop_signals_open: signalfd");
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    return fd;
}

const char *stop_signal_read(int fd)
{
    struct signalfd_siginfo info;
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return nullptr;
    for (const stop_signal &s : STOP_SIGNALS) {
        if (static_cast<int>(info.ssi_signo) == s.number)
            return s.name;
    }
    return nullptr;
}

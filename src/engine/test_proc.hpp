// Test support shared by the engine's unit and end-to-end tests: the CPU
// time a process has used, read from /proc, and the wait for a child's end.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine_test {

// The exit status of the child *pid after at most timeout_ms (128 plus the
// signal for one killed), *pid then -1; -1 when it still runs.
inline int wait_exit(pid_t *pid, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int ws;
        if (waitpid(*pid, &ws, WNOHANG) == *pid) {
            *pid = -1;
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        usleep(10000);
    }
    return -1;
}

// User plus system CPU seconds of a process, -1 when it cannot be read.
inline double cpu_seconds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the command: state is 3, utime 14, stime 15.
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                               &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace engine_test

// Test support for the confinement unit tests: confinement cannot be undone,
// so every case runs in a forked child whose standard output and standard
// error are captured, and whose end (exit status or signal) is reported.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace confine_test {

// How a child ended and what it wrote. signal is 0 when it exited.
struct ChildResult {
    int exit_status = -1;
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    std::string report;  // what the child wrote to its report descriptor
};

// Reads from the three pipes until all are at end of file or the deadline.
inline void drain(int fds[3], std::string *bufs[3], int timeout_ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct pollfd p[3];
        int n = 0;
        int map[3];
        for (int i = 0; i < 3; i++) {
            if (fds[i] >= 0) {
                p[n].fd = fds[i];
                p[n].events = POLLIN;
                map[n++] = i;
            }
        }
        if (n == 0) {
            return;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= timeout_ms || poll(p, n, static_cast<int>(timeout_ms - spent)) <= 0) {
            return;
        }
        for (int k = 0; k < n; k++) {
            if (p[k].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t r = read(p[k].fd, buf, sizeof(buf));
            if (r <= 0) {
                close(p[k].fd);
                fds[map[k]] = -1;
            } else {
                bufs[map[k]]->append(buf, static_cast<size_t>(r));
            }
        }
    }
}

// Runs fn in a forked child with standard output and standard error on pipes
// and a third pipe handed to fn for reports. The child exits with fn's
// result (stdio flushed). Waits at most timeout_ms, then kills the child.
inline ChildResult run_child(const std::function<int(int report_fd)> &fn, int timeout_ms = 10000)
{
    ChildResult res;
    int out[2], err[2], rep[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 || pipe2(rep, O_CLOEXEC) < 0) {
        return res;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(rep[0]);
        int rc = fn(rep[1]);
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    close(out[1]);
    close(err[1]);
    close(rep[1]);
    int fds[3] = {out[0], err[0], rep[0]};
    std::string *bufs[3] = {&res.out, &res.err, &res.report};
    drain(fds, bufs, timeout_ms);
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    for (int i = 0; i < timeout_ms / 10; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) {
                res.exit_status = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                res.signal = WTERMSIG(status);
            }
            return res;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    res.timed_out = true;
    return res;
}

// Writes text to the report descriptor (the child's side).
inline void report(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t r = write(fd, text.data() + done, text.size() - done);
        if (r <= 0) {
            return;
        }
        done += static_cast<size_t>(r);
    }
}

}  // namespace confine_test

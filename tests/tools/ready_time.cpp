// Time from starting the program to its ready byte, for benchmarks.
//
//   ready_time NETNS_FILE ROUNDS PROGRAM [ARGS...]
//
// Joins the network namespace at NETNS_FILE (the private host side), then
// ROUNDS times: starts PROGRAM --exit-fd=3 --ready-fd=4 ARGS... with its
// output sent to /dev/null, measures the time until "1" arrives on the ready
// pipe, and ends the program by closing the exit pipe. Prints each round in
// milliseconds and then "min=… median=… max=…". Exit status 0 when every
// round became ready. Each round is bounded (10 s).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One round; the time to the ready byte in ms, or -1.
double one_round(char **prog_argv, int prog_argc)
{
    int exit_p[2], ready_p[2];
    if (pipe2(exit_p, O_CLOEXEC) < 0 || pipe2(ready_p, O_CLOEXEC) < 0)
        return -1;
    std::vector<std::string> args = {prog_argv[0], "--exit-fd=3", "--ready-fd=4"};
    for (int i = 1; i < prog_argc; i++)
        args.push_back(prog_argv[i]);
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        int e = fcntl(exit_p[0], F_DUPFD, 10), r = fcntl(ready_p[1], F_DUPFD, 10);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        dup2(e, 3);
        dup2(r, 4);
        close_range(5, ~0U, 0);
        execv(v[0], v.data());
        _exit(127);
    }
    close(exit_p[0]);
    close(ready_p[1]);
    double t = -1;
    pollfd p{ready_p[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 10000) == 1 && read(ready_p[0], &c, 1) == 1 && c == '1')
        t = now_ms() - t0;
    close(exit_p[1]);
    close(ready_p[0]);
    for (int i = 0; i < 500; i++) {  // 5 s for a normal end, then kill
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return t;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s NETNS_FILE ROUNDS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    int ns = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) < 0) {
        perror("ready_time: setns");
        return 1;
    }
    int rounds = atoi(argv[2]);
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < rounds; i++) {
        double t = one_round(argv + 3, argc - 3);
        if (t < 0) {
            failed++;
            continue;
        }
        times.push_back(t);
        printf("round %d: %.2f ms\n", i + 1, t);
    }
    if (times.empty())
        return 1;
    std::sort(times.begin(), times.end());
    printf("min=%.2f median=%.2f max=%.2f\n", times.front(), times[times.size() / 2], times.back());
    return failed ? 1 : 0;
}

// End-to-end fixture: a private "host" network namespace with only lo, where
// the program under test runs; a guest process alone in its own user and
// network namespaces (the target); the program itself with captured output
// and exit/ready pipes; helpers to run commands and code on either side.
// Every object cleans up its processes and namespaces in its destructor, so
// a failing assertion leaves nothing behind. Every wait is bounded.
#pragma once

// ADDRESS_SANITIZER is 1 in a build under AddressSanitizer (g++ or clang),
// where tests move less data.
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ADDRESS_SANITIZER
#define ADDRESS_SANITIZER 0
#endif

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The unprivileged user of the rootless tests.
constexpr uid_t NOBODY = 65534;

// A finished command: its exit status (128 + signal when killed by one, -1
// when it had to be killed after the timeout) and its captured output.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] looked up in PATH) with stdin_text as standard input,
// waits at most timeout, kills the command's process group on timeout.
RunResult run(const std::vector<std::string> &argv, ms timeout = 20s, const std::string &stdin_text = "");

// Calls pred every 20 ms until it returns true or timeout passes; returns
// the last result.
bool wait_until(const std::function<bool()> &pred, ms timeout);

// Path of the program under test, and of a program built from tests/tools/<name>.cpp.
std::string tapwarden_binary();
std::string tool_path(const std::string &name);

// A function run in a forked child. It may append to out (handed back to the
// caller) and returns the child's exit status.
using ChildFn = std::function<int(std::string &out)>;

// A finished child function: exit status (128 + signal, -1 on timeout) and out.
struct FnResult {
    int status = -1;
    std::string out;
};

// Waits at most timeout for a child started by spawn_fn/spawn; kills it on
// timeout. Returns its status as in RunResult.
int wait_pid(pid_t pid, ms timeout);

// A private network namespace with only lo up: the "host" side of a test.
class HostNetns {
  public:
    HostNetns();
    ~HostNetns();
    HostNetns(const HostNetns &) = delete;
    HostNetns &operator=(const HostNetns &) = delete;

    const std::string &name() const { return name_; }
    // Writes /etc/netns/<name>/resolv.conf, which processes started with
    // exec_prefix() (and so Tapwarden) see as /etc/resolv.conf.
    void set_resolv_conf(const std::string &text);
    // {"ip", "netns", "exec", name}
    std::vector<std::string> exec_prefix() const;
    // Runs a command inside the namespace.
    RunResult run(const std::vector<std::string> &argv, ms timeout = 20s) const;
    // Runs fn in a forked child that has joined the namespace.
    FnResult run_fn(const ChildFn &fn, ms timeout = 20s) const;
    // Starts fn in the background inside the namespace; killed at destruction
    // unless reaped earlier with wait_pid.
    pid_t spawn_fn(const ChildFn &fn);

  private:
    std::string name_;
    std::vector<pid_t> children_;
};

// A process alone in new user and network namespaces: the target. Created by
// root, or by `as_user` (the rootless case).
class Guest {
  public:
    explicit Guest(std::optional<uid_t> as_user = std::nullopt);
    ~Guest();
    Guest(const Guest &) = delete;
    Guest &operator=(const Guest &) = delete;

    pid_t pid() const { return pid_; }
    // "/proc/<pid>/ns/net" and "/proc/<pid>/ns/user".
    std::string netns_path() const;
    std::string userns_path() const;
    // Runs a command inside the guest's network namespace (nsenter -n).
    RunResult run(const std::vector<std::string> &argv, ms timeout = 20s) const;
    // Runs fn in a forked child that has joined the guest's network namespace.
    FnResult run_fn(const ChildFn &fn, ms timeout = 20s) const;
    // Starts fn in the background inside the guest; killed at destruction.
    pid_t spawn_fn(const ChildFn &fn);
    // Starts a command in the background inside the guest; killed at destruction.
    pid_t spawn(const std::vector<std::string> &argv);

  private:
    pid_t pid_ = -1;
    std::vector<pid_t> children_;
};

// The guest's global IPv6 address on tap0 once it is usable (from router
// advertisements), read with `ip -j -6 addr`; "" when none came in 15 s.
std::string guest_ipv6_address(const Guest &guest);

// Number of open descriptors of pid, or -1 when they cannot be read.
int fd_count(pid_t pid);

// A directory every user may enter (mode 0777), /tmp/tw-<tag>-XXXXXX;
// path is "" when it could not be made. Removed with what it holds.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string &tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};

// How to start the program under test.
struct TapwardenSetup {
    bool exit_fd = true;                 // pass --exit-fd=3 (read end of a pipe the test holds)
    bool ready_fd = true;                // pass --ready-fd=4 (write end of a pipe the test reads)
    std::optional<uid_t> as_user;        // run as this user (setpriv), for the rootless case
    std::vector<std::string> wrapper;    // extra command put before the binary (e.g. valgrind)
};

// The real binary, started inside a HostNetns with its standard output and
// standard error captured to files. The destructor stops it (exit pipe, then
// SIGKILL after a bound).
class Tapwarden {
  public:
    Tapwarden(const HostNetns &host, const std::vector<std::string> &args, TapwardenSetup setup = {});
    ~Tapwarden();
    Tapwarden(const Tapwarden &) = delete;
    Tapwarden &operator=(const Tapwarden &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the ready byte; true when "1" arrived. ready_bytes() then
    // holds everything read from the ready pipe so far.
    bool wait_ready(ms timeout = 20s);
    // Reads the ready pipe to its end (bounded) and returns all bytes read.
    std::string ready_bytes(ms timeout = 5s);
    // Closes the test's end of the exit pipe, then waits for the exit.
    // Returns the exit status as in RunResult.
    int stop(ms timeout = 10s);
    // Waits for the process to end on its own.
    int wait_exit(ms timeout = 10s);
    bool running() const;
    // What the program has written so far.
    std::string out() const;
    std::string err() const;
    // Waits until err() (or out()) contains text.
    bool wait_err(const std::string &text, ms timeout = 10s) const;
    bool wait_out(const std::string &text, ms timeout = 10s) const;
    // The test's ends of the pipes (-1 when closed or not used).
    int exit_pipe() const { return exit_w_; }

  private:
    void read_ready(ms timeout, bool to_end);

    pid_t pid_ = -1;
    mutable int status_ = -1;
    mutable bool reaped_ = false;
    int exit_w_ = -1;
    int ready_r_ = -1;
    std::string ready_buf_;
    int out_fd_ = -1;  // memfds the program writes its standard output and error to
    int err_fd_ = -1;
};

// Runs the program to completion with no namespaces or descriptors around
// it (command-line checks).
RunResult run_tapwarden(const std::vector<std::string> &args, ms timeout = 20s);

// Socket helpers for code run inside a namespace. All return -1 on failure.
// addr is a numeric IPv4 or IPv6 address; port 0 picks a free port.
// parse_addr fills *ss and *len with addr:port; false when addr is neither.
bool parse_addr(const std::string &addr, int port, sockaddr_storage *ss, socklen_t *len);
int tcp_listen(const std::string &addr, int port, int backlog = 512);
int tcp_connect(const std::string &addr, int port, ms timeout = 5s);
int udp_socket(const std::string &addr, int port);
int local_port(int fd);
// Writes all bytes, bounded by timeout; true when all were written.
bool write_all(int fd, const void *data, size_t len, ms timeout = 10s);
// Reads until end of file or until max bytes, bounded by timeout.
std::string read_all(int fd, ms timeout = 10s, size_t max = SIZE_MAX);
// Accepts one connection, bounded by timeout.
int accept_one(int listen_fd, ms timeout = 10s);

}  // namespace e2e

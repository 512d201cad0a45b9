// The end-to-end fixture: processes, namespaces and bounded waits.
//
// Children are forked from the test process and either exec a command or run
// a lambda after joining a namespace with setns. Their output goes to memfds,
// so a chatty child never blocks on a full pipe while the test waits for it.
#include "fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

namespace e2e {
namespace {

using clock = std::chrono::steady_clock;

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

int make_memfd(const char *name) { return memfd_create(name, MFD_CLOEXEC); }

std::string read_memfd(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return text;
}

// Moves each (source, target) pair into place without one clobbering
// another, clears close-on-exec on the targets and closes everything else.
void install_fds(const std::vector<std::pair<int, int>> &moves, int keep_below) {
    std::vector<std::pair<int, int>> high;
    for (auto [src, dst] : moves) high.emplace_back(fcntl(src, F_DUPFD_CLOEXEC, 200), dst);
    for (auto [src, dst] : high) dup2(src, dst);
    close_range(static_cast<unsigned>(keep_below), ~0U, 0);
}

std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Waits for pid until deadline; returns true and the status when it ended.
bool wait_deadline(pid_t pid, clock::time_point deadline, int *status) {
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
            *status = status_of(ws);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    int ws;
    if (waitpid(pid, &ws, WNOHANG) != 0) return;  // already reaped (or not ours)
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

void close_test_pipe_ends();
void die_with_test_process(pid_t test_pid);
std::string shared_copy(const std::string &original);

// Forks a child that joins the network namespace at ns_path, runs fn and
// leaves its out in a memfd. Returns the pid; *out_fd receives the memfd.
pid_t fork_fn(const std::string &ns_path, const ChildFn &fn, int *out_fd) {
    int mfd = make_memfd("fn-out");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        die_with_test_process(parent);
        close_test_pipe_ends();
        int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) < 0) {
            perror("fixture: setns");
            _exit(120);
        }
        close(ns);
        signal(SIGPIPE, SIG_IGN);
        std::string out;
        int st = fn(out);
        ssize_t off = 0;
        while (off < static_cast<ssize_t>(out.size())) {
            ssize_t n = write(mfd, out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += n;
        }
        _exit(st);
    }
    if (out_fd) {
        *out_fd = mfd;
    } else {
        close(mfd);
    }
    return pid;
}

FnResult finish_fn(pid_t pid, int mfd, ms timeout) {
    FnResult r;
    r.status = wait_pid(pid, timeout);
    r.out = read_memfd(mfd);
    close(mfd);
    return r;
}

// The test's ends of the programs' exit and ready pipes. A child forked to
// run a lambda (or to be a guest) never execs, so close-on-exec does not
// apply: it closes these itself, or it would keep an exit pipe open and the
// program would never see the hang-up that ends it.
std::vector<int> &test_pipe_ends() {
    static std::vector<int> fds;
    return fds;
}

void forget_pipe_end(int fd) {
    auto &fds = test_pipe_ends();
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

void close_test_pipe_ends() {
    for (int fd : test_pipe_ends()) close(fd);
}

// A test that writes to a peer that has gone must fail, not die of SIGPIPE
// before its destructors clean up.
const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Children that never exec (guests, lambdas) end with the test process even
// when it dies without running its destructors.
void die_with_test_process(pid_t test_pid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != test_pid) _exit(125);
}

std::atomic<int> netns_counter{0};

// Removes namespaces and resolv.conf folders that an earlier, killed test
// run left behind (their owning test process no longer exists).
void sweep_stale_namespaces() {
    static bool done = false;
    if (done) return;
    done = true;
    for (const char *dir : {"/run/netns", "/etc/netns"}) {
        DIR *d = opendir(dir);
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            int owner = 0, n = 0;
            if (sscanf(e->d_name, "tw%d-%d", &owner, &n) != 2) continue;
            if (kill(owner, 0) == 0 || errno != ESRCH) continue;
            std::string name = e->d_name;
            if (std::string(dir) == "/run/netns") {
                run({"ip", "netns", "del", name}, 5s);
            } else {
                run({"rm", "-rf", std::string(dir) + "/" + name}, 5s);
            }
        }
        closedir(d);
    }
}

// Sanitizer settings for a run of the program under test, as an "env"
// prefix (ignored by the normal build). The reasons for each setting:
// - fast_unwind_on_malloc=0: libslirp and GLib are built without frame
//   pointers, so the fast unwinder loses the stack at g_malloc and a leak
//   report (or a suppression) could not name the caller.
// - suppressions: sanitizer.supp, empty today (it says what may go there).
// - detect_leaks=0 with the sandbox or the seccomp filter: LeakSanitizer
//   reads /proc/self/maps and stops the process's threads with ptrace at
//   exit; after pivot_root there is no /proc, and the seccomp filter kills
//   the process on ptrace and prctl. Those runs still check every memory
//   error; leaks are covered by the other runs and by the valgrind test.
// - abort_on_error=0 and halt_on_error=1: a report ends the program with
//   status 1, and the fixture fails the test when it finds one in the
//   program's standard error (sanitizer_report below).
std::vector<std::string> sanitizer_env(const std::vector<std::string> &args) {
    bool confined = false;
    for (const std::string &a : args) {
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
        std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
        for (const char *full : {"enable-sandbox", "create-sandbox", "enable-seccomp"}) {
            if (std::string(full).compare(0, name.size(), name) == 0) confined = true;
        }
    }
    std::string asan = "ASAN_OPTIONS=fast_unwind_on_malloc=0:abort_on_error=0:halt_on_error=1:detect_leaks=";
    asan += confined ? "0" : "1";
    return {"env", asan,
            "LSAN_OPTIONS=print_suppressions=0:suppressions=" + shared_copy(TW_SOURCE_DIR "/tests/e2e/sanitizer.supp"),
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
}

// The first sanitizer report in a program's standard error, or "".
std::string sanitizer_report(const std::string &err) {
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "AddressSanitizer:DEADLYSIGNAL", "ERROR: UndefinedBehaviorSanitizer"}) {
        size_t at = err.find(mark);
        if (at != std::string::npos) return err.substr(at > 200 ? at - 200 : 0, 4000);
    }
    return "";
}

}  // namespace

RunResult run(const std::vector<std::string> &argv, ms timeout, const std::string &stdin_text) {
    RunResult r;
    int in = make_memfd("stdin"), out = make_memfd("stdout"), err = make_memfd("stderr");
    if (!stdin_text.empty() && write(in, stdin_text.data(), stdin_text.size()) < 0) perror("fixture: write");
    lseek(in, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        install_fds({{in, 0}, {out, 1}, {err, 2}}, 3);
        auto v = c_argv(argv);
        execvp(v[0], v.data());
        perror(v[0]);
        _exit(127);
    }
    close(in);
    r.status = wait_pid(pid, timeout);
    r.out = read_memfd(out);
    r.err = read_memfd(err);
    close(out);
    close(err);
    return r;
}

int wait_pid(pid_t pid, ms timeout) {
    int status = -1;
    if (wait_deadline(pid, clock::now() + timeout, &status)) return status;
    kill_and_reap(pid);
    return -1;
}

bool wait_until(const std::function<bool()> &pred, ms timeout) {
    auto deadline = clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(20ms);
    }
}

namespace {

// True when every directory above path can be searched, and path itself read
// and executed, by users other than its owner.
bool reachable_by_others(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
        if (stat(path.substr(0, slash).c_str(), &st) < 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    return true;
}

std::string &shared_dir() {
    static std::string dir;
    return dir;
}

void remove_shared_dir() {
    if (!shared_dir().empty()) e2e::run({"rm", "-rf", shared_dir()}, 5s);
}

// The file at original, or, when the unprivileged user of the rootless tests
// cannot reach it (a checkout under a private home directory), a copy in a
// world-readable temporary directory that is removed when the tests end.
std::string shared_copy(const std::string &original) {
    if (reachable_by_others(original)) return original;
    if (shared_dir().empty()) {
        char tmpl[] = "/tmp/tw-shared-XXXXXX";
        if (!mkdtemp(tmpl)) return original;
        chmod(tmpl, 0755);
        shared_dir() = tmpl;
        atexit(remove_shared_dir);
    }
    std::string copy = shared_dir() + "/" + original.substr(original.rfind('/') + 1);
    if (access(copy.c_str(), F_OK) != 0) {
        e2e::run({"cp", original, copy}, 20s);
        chmod(copy.c_str(), 0755);
    }
    return copy;
}

}  // namespace

std::string tapwarden_binary() {
    // TW_TAPWARDEN names another build of the program to test (test.sh runs
    // the tests of several queues against its ThreadSanitizer build, whose
    // test binaries could not enter namespaces themselves).
    static const std::string path = shared_copy(getenv("TW_TAPWARDEN") != nullptr && *getenv("TW_TAPWARDEN") != '\0'
                                                    ? getenv("TW_TAPWARDEN")
                                                    : TAPWARDEN_BINARY);
    return path;
}
std::string tool_path(const std::string &name) { return std::string(TW_TOOL_DIR) + "/" + name; }

// ---- HostNetns ----

HostNetns::HostNetns() {
    sweep_stale_namespaces();
    name_ = "tw" + std::to_string(getpid()) + "-" + std::to_string(netns_counter++);
    e2e::run({"ip", "netns", "del", name_}, 5s);
    RunResult r = e2e::run({"ip", "netns", "add", name_}, 10s);
    if (r.status != 0) fprintf(stderr, "fixture: ip netns add %s: %s", name_.c_str(), r.err.c_str());
    e2e::run({"ip", "-n", name_, "link", "set", "lo", "up"}, 10s);
}

HostNetns::~HostNetns() {
    for (pid_t p : children_) kill_and_reap(p);
    // Whatever else still runs inside (the program, its child, servers).
    for (int round = 0; round < 3; round++) {
        RunResult pids = e2e::run({"ip", "netns", "pids", name_}, 5s);
        if (pids.out.empty()) break;
        size_t pos = 0;
        while (pos < pids.out.size()) {
            size_t end = pids.out.find('\n', pos);
            if (end == std::string::npos) end = pids.out.size();
            int p = atoi(pids.out.substr(pos, end - pos).c_str());
            if (p > 0) kill(p, SIGKILL);
            pos = end + 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    e2e::run({"ip", "netns", "del", name_}, 10s);
    e2e::run({"rm", "-rf", "/etc/netns/" + name_}, 5s);
}

void HostNetns::set_resolv_conf(const std::string &text) {
    std::string dir = "/etc/netns/" + name_;
    mkdir("/etc/netns", 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/resolv.conf";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        return;
    }
    fputs(text.c_str(), f);
    fclose(f);
}

std::vector<std::string> HostNetns::exec_prefix() const { return {"ip", "netns", "exec", name_}; }

RunResult HostNetns::run(const std::vector<std::string> &argv, ms timeout) const {
    std::vector<std::string> full = exec_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return e2e::run(full, timeout);
}

FnResult HostNetns::run_fn(const ChildFn &fn, ms timeout) const {
    int mfd = -1;
    pid_t pid = fork_fn("/run/netns/" + name_, fn, &mfd);
    return finish_fn(pid, mfd, timeout);
}

pid_t HostNetns::spawn_fn(const ChildFn &fn) {
    pid_t pid = fork_fn("/run/netns/" + name_, fn, nullptr);
    children_.push_back(pid);
    return pid;
}

// ---- Guest ----

Guest::Guest(std::optional<uid_t> as_user) {
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) < 0) return;
    pid_t test_pid = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        close_test_pipe_ends();
        close(sync[0]);
        if (as_user) {
            if (setgroups(0, nullptr) < 0 || setgid(*as_user) < 0 || setuid(*as_user) < 0) _exit(121);
            // Changing identity clears the dumpable flag, which would leave
            // /proc/self/uid_map owned by root.
            prctl(PR_SET_DUMPABLE, 1);
        }
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) < 0) {
            perror("fixture: unshare");
            _exit(122);
        }
        auto put = [](const char *path, const std::string &text) {
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            perror("fixture: id map");
            _exit(123);
        }
        // Set last: changing identity above clears the parent-death signal.
        die_with_test_process(test_pid);
        if (write(sync[1], "x", 1) != 1) _exit(124);
        close(sync[1]);
        for (;;) pause();
    }
    close(sync[1]);
    char c;
    pollfd p{sync[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(sync[0], &c, 1) != 1) {
        fprintf(stderr, "fixture: guest did not start\n");
        kill_and_reap(pid_);
        pid_ = -1;
    }
    close(sync[0]);
}

Guest::~Guest() {
    for (pid_t p : children_) kill_and_reap(p);
    kill_and_reap(pid_);
}

std::string Guest::netns_path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
std::string Guest::userns_path() const { return "/proc/" + std::to_string(pid_) + "/ns/user"; }

RunResult Guest::run(const std::vector<std::string> &argv, ms timeout) const {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(pid_), "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return e2e::run(full, timeout);
}

FnResult Guest::run_fn(const ChildFn &fn, ms timeout) const {
    int mfd = -1;
    pid_t pid = fork_fn(netns_path(), fn, &mfd);
    return finish_fn(pid, mfd, timeout);
}

pid_t Guest::spawn_fn(const ChildFn &fn) {
    pid_t pid = fork_fn(netns_path(), fn, nullptr);
    children_.push_back(pid);
    return pid;
}

pid_t Guest::spawn(const std::vector<std::string> &argv) {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(pid_), "-n", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        install_fds({{devnull, 0}, {devnull, 1}, {2, 2}}, 3);
        auto v = c_argv(full);
        execvp(v[0], v.data());
        _exit(127);
    }
    children_.push_back(pid);
    return pid;
}

std::string guest_ipv6_address(const Guest &guest) {
    const std::regex global("\"local\":\"(fd00::[0-9a-f:]+)\",\"prefixlen\":64,\"scope\":\"global\"");
    std::string seen;
    std::smatch m;
    bool ok = wait_until(
        [&] {
            seen = guest.run({"ip", "-j", "-6", "addr", "show", "dev", "tap0"}).out;
            return std::regex_search(seen, m, global) && seen.find("tentative") == std::string::npos;
        },
        15s);
    return ok ? m[1].str() : "";
}

int fd_count(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

ScratchDir::ScratchDir(const std::string &tag) {
    std::string tmpl = "/tmp/tw-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
        path = tmpl;
        chmod(path.c_str(), 0777);
    }
}

ScratchDir::~ScratchDir() {
    if (!path.empty()) run({"rm", "-rf", path}, 5s);
}

// ---- Tapwarden ----

Tapwarden::Tapwarden(const HostNetns &host, const std::vector<std::string> &args, TapwardenSetup setup) {
    int exit_p[2] = {-1, -1}, ready_p[2] = {-1, -1};
    if (setup.exit_fd && pipe2(exit_p, O_CLOEXEC) < 0) return;
    if (setup.ready_fd && pipe2(ready_p, O_CLOEXEC) < 0) return;
    out_fd_ = make_memfd("tapwarden-out");
    err_fd_ = make_memfd("tapwarden-err");
    if (setup.as_user) chmod("/dev/net/tun", 0666);

    std::vector<std::string> argv = host.exec_prefix();
    if (setup.as_user) {
        std::string id = std::to_string(*setup.as_user);
        argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    std::vector<std::string> env = sanitizer_env(args);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), setup.wrapper.begin(), setup.wrapper.end());
    argv.push_back(tapwarden_binary());
    if (setup.exit_fd) argv.push_back("--exit-fd=3");
    if (setup.ready_fd) argv.push_back("--ready-fd=4");
    argv.insert(argv.end(), args.begin(), args.end());

    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::vector<std::pair<int, int>> moves = {{devnull, 0}, {out_fd_, 1}, {err_fd_, 2}};
        if (setup.exit_fd) moves.emplace_back(exit_p[0], 3);
        if (setup.ready_fd) moves.emplace_back(ready_p[1], 4);
        install_fds(moves, setup.ready_fd ? 5 : (setup.exit_fd ? 4 : 3));
        auto v = c_argv(argv);
        execvp(v[0], v.data());
        perror(v[0]);
        _exit(127);
    }
    if (setup.exit_fd) {
        close(exit_p[0]);
        exit_w_ = exit_p[1];
        test_pipe_ends().push_back(exit_w_);
    }
    if (setup.ready_fd) {
        close(ready_p[1]);
        ready_r_ = ready_p[0];
        test_pipe_ends().push_back(ready_r_);
    }
}

Tapwarden::~Tapwarden() {
    if (!reaped_ && pid_ > 0) {
        if (exit_w_ >= 0) {
            forget_pipe_end(exit_w_);
            close(exit_w_);
            exit_w_ = -1;
            int st;
            if (wait_deadline(pid_, clock::now() + 5s, &st)) {
                reaped_ = true;
                status_ = st;
            }
        }
        if (!reaped_) kill_and_reap(pid_);
        reaped_ = true;
    }
    std::string report = sanitizer_report(err());
    if (!report.empty()) ADD_FAILURE() << "sanitizer report from the program under test:\n" << report;
    if (exit_w_ >= 0) {
        forget_pipe_end(exit_w_);
        close(exit_w_);
    }
    if (ready_r_ >= 0) {
        forget_pipe_end(ready_r_);
        close(ready_r_);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// Reads the ready pipe into ready_buf_ until something has arrived (or, with
// to_end, until end of file), bounded by timeout.
void Tapwarden::read_ready(ms timeout, bool to_end) {
    auto deadline = clock::now() + timeout;
    while (ready_r_ >= 0 && (to_end || ready_buf_.empty())) {
        auto left = std::chrono::duration_cast<ms>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd p{ready_r_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[64];
        ssize_t n = read(ready_r_, buf, sizeof buf);
        if (n <= 0) break;
        ready_buf_.append(buf, static_cast<size_t>(n));
    }
}

bool Tapwarden::wait_ready(ms timeout) {
    read_ready(timeout, false);
    return !ready_buf_.empty() && ready_buf_[0] == '1';
}

std::string Tapwarden::ready_bytes(ms timeout) {
    read_ready(timeout, true);
    return ready_buf_;
}

int Tapwarden::stop(ms timeout) {
    if (exit_w_ >= 0) {
        forget_pipe_end(exit_w_);
        close(exit_w_);
        exit_w_ = -1;
    }
    return wait_exit(timeout);
}

int Tapwarden::wait_exit(ms timeout) {
    if (reaped_) return status_;
    int st;
    if (!wait_deadline(pid_, clock::now() + timeout, &st)) return -1;
    reaped_ = true;
    status_ = st;
    return status_;
}

bool Tapwarden::running() const {
    if (reaped_ || pid_ <= 0) return false;
    int ws;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = status_of(ws);
        return false;
    }
    return r == 0;
}

std::string Tapwarden::out() const { return read_memfd(out_fd_); }
std::string Tapwarden::err() const { return read_memfd(err_fd_); }

bool Tapwarden::wait_err(const std::string &text, ms timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

bool Tapwarden::wait_out(const std::string &text, ms timeout) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

RunResult run_tapwarden(const std::vector<std::string> &args, ms timeout) {
    std::vector<std::string> argv = sanitizer_env(args);
    argv.push_back(tapwarden_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, timeout);
    std::string report = sanitizer_report(r.err);
    if (!report.empty()) ADD_FAILURE() << "sanitizer report from the program under test:\n" << report;
    return r;
}

// ---- sockets ----

bool parse_addr(const std::string &addr, int port, sockaddr_storage *ss, socklen_t *len) {
    memset(ss, 0, sizeof *ss);
    if (addr.find(':') != std::string::npos) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *s6;
        return inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) == 1;
    }
    auto *s4 = reinterpret_cast<sockaddr_in *>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *s4;
    return inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) == 1;
}

namespace {

int ms_left(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<ms>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Runs op with fd non-blocking, restoring the flags afterwards.
template <typename F>
auto nonblocking(int fd, F op) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto r = op();
    fcntl(fd, F_SETFL, flags);
    return r;
}

}  // namespace

int tcp_listen(const std::string &addr, int port, int backlog) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parse_addr(addr, port, &ss, &len)) return -1;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect(const std::string &addr, int port, ms timeout) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parse_addr(addr, port, &ss, &len)) return -1;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = nonblocking(fd, [&] {
        if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) return 0;
        if (errno != EINPROGRESS) return -1;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        return err == 0 ? 0 : -1;
    });
    if (rc < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udp_socket(const std::string &addr, int port) {
    sockaddr_storage ss;
    socklen_t len;
    if (!parse_addr(addr, port, &ss, &len)) return -1;
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int local_port(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return -1;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

bool write_all(int fd, const void *data, size_t len, ms timeout) {
    auto deadline = clock::now() + timeout;
    const char *p = static_cast<const char *>(data);
    return nonblocking(fd, [&] {
        size_t off = 0;
        while (off < len) {
            ssize_t n = write(fd, p + off, len - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd pf{fd, POLLOUT, 0};
            int left = ms_left(deadline);
            if (left == 0 || poll(&pf, 1, left) == 0) return false;
        }
        return true;
    });
}

std::string read_all(int fd, ms timeout, size_t max) {
    auto deadline = clock::now() + timeout;
    std::string text;
    nonblocking(fd, [&] {
        std::vector<char> buf(65536);
        while (text.size() < max) {
            ssize_t n = read(fd, buf.data(), std::min(buf.size(), max - text.size()));
            if (n > 0) {
                text.append(buf.data(), static_cast<size_t>(n));
                continue;
            }
            if (n == 0) break;
            if (errno != EAGAIN && errno != EINTR) break;
            pollfd pf{fd, POLLIN, 0};
            int left = ms_left(deadline);
            if (left == 0 || poll(&pf, 1, left) == 0) break;
        }
        return 0;
    });
    return text;
}

int accept_one(int listen_fd, ms timeout) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace e2e

// What a process inside the target's namespaces, or the confined engine
// itself, can do against the confinement: trace the engine or read its
// memory, write under the sandbox's mounts, open a file only root may read,
// create namespaces. Run as root and as nobody (the rootless case), with and
// without the sandbox, against the real engine serving a guest.
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_helpers.hpp"
#include "confine_helpers.hpp"
#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using confine_e2e::Confined;
using confine_e2e::read_text;

// The start of the engine's first mapping, read as root from outside: an
// address that a permitted reader could read.
unsigned long first_mapping(pid_t pid)
{
    std::string maps = read_text("/proc/" + std::to_string(pid) + "/maps");
    return std::stoul(maps.substr(0, maps.find('-')), nullptr, 16);
}

// Joins the guest's user namespace (after the network namespace that the
// fixture has joined), as nobody when rootless. Returns false if it could not.
bool join_guest_user_ns(pid_t guest, bool rootless)
{
    if (rootless && (setgroups(0, nullptr) != 0 || setresgid(e2e::NOBODY, e2e::NOBODY, e2e::NOBODY) != 0 ||
                     setresuid(e2e::NOBODY, e2e::NOBODY, e2e::NOBODY) != 0))
        return false;
    int fd = open(("/proc/" + std::to_string(guest) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWUSER) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// The errno of each way into the engine's memory, 0 for one that worked:
// "attach=E mem=E vm=E".
std::string try_to_reach(pid_t engine, unsigned long addr)
{
    std::string out;
    // A seize does not stop the engine; the tracer's exit detaches it.
    errno = 0;
    long r = ptrace(PTRACE_SEIZE, engine, nullptr, nullptr);
    out += "attach=" + std::to_string(r == 0 ? 0 : errno);

    char byte;
    int mem = open(("/proc/" + std::to_string(engine) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    int mem_err = mem < 0 ? errno : (pread(mem, &byte, 1, static_cast<off_t>(addr)) == 1 ? 0 : errno);
    if (mem >= 0)
        close(mem);
    out += " mem=" + std::to_string(mem_err);

    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void *>(addr), 1};
    out += " vm=" + std::to_string(process_vm_readv(engine, &local, 1, &remote, 1, 0) == 1 ? 0 : errno);
    return out;
}

struct ReachCase {
    const char *name;
    bool rootless;
    std::vector<std::string> flags;
};

TEST(ConfineEscape, NothingInTheTargetsNamespacesCanTraceOrReadTheEngine)
{
    const ReachCase cases[] = {
        {"root", false, {}},
        {"root, sandbox", false, {"--enable-sandbox"}},
        {"root, sandbox and seccomp", false, {"--enable-sandbox", "--enable-seccomp"}},
        {"nobody", true, {}},
        {"nobody, sandbox", true, {"--enable-sandbox"}},
        {"nobody, sandbox and seccomp", true, {"--enable-sandbox", "--enable-seccomp"}},
    };
    for (const ReachCase &k : cases) {
        SCOPED_TRACE(k.name);
        Confined c(k.rootless, k.flags, false);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        pid_t engine = c.tw->pid();
        unsigned long addr = first_mapping(engine);
        pid_t guest = c.guest.pid();
        bool rootless = k.rootless;
        e2e::FnResult r = c.guest.run_fn([engine, addr, guest, rootless](std::string &out) {
            if (!join_guest_user_ns(guest, rootless))
                return 1;
            out = try_to_reach(engine, addr);
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        // ptrace and process_vm_readv are refused with EPERM, opening
        // /proc/PID/mem with EACCES.
        EXPECT_EQ(r.out, "attach=" + std::to_string(EPERM) + " mem=" + std::to_string(EACCES) +
                             " vm=" + std::to_string(EPERM));
        // Root outside the namespaces still can (the tests' gdb relies on it).
        e2e::FnResult outside = c.host.run_fn([engine, addr](std::string &out) {
            out = try_to_reach(engine, addr);
            return 0;
        });
        EXPECT_EQ(outside.out, "attach=0 mem=0 vm=0");
        EXPECT_TRUE(c.tw->running());
        EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
    }
}

// Tries to write under every directory and regular file the sandboxed engine
// sees, as root from outside through /proc/PID/root (so the engine's mounts
// decide, not its privileges): a new file in each directory, an appending
// open of each file. Returns the paths where a write was possible, or where
// it was refused for another reason than a read-only mount's EROFS (a file
// created by mistake is removed again), and counts what it tried.
std::vector<std::string> writable_paths(pid_t engine, int *tried)
{
    namespace fs = std::filesystem;
    std::vector<std::string> writable;
    const std::string root = "/proc/" + std::to_string(engine) + "/root";
    std::error_code ec;
    auto try_dir = [&](const std::string &dir) {
        std::string probe = dir + "/tw-write-probe";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        (*tried)++;
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            writable.push_back(dir.substr(root.size()) + "/");
        } else if (errno != EROFS) {
            writable.push_back(dir.substr(root.size()) + "/ (" + strerror(errno) + ")");
        }
    };
    try_dir(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && *tried < 20000; it.increment(ec)) {
        const fs::path &p = it->path();
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            try_dir(p.string());
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            (*tried)++;
            if (fd >= 0) {
                close(fd);
                writable.push_back(p.string().substr(root.size()));
            } else if (errno != EROFS) {
                writable.push_back(p.string().substr(root.size()) + " (" + strerror(errno) + ")");
            }
        }
    }
    return writable;
}

TEST(ConfineEscape, NothingTheSandboxShowsCanBeWritten)
{
    for (bool rootless : {false, true}) {
        SCOPED_TRACE(rootless ? "nobody" : "root");
        Confined c(rootless, {"--enable-sandbox"}, false);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        int tried = 0;
        EXPECT_EQ(writable_paths(c.tw->pid(), &tried), std::vector<std::string>{});
        // The root, /etc and /run with what lies below them, at the least.
        EXPECT_GT(tried, 3);
        EXPECT_LT(tried, 20000) << "the walk was cut short";
        EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
    }
}

// The engine's children (the socket-file helper), from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> found;
    for (pid_t child; f >> child;)
        found.push_back(child);
    return found;
}

// True when pid has ended (gone, or a zombie waiting for its reaper).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string p, comm, state;
    return !(stat >> p >> comm >> state) || state == "Z";
}

// Makes the engine open path read-only through gdb (as root from outside);
// returns gdb's prints of the result and of errno, or what gdb said when it
// printed neither.
std::string open_in_engine(pid_t engine, const std::string &path)
{
    // The sandbox hides the program and its libraries from gdb's view through
    // the engine: they are read from the test's own root instead.
    e2e::RunResult gdb = e2e::run({"gdb", "-nx", "-batch", "-iex", "set sysroot /", "-p", std::to_string(engine), "-ex",
                                   "call (long)syscall(" + std::to_string(SYS_openat) + "L, " +
                                       std::to_string(AT_FDCWD) + "L, \"" + path + "\", 0L)",
                                   "-ex", "call (int)*__errno_location()"},
                                  30s);
    std::string prints;
    std::istringstream lines(gdb.out);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("$", 0) == 0)
            prints += l + "\n";
    if (prints.empty())
        prints = "<gdb printed no value>\n" + gdb.out + gdb.err;
    return prints;
}

// A root engine in the sandbox runs as nobody: a file only root may read is
// out of its reach, while it still binds a privileged port for a forward and
// its control socket's file, in a directory only root may change, is
// removed at its end however it ends.
TEST(ConfineEscape, ARootEngineInTheSandboxIsNobodyAndServesAsBefore)
{
    if (e2e::run({"gdb", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "gdb is not available";
    // The sandbox shows /etc, where the shadow file is one only root may
    // read (its group aside, which the engine is not in).
    const std::string secret = "/etc/shadow";
    struct stat st;
    if (stat(secret.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 0007) != 0)
        GTEST_SKIP() << secret << " is not a file only root may read here";
    // A directory only root may change (removed with what it holds, also
    // when an assertion fails).
    e2e::ScratchDir dir("rootdir");
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string sock = dir.path + "/api.sock";

    // How the engine ends: the exit descriptor, a stop signal, SIGKILL.
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        int signal;  // 0: the exit descriptor
    };
    const Case cases[] = {
        {"sandbox", {"--enable-sandbox"}, 0},
        {"sandbox and seccomp", {"--enable-sandbox", "--enable-seccomp"}, 0},
        {"sandbox and seccomp, SIGTERM", {"--enable-sandbox", "--enable-seccomp"}, SIGTERM},
        {"sandbox, engine killed", {"--enable-sandbox"}, SIGKILL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> flags = k.flags;
        flags.push_back("--api-socket=" + sock);
        Confined c(false, flags, false);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        pid_t engine = c.tw->pid();

        EXPECT_EQ(api_e2e::api_call(sock, api_e2e::add_request(R"({"proto":"tcp","host_addr":"127.0.0.1",)"
                                                               R"("host_port":80,"guest_port":80})")),
                  R"({"return":{"id":1}})");
        EXPECT_EQ(open_in_engine(engine, secret), "$1 = -1\n$2 = " + std::to_string(EACCES) + "\n");
        // A file anyone may read still opens (a descriptor number, no error).
        std::string readable = open_in_engine(engine, "/etc/resolv.conf");
        EXPECT_EQ(readable.rfind("$1 = -1", 0), std::string::npos) << readable;
        EXPECT_TRUE(c.tw->running());

        // The one helper that removes the socket file.
        std::vector<pid_t> helpers = children_of(engine);
        EXPECT_EQ(helpers.size(), 1u);
        if (k.signal == SIGKILL) {
            kill(engine, SIGKILL);
            EXPECT_EQ(c.tw->wait_exit(10s), 128 + SIGKILL);
            // The helper notices the engine's end on its own.
            EXPECT_TRUE(e2e::wait_until([&] { return access(sock.c_str(), F_OK) != 0; }, 5s)) << sock;
        } else {
            if (k.signal != 0)
                kill(engine, k.signal);
            EXPECT_EQ(k.signal != 0 ? c.tw->wait_exit(10s) : c.tw->stop(), 0) << c.tw->err();
            // Gone by the time the engine has exited.
            EXPECT_NE(access(sock.c_str(), F_OK), 0) << sock;
        }
        for (pid_t helper : helpers)
            EXPECT_TRUE(e2e::wait_until([&] { return ended(helper); }, 5s)) << helper;
        unlink(sock.c_str());
    }
}

}  // namespace

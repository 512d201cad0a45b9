// Confinement of the real engine: --enable-sandbox and --enable-seccomp, run
// as root and as nobody against a guest that nobody created (the rootless
// case), looked at from outside through /proc while the engine serves real
// traffic: TCP to the gateway, DNS through the forwarder to a responder on
// the private host loopback, control requests and a port forward.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "confine/test_blocked.hpp"
#include "confine_helpers.hpp"
#include "engine_helpers.hpp"
#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::FnResult;
using e2e::Guest;
using e2e::HostNetns;
using e2e::NOBODY;
using e2e::Tapwarden;
using e2e::TapwardenSetup;

using confine_test::BLOCKED_LINE;
using confine_e2e::Confined;
using confine_e2e::read_text;
using confine_e2e::RESOLV;
using e2e::ScratchDir;
using confine_e2e::status_field;

constexpr int ECHO_PORT = 5555;     // TCP echo on the host loopback (10.0.2.2 for the guest)
constexpr int FORWARD_PORT = 6006;  // host 127.0.0.1 -> guest 10.0.2.100
const unsigned char DNS_ANSWER[4] = {192, 0, 2, 77};

std::vector<std::string> dir_entries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return {"<opendir failed>"};
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Checks the sandbox from outside: capabilities, no-new-privileges, its own
// mount namespace with a read-only root that holds only etc and run.
// resolv is what /etc/resolv.conf must hold, null when it is a symlink
// (an absolute link target would be resolved against the reader's root).
// run is what /run shows: only the directory a resolv.conf link leads to.
void expect_sandboxed(pid_t pid, const std::string *resolv, const std::vector<std::string> &run = {})
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::string status = read_text(proc + "/status");
    for (const char *key : {"CapInh", "CapPrm", "CapEff", "CapBnd"})
        EXPECT_EQ(status_field(status, key), "0000000000000400") << key;
    EXPECT_EQ(status_field(status, "CapAmb"), "0000000000000000");
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    // Started by root, the engine has given up uid 0 for nobody; started by
    // nobody, it is nobody to the host, whatever it is in the target.
    EXPECT_EQ(status_field(status, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(status_field(status, "Gid"), "65534\t65534\t65534\t65534");
    std::string groups = status_field(status, "Groups");
    EXPECT_EQ(groups.find_first_not_of(' '), std::string::npos) << groups;

    char own[64] = {}, its[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/mnt", own, sizeof own - 1), 0);
    ASSERT_GT(readlink((proc + "/ns/mnt").c_str(), its, sizeof its - 1), 0);
    EXPECT_STRNE(own, its);

    EXPECT_EQ(dir_entries(proc + "/root"), (std::vector<std::string>{"etc", "run"}));
    EXPECT_EQ(dir_entries(proc + "/root/run"), run);
    if (resolv != nullptr) {
        EXPECT_EQ(read_text(proc + "/root/etc/resolv.conf"), *resolv);
    }

    // Every mount is the root or lies under /etc or /run; the root is a
    // read-only tmpfs, /etc and every mount below it (the fixture's
    // resolv.conf) and what /run shows read-only binds without suid,
    // devices or execution.
    std::istringstream mounts(read_text(proc + "/mountinfo"));
    std::string line;
    int seen = 0;
    int below = 0;
    while (std::getline(mounts, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, opts;
        f >> id >> parent >> dev >> root >> point >> opts;
        std::string rest = line.substr(line.find(" - ") + 3);
        SCOPED_TRACE(line);
        if (point == "/") {
            EXPECT_EQ(rest.rfind("tmpfs ", 0), 0u);
            EXPECT_EQ(opts.rfind("ro,", 0), 0u);
            seen++;
        } else if (point == "/etc") {
            EXPECT_EQ(opts.rfind("ro,nosuid,nodev,noexec", 0), 0u);
            seen++;
        } else {
            EXPECT_TRUE(point.rfind("/etc/", 0) == 0 || point.rfind("/run/", 0) == 0);
            EXPECT_EQ(opts.rfind("ro,nosuid,nodev,noexec", 0), 0u);
            below++;
        }
    }
    EXPECT_EQ(seen, 2);
    // The fixture's resolv.conf is a mount of its own below /etc (the
    // resolver cases replace /etc and /run with trees that have none).
    if (resolv != nullptr) {
        EXPECT_GT(below, 0);
    }
}

// Serves one connection on listen_fd (waiting up to 20 s for it): reads one
// message and writes back prefix + message. Returns 0 when the reply went out.
int reply_once(int listen_fd, const std::string &prefix)
{
    int c = e2e::accept_one(listen_fd, 20s);
    if (c < 0)
        return 1;
    char buf[256];
    ssize_t n = read(c, buf, sizeof buf);
    std::string reply = prefix + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return e2e::write_all(c, reply.data(), reply.size()) ? 0 : 1;
}

// A TCP echo server on the host loopback: one connection, replies "echo:" + data.
pid_t spawn_echo(HostNetns &host)
{
    return host.spawn_fn([](std::string &) {
        return reply_once(e2e::tcp_listen("127.0.0.1", ECHO_PORT), "echo:");
    });
}

// TCP from the guest to the gateway reaches the host's echo server.
void expect_tcp_to_gateway(Confined &c)
{
    pid_t server = spawn_echo(c.host);
    FnResult r = c.guest.run_fn([](std::string &out) {
        int fd = engine_e2e::connect_retry("10.0.2.2", ECHO_PORT, 10s);
        if (fd < 0 || !e2e::write_all(fd, "ping", 4))
            return 1;
        out = e2e::read_all(fd, 10s);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "echo:ping");
    EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
}

// A DNS responder on the host loopback (the engine's resolv.conf names it):
// answers every query with DNS_ANSWER and ends 2 s after the last one. (A
// forked helper holds the test's end of the exit pipe while it lives, so it
// must be gone before the engine is stopped.)
pid_t spawn_dns_responder(HostNetns &host)
{
    return host.spawn_fn([](std::string &) {
        int u = e2e::udp_socket("127.0.0.1", 53);
        if (u < 0)
            return 1;
        for (int i = 0; i < 100; i++) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, i == 0 ? 20000 : 2000) != 1)
                break;
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(u, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 12)
                continue;
            std::string a = engine_e2e::dns_a_answer(q, static_cast<size_t>(n), DNS_ANSWER);
            sendto(u, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        return 0;
    });
}

// DNS from the guest through the forwarder 10.0.2.3 gets the responder's answer.
void expect_dns_through_forwarder(Confined &c)
{
    pid_t responder = spawn_dns_responder(c.host);
    FnResult r = c.guest.run_fn([](std::string &out) {
        int u = e2e::udp_socket("0.0.0.0", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, "10.0.2.3", &to.sin_addr);
        const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                             "\x07" "confine" "\x04" "test" "\x00" "\x00\x01\x00\x01";
        for (int attempt = 0; attempt < 20; attempt++) {
            sendto(u, query, sizeof query - 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 500) != 1)
                continue;
            unsigned char a[512];
            ssize_t n = recv(u, a, sizeof a, 0);
            if (n >= 16 && a[0] == 0x12 && a[1] == 0x34) {
                out = std::to_string(a[n - 4]) + "." + std::to_string(a[n - 3]) + "." +
                      std::to_string(a[n - 2]) + "." + std::to_string(a[n - 1]);
                return 0;
            }
        }
        return 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "192.0.2.77");
    EXPECT_EQ(e2e::wait_pid(responder, 25s), 0);
}

// One request on the control socket; returns the reply ("" on failure).
std::string api_request(const std::string &path, const std::string &request)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        !e2e::write_all(fd, request.data(), request.size())) {
        if (fd >= 0)
            close(fd);
        return "";
    }
    std::string reply = e2e::read_all(fd, 10s);
    close(fd);
    return reply;
}

// A forward added over the control socket carries a connection from the
// host loopback to a server in the guest; the list shows it.
void expect_api_and_forward(Confined &c)
{
    pid_t server = c.guest.spawn_fn([](std::string &) {
        return reply_once(e2e::tcp_listen("0.0.0.0", FORWARD_PORT), "guest:");
    });
    std::string port = std::to_string(FORWARD_PORT);
    EXPECT_EQ(api_request(c.api_path, "{\"execute\":\"add_hostfwd\",\"arguments\":{\"proto\":\"tcp\","
                                      "\"host_addr\":\"127.0.0.1\",\"host_port\":" +
                                          port + ",\"guest_port\":" + port + "}}"),
              "{\"return\":{\"id\":1}}");
    EXPECT_EQ(api_request(c.api_path, "{\"execute\":\"list_hostfwd\"}"),
              "{\"entries\":[{\"id\":1,\"proto\":\"tcp\",\"host_addr\":\"127.0.0.1\","
              "\"host_port\":" +
                  port + ",\"guest_addr\":\"10.0.2.100\",\"guest_port\":" + port + "}]}");
    FnResult r = c.host.run_fn([](std::string &out) {
        // The guest's server may still be starting: retry until it answers.
        for (int attempt = 0; attempt < 50 && out.empty(); attempt++) {
            int fd = engine_e2e::connect_retry("127.0.0.1", FORWARD_PORT, 5s);
            if (fd < 0 || !e2e::write_all(fd, "hi", 2))
                return 1;
            out = e2e::read_all(fd, 5s);
            close(fd);
            if (out.empty())
                std::this_thread::sleep_for(100ms);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "guest:hi");
    EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
}

// The lines of text that start with prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line + "\n");
    return found;
}

// The messages of a failed or warning confinement step.
void expect_no_confinement_messages(const Tapwarden &tw)
{
    std::string err = tw.err();
    for (const char *bad : {"sandbox", "cannot", "failed", "seccomp", "prctl", "capset"})
        EXPECT_EQ(err.find(bad), std::string::npos) << bad << " in:\n" << err;
}

struct UserCase {
    const char *name;
    bool rootless;
};
const UserCase USER_CASES[] = {{"root", false}, {"nobody (rootless)", true}};

TEST(Confine, SandboxConfinesTheEngineAndItStillServes)
{
    for (const UserCase &u : USER_CASES) {
        SCOPED_TRACE(u.name);
        Confined c(u.rootless, {"--enable-sandbox"}, false);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        // Looked at right after the ready byte, without waiting: confinement
        // is complete before the byte is written.
        expect_sandboxed(c.tw->pid(), &RESOLV);
        EXPECT_EQ(status_field(read_text("/proc/" + std::to_string(c.tw->pid()) + "/status"), "Seccomp"),
                  "0");
        expect_tcp_to_gateway(c);
        expect_dns_through_forwarder(c);
        expect_no_confinement_messages(*c.tw);
        EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
        EXPECT_EQ(c.tw->ready_bytes(), "1");
    }
}

// The sandbox's mount namespace sends nothing back to the host's: a root
// engine (whose new namespace is of the host's own user namespace, where
// the host's shared mounts stay shared) that detaches its old root must
// not unmount the host's copies of what lay below it. A named network
// namespace of the host (its file under /run/netns, a mount of its own)
// is still there, during the engine's life and after it. The engine runs
// in the test's own mount namespace, as a supervisor starts it (ip netns
// exec, which starts it everywhere else here, gives it a namespace of
// slaves, where nothing propagates back anyway); only its network
// namespace is the private one, and no guest traffic is sent.
TEST(Confine, TheSandboxLeavesTheHostsMountsAlone)
{
    e2e::HostNetns named;  // a namespace of the host's, not the engine's
    auto usable = [&] { return named.run_fn([](std::string &) { return 0; }, 10s).status == 0; };
    ASSERT_TRUE(usable());
    const std::string own_mounts = "--mount=/proc/" + std::to_string(getpid()) + "/ns/mnt";
    Confined c(false, {"--enable-sandbox"}, false, {"nsenter", own_mounts, "--"});
    ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
    EXPECT_TRUE(usable()) << "the host's named namespace is gone while the engine runs";
    EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
    EXPECT_TRUE(usable()) << "the host's named namespace is gone after the engine";
}

TEST(Confine, SeccompFilterIsInForceAndTheEngineStillServes)
{
    for (const UserCase &u : USER_CASES) {
        SCOPED_TRACE(u.name);
        Confined c(u.rootless, {"--enable-seccomp"}, true);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        std::string status = read_text("/proc/" + std::to_string(c.tw->pid()) + "/status");
        EXPECT_EQ(status_field(status, "Seccomp"), "2");
        EXPECT_EQ(status_field(status, "Seccomp_filters"), "1");
        // The blocked line is on standard output, whole, by the ready byte.
        EXPECT_EQ(lines_with(c.tw->out(), "seccomp:"), std::vector<std::string>{BLOCKED_LINE});
        expect_tcp_to_gateway(c);
        expect_dns_through_forwarder(c);
        expect_api_and_forward(c);
        expect_no_confinement_messages(*c.tw);
        EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
        EXPECT_EQ(lines_with(c.tw->out(), "seccomp:"), std::vector<std::string>{BLOCKED_LINE});
    }
}

TEST(Confine, BothTogetherWithApiSocketAndPortForward)
{
    for (const UserCase &u : USER_CASES) {
        SCOPED_TRACE(u.name);
        Confined c(u.rootless, {"--enable-sandbox", "--enable-seccomp"}, true);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        expect_sandboxed(c.tw->pid(), &RESOLV);
        EXPECT_EQ(status_field(read_text("/proc/" + std::to_string(c.tw->pid()) + "/status"), "Seccomp"),
                  "2");
        EXPECT_EQ(lines_with(c.tw->out(), "seccomp:"), std::vector<std::string>{BLOCKED_LINE});
        expect_api_and_forward(c);
        expect_tcp_to_gateway(c);
        expect_dns_through_forwarder(c);
        expect_no_confinement_messages(*c.tw);
        EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
    }
}

// Inside the sandbox the control socket's path is no longer visible, yet
// its file goes at every normal end, as root and rootless; nothing else is
// left in its directory.
TEST(Confine, ControlSocketFileIsRemovedAtTheEndInsideTheSandbox)
{
    struct End {
        const char *name;
        int signal;  // 0: the exit descriptor closes
    };
    const End ends[] = {{"exit descriptor", 0}, {"SIGTERM", SIGTERM}};
    for (const UserCase &u : USER_CASES) {
        for (const End &end : ends) {
            SCOPED_TRACE(std::string(u.name) + ", " + end.name);
            Confined c(u.rootless, {"--enable-sandbox", "--enable-seccomp"}, true);
            ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
            struct stat st;
            ASSERT_EQ(lstat(c.api_path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(api_request(c.api_path, "{\"execute\":\"list_hostfwd\"}"), "{\"entries\":[]}");
            int status;
            if (end.signal == 0) {
                status = c.tw->stop();
            } else {
                ASSERT_EQ(kill(c.tw->pid(), end.signal), 0);
                status = c.tw->wait_exit();
            }
            EXPECT_EQ(status, 0) << c.tw->err();
            EXPECT_NE(lstat(c.api_path.c_str(), &st), 0) << c.api_path << " is still there";
            std::vector<std::string> left;
            if (DIR *d = opendir(c.scratch.path.c_str())) {
                while (dirent *entry = readdir(d))
                    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                        left.push_back(entry->d_name);
                closedir(d);
            }
            EXPECT_TRUE(left.empty()) << left.size() << " entries left, first " << (left.empty() ? "" : left[0]);
        }
    }
}

// A denied call made by the engine itself ends it with SIGSYS; an allowed
// one does not, and clone3 fails with ENOSYS. The call is injected from
// outside with gdb, which attaches by ptrace as root and makes the engine
// run syscall(); the product carries no test hook for it.
TEST(Confine, ADeniedCallKillsTheEngine)
{
    if (e2e::run({"gdb", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "gdb is not available";
    struct Case {
        const char *name;
        long nr;
        long arg0;
        bool killed;
        std::string returned;  // gdb's print of the result and of errno, when not killed
    };
    const Case cases[] = {
        {"getppid (allowed)", SYS_getppid, 0, false, "$1 = " + std::to_string(getpid())},
        {"execve", SYS_execve, 0, true, ""},
        {"unshare", SYS_unshare, 0, true, ""},
        {"prctl", SYS_prctl, 0, true, ""},
        {"clone(CLONE_NEWUSER)", SYS_clone, CLONE_NEWUSER | SIGCHLD, true, ""},
        {"clone(CLONE_NEWNET)", SYS_clone, CLONE_NEWNET | SIGCHLD, true, ""},
        {"clone3", SYS_clone3, 0, false, "$1 = -1\n$2 = " + std::to_string(ENOSYS) + "\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Confined c(false, {"--enable-seccomp"}, false);
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        std::string call = "call (long)syscall(" + std::to_string(k.nr) + "L, " + std::to_string(k.arg0) + "L, 0L, 0L)";
        e2e::RunResult gdb = e2e::run({"gdb", "-nx", "-batch", "-p", std::to_string(c.tw->pid()), "-ex", call,
                                       "-ex", "call (int)*__errno_location()"},
                                      30s);
        if (k.killed) {
            EXPECT_EQ(c.tw->wait_exit(10s), 128 + SIGSYS) << c.tw->err() << gdb.out << gdb.err;
        } else {
            EXPECT_NE(gdb.out.find(k.returned), std::string::npos) << gdb.out << gdb.err;
            EXPECT_TRUE(c.tw->running());
            expect_tcp_to_gateway(c);
            EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
        }
    }
}

// The resolver check on a real engine: /etc/resolv.conf is made a symlink in
// a private mount namespace (an overlay over /etc), pointing into /run (a
// private tmpfs) or elsewhere (a private tmpfs on the scratch directory).
TEST(Confine, ResolvConfSymlinkIntoRunIsQuietElsewhereWarns)
{
    struct Case {
        const char *name;
        bool into_run;
    };
    for (const Case &k : {Case{"into /run", true}, Case{"elsewhere", false}}) {
        SCOPED_TRACE(k.name);
        ScratchDir mnt("confine");  // mounted over (privately) to hold the overlay and the target
        std::string target = k.into_run ? "/run/tw-resolver/resolv.conf" : mnt.path + "/elsewhere/resolv.conf";
        std::string script =
            "set -e; mount -t tmpfs tmpfs " + mnt.path + "; cd " + mnt.path +
            "; mkdir upper work; ln -s " + target + " upper/resolv.conf"
            "; mount -t overlay overlay -o lowerdir=/etc,upperdir=upper,workdir=work /etc; cd /; " +
            (k.into_run ? "mount -t tmpfs tmpfs /run; " : "") + "mkdir -p $(dirname " + target +
            "); printf 'nameserver 127.0.0.1\\n' > " + target + "; exec \"$@\"";
        Confined c(false, {"--enable-sandbox"}, false, {"unshare", "-m", "sh", "-c", script, "sh"});
        ASSERT_TRUE(c.tw->wait_ready(20s)) << c.tw->err();
        std::string warning = "sandbox: /etc/resolv.conf (-> " + target +
                              ") seems a symlink to a file outside {/etc, /run}. DNS will not work.\n";
        std::vector<std::string> sandbox_lines = lines_with(c.tw->err(), "sandbox:");
        if (k.into_run) {
            EXPECT_TRUE(sandbox_lines.empty()) << c.tw->err();
            // The link still resolves inside the sandbox, so DNS works.
            expect_sandboxed(c.tw->pid(), nullptr, {"tw-resolver"});
            expect_dns_through_forwarder(c);
        } else {
            EXPECT_EQ(sandbox_lines, std::vector<std::string>{warning});
            EXPECT_EQ(dir_entries("/proc/" + std::to_string(c.tw->pid()) + "/root"),
                      (std::vector<std::string>{"etc", "run"}));
        }
        EXPECT_EQ(c.tw->err().find("cannot"), std::string::npos) << c.tw->err();
        EXPECT_EQ(c.tw->stop(), 0) << c.tw->err();
    }
}

// Where the sandbox may not mount (root without CAP_SYS_ADMIN in its bounding
// set), the first step fails: one step message, the trailers, status 1, and
// the ready descriptor is closed without a byte. The control socket exists
// before confinement: with one, the messages and status are the same, and
// the socket's file goes with the program.
TEST(Confine, AFailingSandboxStepEndsTheProgramBeforeTheReadyByte)
{
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        bool api;  // with a control socket
    };
    const Case cases[] = {
        {"sandbox", {"--enable-sandbox"}, false},
        {"sandbox and seccomp, control socket", {"--enable-sandbox", "--enable-seccomp"}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Confined c(false, k.flags, k.api, {"setpriv", "--bounding-set=-sys_admin", "--inh-caps=-all"});
        EXPECT_EQ(c.tw->wait_exit(20s), 1) << c.tw->err();
        EXPECT_EQ(c.tw->ready_bytes(), "");
        std::string err = c.tw->err();
        const std::string tail =
            "cannot unshare new mount namespace\n"
            "create_sandbox failed\n"
            "do_slirp is exiting\n"
            "do_slirp failed\n"
            "parent failed\n";
        ASSERT_GE(err.size(), tail.size()) << err;
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        // The step message is the only one of its kind, right after the receipt.
        EXPECT_NE(err.find("\nreceived tapfd="), std::string::npos) << err;
        EXPECT_EQ(err.find("cannot"), err.size() - tail.size()) << err;
        if (k.api) {
            struct stat st;
            EXPECT_NE(lstat(c.api_path.c_str(), &st), 0) << c.api_path << " is still there";
        }
    }
}

}  // namespace

// The control socket against other local users: whatever the umask the
// program starts under, its socket file lets only the program's own user
// connect, as root and rootless. SIGTERM, SIGINT and SIGHUP end the program
// as the exit descriptor does, confined or not. Clients that stay silent,
// send a byte a second or never read their reply cost the namespace's
// traffic and other clients nothing, and are all closed at their bound.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "api_helpers.hpp"

namespace {

using namespace api_e2e;
using e2e::NOBODY;
using e2e::ScratchDir;

// Another unprivileged user than nobody (no account needs to exist for it).
constexpr uid_t OTHER_USER = 65533;

// Connects to path as uid (in a forked child). Returns 0 when the connect
// succeeded, else its errno; -1 when the child could not report.
int connect_errno_as(uid_t uid, const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(255);
        int fd = api_connect(path, 2s);
        _exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    int status = e2e::wait_pid(pid, 10s);
    return status >= 0 && status < 128 ? status : -1;
}

struct UserCase {
    const char *what;
    bool rootless;     // the program runs as nobody
    uid_t stranger;    // a user that must be refused
};

TEST(ControlSocket, OwnerOnlyUnderAnyUmask)
{
    const UserCase cases[] = {
        {"as root", false, NOBODY},
        {"as nobody", true, OTHER_USER},
    };
    for (const UserCase &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("control");
        ASSERT_FALSE(dir.path.empty());
        const std::string path = dir.path + "/api.sock";
        e2e::TapwardenSetup setup;
        if (c.rootless)
            setup.as_user = NOBODY;
        e2e::HostNetns host;
        e2e::Guest guest(c.rootless ? std::optional<uid_t>(NOBODY) : std::nullopt);
        mode_t before = umask(0);
        e2e::Tapwarden tw(host, {"--api-socket=" + path, std::to_string(guest.pid()), "tap0"}, setup);
        umask(before);
        ASSERT_TRUE(tw.wait_ready()) << tw.err();

        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, c.rootless ? NOBODY : 0u);
        EXPECT_EQ(connect_errno_as(c.stranger, path), EACCES);
        // The owner is served.
        if (c.rootless) {
            EXPECT_EQ(connect_errno_as(NOBODY, path), 0);
        }
        EXPECT_EQ(api_call(path, LIST_REQUEST), R"({"entries":[]})");
        EXPECT_EQ(tw.stop(), 0);
    }
}

struct SignalCase {
    int number;
    const char *name;
};

struct ConfineCase {
    const char *what;
    bool rootless;
    std::vector<std::string> flags;
    bool to_group = false;  // the signal goes to the whole process group, as a terminal's ^C does
};

// Each stop signal, plain and confined, root and rootless: the normal end's
// lines, status 0, the socket file gone and nothing left of the program's
// process group.
TEST(StopSignals, EndTheEngineNormally)
{
    const SignalCase signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    const ConfineCase confines[] = {
        {"plain", false, {}},
        {"sandbox and seccomp", false, {"--enable-sandbox", "--enable-seccomp"}},
        {"rootless, plain", true, {}},
        {"rootless, sandbox and seccomp", true, {"--enable-sandbox", "--enable-seccomp"}},
        {"sandbox and seccomp, to the process group", false, {"--enable-sandbox", "--enable-seccomp"}, true},
    };
    for (const ConfineCase &c : confines) {
        for (const SignalCase &sig : signals) {
            SCOPED_TRACE(std::string(c.what) + ", " + sig.name);
            ScratchDir dir("control");
            ASSERT_FALSE(dir.path.empty());
            const std::string path = dir.path + "/api.sock";
            e2e::TapwardenSetup setup;
            if (c.rootless)
                setup.as_user = NOBODY;
            e2e::HostNetns host;
            e2e::Guest guest(c.rootless ? std::optional<uid_t>(NOBODY) : std::nullopt);
            std::vector<std::string> args = c.flags;
            args.insert(args.end(), {"--api-socket=" + path, std::to_string(guest.pid()), "tap0"});
            e2e::Tapwarden tw(host, args, setup);
            ASSERT_TRUE(tw.wait_ready()) << tw.err();
            ASSERT_EQ(api_call(path, LIST_REQUEST), R"({"entries":[]})");
            const pid_t pid = tw.pid();
            ASSERT_EQ(kill(c.to_group ? -pid : pid, sig.number), 0);
            EXPECT_EQ(tw.wait_exit(10s), 0) << tw.err();
            const std::string err = tw.err();
            const std::string end = "signalfd event (" + std::string(sig.name) + ")\ndo_slirp is exiting\n";
            EXPECT_GE(err.size(), end.size());
            EXPECT_EQ(err.substr(err.size() >= end.size() ? err.size() - end.size() : 0), end) << err;
            EXPECT_EQ(err.find("exitfd event"), std::string::npos) << err;
            struct stat st;
            EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is still there";
            // The engine's group holds every process it started (a helper
            // that removes the socket file included).
            EXPECT_NE(kill(-pid, 0), 0) << "a process of the program's group is left";
        }
    }
}

// How long the program keeps one control connection, and how much later
// than that a closed one may be seen from here.
constexpr auto BOUND = 5s;
constexpr auto SLACK = 2s;

// The round trips of `count` pings from the guest to the gateway, in ms.
std::vector<double> ping_times(const e2e::Guest &guest, int count)
{
    e2e::RunResult r = guest.run({"busybox", "ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", "10.0.2.2"},
                                 30s);
    std::vector<double> times;
    std::regex time_re("time=([0-9.]+) ms");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), time_re); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

// True when the engine has closed its end of fd (a hang-up) by deadline.
bool closed_by(int fd, engine_e2e::steady::time_point deadline)
{
    while (engine_e2e::steady::now() < deadline) {
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, engine_e2e::ms_left(deadline)) == 1 && (p.revents & (POLLHUP | POLLERR)))
            return true;
        // Data without the hang-up (a reply) is not the end: drain and wait on.
        if (p.revents & POLLIN) {
            char buf[65536];
            if (read(fd, buf, sizeof buf) <= 0)
                return true;
        }
    }
    return false;
}

TEST(ControlSocket, StallingClientsCostTheNetworkNothing)
{
    // Enough forwards that the list reply outgrows a socket buffer: each
    // one is a UDP socket in the engine, so the engine needs descriptors.
    const int forwards = 2600;
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct rlimit raised = lim;
    raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    ScratchDir dir("control");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/api.sock";
    engine_e2e::Served s({"-c", "--api-socket=" + path});
    setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    for (int i = 0; i < forwards; i++) {
        std::string args = R"({"proto":"udp","host_addr":"127.0.0.1","host_port":)" + std::to_string(20000 + i) +
                           R"(,"guest_port":1})";
        ASSERT_EQ(api_call(path, add_request(args)), added(i + 1));
    }
    const std::vector<double> before = ping_times(s.guest, 5);
    ASSERT_EQ(before.size(), 5u);
    const pid_t pid = s.tw->pid();
    const int baseline = settled_fd_count(pid);
    ASSERT_GT(baseline, forwards);

    // 20 clients that connect and idle, 20 that send a request one byte a
    // second, 20 that send a list request and never read the reply.
    const int each = 20;
    std::vector<int> idle, slow, deaf;
    const auto opened = engine_e2e::steady::now();
    // A connect waits while the backlog is full: an engine that is busy with
    // one client fails this at once instead of taking minutes over it.
    for (int i = 0; i < each; i++) {
        idle.push_back(api_connect(path, 1s));
        slow.push_back(api_connect(path, 1s));
        deaf.push_back(api_connect(path, 1s));
        ASSERT_GE(idle.back(), 0);
        ASSERT_GE(slow.back(), 0);
        ASSERT_GE(deaf.back(), 0);
        ASSERT_EQ(write(deaf.back(), LIST_REQUEST.data(), LIST_REQUEST.size()),
                  static_cast<ssize_t>(LIST_REQUEST.size()));
    }
    // Each connection was accepted by now (the backlog holds one), or is
    // the next to be.
    const auto all_open = engine_e2e::steady::now();
    std::atomic<bool> stop{false};
    // Stopped and joined on every way out of the test, a failed assertion's too.
    struct Joined {
        std::atomic<bool> &stop;
        std::thread thread;
        ~Joined()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } trickle{stop, std::thread([&] {
        for (size_t byte = 0; byte < LIST_REQUEST.size() && !stop; byte++) {
            for (int fd : slow) {
                if (send(fd, &LIST_REQUEST[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    // closed by the engine at its bound
                }
            }
            for (int t = 0; t < 10 && !stop; t++)
                std::this_thread::sleep_for(100ms);
        }
    })};

    // While they stall: the namespace's round trips stay short and a normal
    // request is answered at once.
    const std::vector<double> during = ping_times(s.guest, 10);
    const auto asked = engine_e2e::steady::now();
    EXPECT_EQ(api_call(path, remove_request("99999"), 2s),
              R"({"error":{"desc":"bad request: remove_hostfwd: bad arguments.id"}})");
    const auto answered_in = std::chrono::duration_cast<ms>(engine_e2e::steady::now() - asked);
    EXPECT_LT(answered_in, 1s) << "a request waited behind the stalled clients";
    EXPECT_LT(engine_e2e::steady::now(), opened + BOUND) << "the checks came too late to be made while clients stall";
    ASSERT_EQ(during.size(), 10u);
    std::vector<double> sorted = during;
    std::sort(sorted.begin(), sorted.end());
    std::printf("ping round trip, ms: before %.3f; while 60 clients stall: median %.3f, max %.3f\n", before[2],
                sorted[5], sorted.back());
    EXPECT_LT(sorted[5], 5.0);
    EXPECT_LT(sorted.back(), 100.0) << "the loop stalled";

    // All of them are closed at their bound; the engine's descriptors are
    // back where they were.
    const auto deadline = all_open + BOUND + SLACK;
    const std::pair<const char *, const std::vector<int> *> groups[] = {{"idle", &idle}, {"slow", &slow}, {"deaf", &deaf}};
    for (const auto &[label, group] : groups) {
        for (int fd : *group) {
            EXPECT_TRUE(closed_by(fd, deadline)) << "a connection outlived its bound: " << label;
        }
    }
    stop = true;
    trickle.thread.join();
    if (HasFailure()) {
        const std::string err = s.tw->err();
        std::printf("engine's standard error, its end:\n%s\n", err.substr(err.size() > 3000 ? err.size() - 3000 : 0).c_str());
    }
    for (const std::vector<int> *group : {&idle, &slow, &deaf})
        for (int fd : *group)
            close(fd);
    EXPECT_EQ(settled_fd_count(pid), baseline);
    const std::string err = s.tw->err();
    size_t silent = 0;
    for (size_t at = 0; (at = err.find("api_handler: read: Resource temporarily unavailable\n", at)) != std::string::npos;
         at++)
        silent++;
    EXPECT_EQ(silent, static_cast<size_t>(each));
    EXPECT_EQ(s.tw->stop(), 0);
}

// A request that arrives in three pieces, 200 ms apart, without a
// half-close, is answered once its last piece is in.
TEST(ControlSocket, RequestInThreePiecesIsAnswered)
{
    ScratchDir dir("control");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/api.sock";
    engine_e2e::Served s({"--api-socket=" + path});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    int fd = api_connect(path);
    ASSERT_GE(fd, 0);
    const std::string pieces[] = {R"({"execute")", R"(:"list_hos)", R"(tfwd"})"};
    for (const std::string &piece : pieces) {
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(e2e::read_all(fd, 3s), R"({"entries":[]})");
    close(fd);
    EXPECT_EQ(s.tw->stop(), 0);
    EXPECT_NE(s.tw->err().find("apifd event\napi_handler: got request: " + LIST_REQUEST + "\n"), std::string::npos)
        << s.tw->err();
}

}  // namespace

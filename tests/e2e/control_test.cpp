// The control socket against other local users: whatever the umask the
// program starts under, its socket file lets only the program's own user
// connect, as root and rootless. SIGTERM, SIGINT and SIGHUP end the program
// as the exit descriptor does, confined or not.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "api_helpers.hpp"

namespace {

using namespace api_e2e;
using e2e::NOBODY;

// Another unprivileged user than nobody (no account needs to exist for it).
constexpr uid_t OTHER_USER = 65533;

// A directory every user may enter, removed with what it holds.
struct OpenDir {
    std::string path;
    OpenDir()
    {
        char tmpl[] = "/tmp/tw-control-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path = tmpl;
            chmod(path.c_str(), 0777);
        }
    }
    ~OpenDir()
    {
        if (!path.empty())
            e2e::run({"rm", "-rf", path}, 5s);
    }
};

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
        OpenDir dir;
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
    };
    for (const ConfineCase &c : confines) {
        // How the exit descriptor ends this setup is the measure: a run
        // ended by closing it, then one per signal.
        std::optional<bool> gone_after_exit_fd;
        for (const SignalCase *sig = nullptr; sig != std::end(signals); sig = sig ? sig + 1 : signals) {
            SCOPED_TRACE(std::string(c.what) + ", " + (sig ? sig->name : "exit descriptor"));
            OpenDir dir;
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
            struct stat st;
            if (sig == nullptr) {
                EXPECT_EQ(tw.stop(), 0) << tw.err();
                gone_after_exit_fd = lstat(path.c_str(), &st) != 0;
                if (c.flags.empty()) {
                    EXPECT_TRUE(*gone_after_exit_fd);
                }
                continue;
            }
            ASSERT_EQ(kill(pid, sig->number), 0);
            EXPECT_EQ(tw.wait_exit(10s), 0) << tw.err();
            const std::string err = tw.err();
            const std::string end = "signalfd event (" + std::string(sig->name) + ")\ndo_slirp is exiting\n";
            EXPECT_GE(err.size(), end.size());
            EXPECT_EQ(err.substr(err.size() >= end.size() ? err.size() - end.size() : 0), end) << err;
            EXPECT_EQ(err.find("exitfd event"), std::string::npos) << err;
            EXPECT_EQ(lstat(path.c_str(), &st) != 0, gone_after_exit_fd.value_or(true))
                << "the socket file is handled as at the exit descriptor's end";
            EXPECT_NE(kill(-pid, 0), 0) << "a process of the program's group is left";
        }
    }
}

}  // namespace

// The control socket against other local users: whatever the umask the
// program starts under, its socket file lets only the program's own user
// connect, as root and rootless.
#include <gtest/gtest.h>

#include <grp.h>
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

}  // namespace

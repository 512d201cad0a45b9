// Start-up failures of the engine, one step at a time: the step that the
// world outside refuses (a control socket path taken, no memory for the
// control context, a sandbox or seccomp step failing) ends the engine with
// its message, no ready byte, every descriptor the engine opened closed and
// no socket file left behind. Each case runs in a forked child, whose
// descriptors are compared before and after the engine.
#include "engine/event_loop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/socket.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"
#include "plan/test_network.hpp"

namespace {

api_ctx *no_context(const network_config *)
{
    return nullptr;
}

int step_fails()
{
    return -1;
}

int step_succeeds()
{
    return 0;
}

int sandbox_fails(bool)
{
    return -1;
}

int sandbox_succeeds(bool)
{
    return 0;
}

// What the child saw, written to the test through a pipe.
struct Seen {
    int rc;
    int opened;  // a descriptor open after the engine and not before, or -1
    int closed;  // a descriptor open before the engine and not after, or -1
};

constexpr int FD_SCAN = 1024;

// Open descriptors 0..FD_SCAN-1, one flag each; /proc is not needed.
void scan(bool (&open)[FD_SCAN])
{
    for (int fd = 0; fd < FD_SCAN; fd++)
        open[fd] = fcntl(fd, F_GETFD) >= 0;
}

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return text;
}

TEST(EngineStartup, EachFailingStepLeavesNothingBehind)
{
    struct Case {
        const char *name;
        bool regular_file_at_path;  // the control socket's bind is refused
        engine_steps steps;
        confinement_plan conf;
        const char *messages;
    };
    const Case cases[] = {
        {"control socket bind refused", true, {api_ctx_alloc, sandbox_succeeds, step_succeeds}, {true, true, false},
         "api_bindlisten: bind: Address already in use\ndo_slirp is exiting\n"},
        {"control context allocation fails", false, {no_context, sandbox_succeeds, step_succeeds}, {true, true, false},
         "api_ctx_alloc failed\ndo_slirp is exiting\n"},
        {"sandbox step fails", false, {api_ctx_alloc, sandbox_fails, step_succeeds}, {true, true, false},
         "create_sandbox failed\ndo_slirp is exiting\n"},
        {"seccomp load fails", false, {api_ctx_alloc, sandbox_succeeds, step_fails}, {true, true, false},
         "enable_seccomp failed\ndo_slirp is exiting\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/tw-startup-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/api.sock";
        if (c.regular_file_at_path)
            close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));

        int report[2], ready[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(ready), 0);
        int err_fd = memfd_create("engine-err", 0);
        ASSERT_GE(err_fd, 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a bound, whatever happens
            dup2(err_fd, 2);
            close(report[0]);
            close(ready[0]);
            int sp[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) < 0)
                _exit(2);
            network_config cfg = plan_test::default_network_config();
            engine_inputs in = {sp[1], {false, false}, -1, ready[1], path.c_str(), &cfg, &c.conf, &c.steps};
            bool before[FD_SCAN], after[FD_SCAN];
            scan(before);
            Seen seen = {engine_main(&in), -1, -1};
            scan(after);
            for (int fd = FD_SCAN - 1; fd >= 0; fd--) {
                if (after[fd] && !before[fd])
                    seen.opened = fd;
                if (before[fd] && !after[fd])
                    seen.closed = fd;
            }
            _exit(write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 3);
        }
        close(report[1]);
        close(ready[1]);
        Seen seen = {};
        ssize_t got = read(report[0], &seen, sizeof seen);
        int status = 0;
        waitpid(pid, &status, 0);
        char byte;
        ssize_t ready_got = read(ready[0], &byte, 1);
        close(report[0]);
        close(ready[0]);

        ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen)) << "child status " << status;
        EXPECT_EQ(seen.rc, -1);
        EXPECT_EQ(seen.opened, -1) << "descriptor " << seen.opened << " left open";
        EXPECT_EQ(seen.closed, -1) << "caller's descriptor " << seen.closed << " closed";
        EXPECT_EQ(ready_got, 0) << "a ready byte was written";
        EXPECT_EQ(read_all(err_fd), c.messages);
        close(err_fd);
        struct stat st;
        if (c.regular_file_at_path) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        } else {
            EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left at " << path;
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace

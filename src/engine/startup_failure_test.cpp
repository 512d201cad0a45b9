// What the engine leaves behind when it ends. Start-up failures one step at
// a time: the step that the world outside refuses (a control socket path
// taken, no memory for the control context, a sandbox or seccomp step
// failing) ends the engine with its message, no ready byte, every
// descriptor the engine opened closed and no socket file left behind; and
// the normal end leaves as little. Each run is a forked child, whose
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

int step_fails(bool)
{
    return -1;
}

int step_succeeds(bool)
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

// One run of engine_main in a forked child with the control socket at path.
// exit_hung_up: the exit descriptor has hung up before the start, so a run
// that gets through its start-up ends at the first poll.
struct EngineRun {
    Seen seen = {};
    bool reported = false;    // the child reported what it saw
    std::string messages;     // its standard error
    std::string ready;        // what arrived on the ready descriptor
};

EngineRun run_engine(const std::string &path, const engine_steps &steps, const confinement_plan &conf, bool exit_hung_up)
{
    EngineRun run;
    int report[2], ready[2], exit_pipe[2];
    if (pipe(report) < 0 || pipe(ready) < 0 || pipe(exit_pipe) < 0)
        return run;
    int err_fd = memfd_create("engine-err", 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a bound, whatever happens
        dup2(err_fd, 2);
        close(report[0]);
        close(ready[0]);
        close(exit_pipe[1]);
        int exit_fd = exit_pipe[0];
        if (!exit_hung_up) {
            close(exit_pipe[0]);
            exit_fd = -1;
        }
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) < 0)
            _exit(2);
        network_config cfg = plan_test::default_network_config();
        engine_inputs in = {sp[1], {false, false, false}, exit_fd, ready[1], path.c_str(), &cfg, &conf, &steps};
        bool before[FD_SCAN], after[FD_SCAN];
        scan(before);
        Seen seen = {engine_main(&in), -1, -1};
        scan(after);
        for (int fd = FD_SCAN - 1; fd >= 0; fd--) {
            if (after[fd] && !before[fd])
                seen.opened = fd;
            if (before[fd] && !after[fd] && fd != ready[1])
                seen.closed = fd;
        }
        _exit(write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 3);
    }
    close(report[1]);
    close(ready[1]);
    close(exit_pipe[0]);
    close(exit_pipe[1]);
    run.reported = pid > 0 && read(report[0], &run.seen, sizeof run.seen) == static_cast<ssize_t>(sizeof run.seen);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    char buf[16];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) > 0)
        run.ready.append(buf, static_cast<size_t>(n));
    close(report[0]);
    close(ready[0]);
    run.messages = read_all(err_fd);
    close(err_fd);
    return run;
}

TEST(EngineStartup, EachFailingStepLeavesNothingBehind)
{
    struct Case {
        const char *name;
        bool regular_file_at_path;  // the control socket's bind is refused
        engine_steps steps;
        const char *messages;
    };
    const Case cases[] = {
        {"control socket bind refused", true, {api_ctx_alloc, sandbox_succeeds, step_succeeds},
         "api_bindlisten: bind: Address already in use\ndo_slirp is exiting\n"},
        {"control context allocation fails", false, {no_context, sandbox_succeeds, step_succeeds},
         "api_ctx_alloc failed\ndo_slirp is exiting\n"},
        {"sandbox step fails", false, {api_ctx_alloc, sandbox_fails, step_succeeds},
         "create_sandbox failed\ndo_slirp is exiting\n"},
        {"seccomp load fails", false, {api_ctx_alloc, sandbox_succeeds, step_fails},
         "enable_seccomp failed\ndo_slirp is exiting\n"},
    };
    const confinement_plan both = {true, true, false};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char dir[] = "/tmp/tw-startup-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/api.sock";
        if (c.regular_file_at_path)
            close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));

        EngineRun run = run_engine(path, c.steps, both, false);
        ASSERT_TRUE(run.reported);
        EXPECT_EQ(run.seen.rc, -1);
        EXPECT_EQ(run.seen.opened, -1) << "descriptor " << run.seen.opened << " left open";
        EXPECT_EQ(run.seen.closed, -1) << "caller's descriptor " << run.seen.closed << " closed";
        EXPECT_EQ(run.ready, "") << "a ready byte was written";
        EXPECT_EQ(run.messages, c.messages);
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

// The normal end releases as much as a failed start-up: every descriptor
// the engine opened (libslirp's, the control socket, the signal descriptor,
// the socket's directory) is closed and the socket file is gone; only the
// ready descriptor, which the engine owns once it writes the byte, is closed.
TEST(EngineStartup, NormalEndLeavesNothingBehind)
{
    char dir[] = "/tmp/tw-startup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/api.sock";
    const confinement_plan none = {false, false, false};
    EngineRun run = run_engine(path, ENGINE_STEPS, none, true);
    ASSERT_TRUE(run.reported);
    EXPECT_EQ(run.seen.rc, 0);
    EXPECT_EQ(run.seen.opened, -1) << "descriptor " << run.seen.opened << " left open";
    EXPECT_EQ(run.seen.closed, -1) << "caller's descriptor " << run.seen.closed << " closed";
    EXPECT_EQ(run.ready, "1");
    EXPECT_EQ(run.messages, "exitfd event\ndo_slirp is exiting\n");
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left at " << path;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

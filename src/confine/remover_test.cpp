// Unit tests of the socket-file removal helper. Each case plays the engine
// in a forked child: it binds a socket in a directory only root may change,
// starts the helper, gives up root as the sandbox does (so that it can no
// longer remove the file itself), and then ends in one of the ways an
// engine ends. The test, as root, looks at the file and at the helper.
#include "confine/remover.hpp"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "confine/sandbox.hpp"
#include "confine/test_child.hpp"
#include "plan/unix_socket.hpp"

namespace {

using confine_test::ChildResult;
using confine_test::report;
using confine_test::run_child;

// A directory that only root may change, removed at the end.
struct RootDir {
    std::string path;
    RootDir()
    {
        char tmpl[] = "/tmp/tw-remover-XXXXXX";
        if (mkdtemp(tmpl) != nullptr && chmod(tmpl, 0755) == 0)
            path = tmpl;
    }
    ~RootDir()
    {
        if (path.empty())
            return;
        for (const char *name : {"/api.sock", "/other"})
            unlink((path + name).c_str());
        rmdir(path.c_str());
    }
};

// How many descriptors pid has open, -1 when it cannot be seen.
int open_descriptors(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

enum class End { Normal, Killed };

// The engine's part: bind, start the helper, drop root, report the helper's
// pid and the engine's own unlink attempt, then end as asked.
int play_engine(int rep, const std::string &path, End end)
{
    socket_file file;
    int fd = unix_listen(path.c_str(), SOCK_STREAM, "test", "API", &file);
    file_remover r;
    if (fd < 0 || file_remover_start(&r, &file) < 0)
        return 10;
    if (setresgid(SANDBOX_GID, SANDBOX_GID, SANDBOX_GID) != 0 ||
        setresuid(SANDBOX_UID, SANDBOX_UID, SANDBOX_UID) != 0)
        return 11;
    int own = unlink(path.c_str()) == 0 ? 0 : errno;
    report(rep, std::to_string(r.pid) + " " + std::to_string(own) + "\n");
    // The test looks at the helper while it waits.
    usleep(200 * 1000);
    if (end == End::Killed)
        raise(SIGKILL);
    file_remover_finish(&r);
    return access(path.c_str(), F_OK) == 0 ? 12 : 0;
}

TEST(FileRemover, RemovesTheSocketFileWhenTheEngineEndsHoweverItEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give up root as the engine does";
    struct Case {
        const char *name;
        End end;
    };
    for (const Case &c : {Case{"normal end", End::Normal}, Case{"killed", End::Killed}}) {
        SCOPED_TRACE(c.name);
        RootDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string path = dir.path + "/api.sock";
        pid_t helper = -1;
        ChildResult res = run_child([&](int rep) { return play_engine(rep, path, c.end); });
        ASSERT_FALSE(res.timed_out);
        if (c.end == End::Killed) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.exit_status, 0) << res.err;
        }
        int own = -1;
        ASSERT_EQ(sscanf(res.report.c_str(), "%d %d", &helper, &own), 2) << res.report;
        // The engine alone, as nobody, could not remove it.
        EXPECT_EQ(own, EACCES);
        // The helper is gone (a killed engine's helper is reaped by init).
        auto helper_gone = [helper] { return kill(helper, 0) != 0 || open_descriptors(helper) <= 0; };
        for (int i = 0; i < 100 && !helper_gone(); i++)
            usleep(20 * 1000);
        EXPECT_TRUE(helper_gone());
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is still there";
        EXPECT_EQ(res.err, "");
    }
}

TEST(FileRemover, HoldsOnlyItsPipeAndTheDirectoryAndLeavesAReplacedFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give up root as the engine does";
    RootDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/api.sock";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t engine = fork();
    if (engine == 0) {
        close(fds[0]);
        socket_file file;
        int fd = unix_listen(path.c_str(), SOCK_STREAM, "test", "API", &file);
        file_remover r;
        if (fd < 0 || file_remover_start(&r, &file) < 0)
            _exit(10);
        // Another file takes the name: the helper must leave it alone.
        unlink(path.c_str());
        if (unix_listen(path.c_str(), SOCK_STREAM, "test", "API", nullptr) < 0)
            _exit(12);
        std::string pid = std::to_string(r.pid) + "\n";
        if (write(fds[1], pid.data(), pid.size()) < 0)
            _exit(11);
        close(fds[1]);
        usleep(300 * 1000);
        file_remover_finish(&r);
        _exit(0);
    }
    close(fds[1]);
    char buf[32] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    pid_t helper = static_cast<pid_t>(atoi(buf));
    ASSERT_GT(helper, 0);
    // Its pipe's read end and the directory, nothing of the engine's (once
    // it has closed the rest, right after the fork).
    int held = -1;
    for (int i = 0; i < 100 && (held = open_descriptors(helper)) != 2; i++)
        usleep(10 * 1000);
    EXPECT_EQ(held, 2);
    // And only the capabilities an unlink may need: CAP_DAC_OVERRIDE and
    // CAP_FOWNER, with no-new-privileges.
    std::string helper_status;
    {
        std::ifstream f("/proc/" + std::to_string(helper) + "/status");
        std::stringstream text;
        text << f.rdbuf();
        helper_status = text.str();
    }
    for (const char *line : {"\nCapEff:\t000000000000000a\n", "\nCapPrm:\t000000000000000a\n",
                             "\nCapInh:\t0000000000000000\n", "\nNoNewPrivs:\t1\n"})
        EXPECT_NE(helper_status.find(line), std::string::npos) << line << helper_status;
    int status = 0;
    ASSERT_EQ(waitpid(engine, &status, 0), engine);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(FileRemover, FinishWithoutAHelperDoesNothing)
{
    file_remover r;
    file_remover_finish(&r);
    file_remover_finish(&r);
    EXPECT_EQ(r.pid, -1);
}

}  // namespace

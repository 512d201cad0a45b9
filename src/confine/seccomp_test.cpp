// Unit tests of the seccomp filter. Each case loads the filter in a forked
// child, so the test process itself stays unfiltered.
#include "confine/seccomp.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "confine/test_blocked.hpp"
#include "confine/test_child.hpp"

namespace {

using confine_test::ChildResult;
using confine_test::report;
using confine_test::run_child;

using confine_test::BLOCKED_LINE;

// Gives up every privilege, so that a call that slipped past the filter
// could do no harm: as nobody, the module, mount, kexec and reboot calls
// fail with EPERM and the rest only see invalid arguments.
bool become_nobody(void)
{
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

TEST(Seccomp, ReportsTheDenyListInOrderAndLeavesOtherCallsAlone)
{
    ChildResult res = run_child([](int rep) {
        if (!become_nobody()) {
            return 10;
        }
        if (enable_seccomp() != 0) {
            return 11;
        }
        // Ordinary calls still work under the filter.
        if (getpid() <= 0) {
            return 12;
        }
        int fd = open("/proc/self/status", O_RDONLY);
        if (fd < 0) {
            return 13;
        }
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n <= 0) {
            return 14;
        }
        report(rep, std::string(buf, static_cast<size_t>(n)));
        return 0;
    });
    ASSERT_FALSE(res.timed_out);
    EXPECT_EQ(res.signal, 0);
    EXPECT_EQ(res.exit_status, 0);
    EXPECT_EQ(res.out, BLOCKED_LINE);
    EXPECT_EQ(res.err, "");
    EXPECT_NE(res.report.find("\nSeccomp:\t2\n"), std::string::npos) << res.report;
    EXPECT_NE(res.report.find("\nNoNewPrivs:\t1\n"), std::string::npos) << res.report;
}

TEST(Seccomp, EveryDeniedCallKillsTheProcess)
{
    // umount has no system call of its own on this platform (umount2 is the
    // only one), so it cannot be called here.
    struct Case {
        const char *name;
        long nr;
    };
    const std::vector<Case> cases = {
        {"execve", SYS_execve},
        {"lookup_dcookie", SYS_lookup_dcookie},
        {"pidfd_getfd", SYS_pidfd_getfd},
        {"ptrace", SYS_ptrace},
        {"process_vm_readv", SYS_process_vm_readv},
        {"process_vm_writev", SYS_process_vm_writev},
        {"delete_module", SYS_delete_module},
        {"finit_module", SYS_finit_module},
        {"init_module", SYS_init_module},
        {"chroot", SYS_chroot},
        {"fsconfig", SYS_fsconfig},
        {"fsmount", SYS_fsmount},
        {"fsopen", SYS_fsopen},
        {"fspick", SYS_fspick},
        {"mount", SYS_mount},
        {"move_mount", SYS_move_mount},
        {"open_tree", SYS_open_tree},
        {"pivot_root", SYS_pivot_root},
        {"umount2", SYS_umount2},
        {"open_by_handle_at", SYS_open_by_handle_at},
        {"execveat", SYS_execveat},
        {"pidfd_open", SYS_pidfd_open},
        {"pidfd_send_signal", SYS_pidfd_send_signal},
        {"prctl", SYS_prctl},
        {"setns", SYS_setns},
        {"unshare", SYS_unshare},
        {"kexec_file_load", SYS_kexec_file_load},
        {"kexec_load", SYS_kexec_load},
        {"reboot", SYS_reboot},
        {"name_to_handle_at", SYS_name_to_handle_at},
    };
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int) {
            if (!become_nobody()) {
                return 10;
            }
            if (enable_seccomp() != 0) {
                return 11;
            }
            syscall(c.nr, -1L, -1L, -1L, -1L, -1L, -1L);
            return 3;  // survived
        });
        ASSERT_FALSE(res.timed_out) << c.name;
        EXPECT_EQ(res.signal, SIGSYS) << c.name << " exit " << res.exit_status;
        // The report was out before the call.
        EXPECT_EQ(res.out, BLOCKED_LINE) << c.name;
    }

    // A call off the list with the same arguments only fails.
    ChildResult res = run_child([](int) {
        if (!become_nobody() || enable_seccomp() != 0) {
            return 10;
        }
        syscall(SYS_close, -1L, -1L, -1L, -1L, -1L, -1L);
        return 3;
    });
    EXPECT_EQ(res.signal, 0);
    EXPECT_EQ(res.exit_status, 3);
}

TEST(Seccomp, CloneWithANamespaceFlagKillsTheProcess)
{
    // As nobody, CLONE_NEWUSER alone would succeed without the filter, and
    // the other flags would fail with EPERM; either way the process lives.
    struct Case {
        const char *name;
        long flags;
    };
    const std::vector<Case> cases = {
        {"CLONE_NEWUSER", CLONE_NEWUSER},     {"CLONE_NEWNS", CLONE_NEWNS},
        {"CLONE_NEWNET", CLONE_NEWNET},       {"CLONE_NEWPID", CLONE_NEWPID},
        {"CLONE_NEWUTS", CLONE_NEWUTS},       {"CLONE_NEWIPC", CLONE_NEWIPC},
        {"CLONE_NEWCGROUP", CLONE_NEWCGROUP}, {"CLONE_NEWUSER|CLONE_NEWNET", CLONE_NEWUSER | CLONE_NEWNET},
    };
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int) {
            if (!become_nobody() || enable_seccomp() != 0) {
                return 10;
            }
            long r = syscall(SYS_clone, c.flags | SIGCHLD, 0L, 0L, 0L, 0L);
            if (r == 0) {
                _exit(0);  // the new child, had the call got through
            }
            return 3;  // survived
        });
        ASSERT_FALSE(res.timed_out) << c.name;
        EXPECT_EQ(res.signal, SIGSYS) << c.name << " exit " << res.exit_status;
    }
}

// A thread that was running when the filter was loaded: it is under the
// filter only when the load was for every thread, and then a denied call
// it makes kills the whole process; without, it is not filtered at all (a
// filter holds for the calling thread and those it creates afterwards).
TEST(Seccomp, AThreadRunningAtTheLoadIsFilteredOnlyWithAllThreads)
{
    struct Case {
        bool all_threads;
        const char *seccomp_field;  // of the thread's /proc status
        int signal;                 // after its unshare(0)
    };
    const Case cases[] = {{true, "Seccomp:\t2\n", SIGSYS}, {false, "Seccomp:\t0\n", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.all_threads ? "all threads" : "the calling thread");
        ChildResult res = run_child([&c](int rep) {
            if (!become_nobody())
                return 10;
            struct Arg {
                int go[2];
                int rep;
            } arg;
            if (pipe(arg.go) < 0)
                return 11;
            arg.rep = rep;
            pthread_t t;
            auto body = [](void *p) -> void * {
                Arg *a = static_cast<Arg *>(p);
                char x;
                if (read(a->go[0], &x, 1) != 1)
                    return nullptr;
                std::string status;
                int fd = open("/proc/thread-self/status", O_RDONLY);
                char buf[8192];
                ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
                if (n > 0)
                    status.assign(buf, static_cast<size_t>(n));
                close(fd);
                size_t at = status.find("\nSeccomp:");
                report(a->rep, at == std::string::npos ? "none" : status.substr(at + 1, status.find('\n', at + 1) - at));
                // Harmless unless filtered: no namespace is made.
                syscall(SYS_unshare, 0L);
                return nullptr;
            };
            if (pthread_create(&t, nullptr, body, &arg) != 0)
                return 12;
            if (enable_seccomp(c.all_threads) != 0)
                return 13;
            if (write(arg.go[1], "g", 1) != 1)
                return 14;
            pthread_join(t, nullptr);
            return 0;
        });
        ASSERT_FALSE(res.timed_out);
        EXPECT_EQ(res.report, c.seccomp_field);
        EXPECT_EQ(res.signal, c.signal) << "exit " << res.exit_status;
        EXPECT_EQ(res.out, BLOCKED_LINE);
    }
}

void *thread_returns_seven(void *)
{
    return reinterpret_cast<void *>(7);
}

// The forks a program makes without namespace flags: the raw call, the C
// library's fork, and a thread (which tries clone3 first and falls back
// to clone when it fails with ENOSYS).
TEST(Seccomp, Clone3FailsWithEnosysAndPlainForksAndThreadsStillWork)
{
    ChildResult res = run_child([](int rep) {
        if (!become_nobody() || enable_seccomp() != 0) {
            return 10;
        }
        std::string o;
        errno = 0;
        long r = syscall(SYS_clone3, 0L, 0L);
        o += "clone3=" + std::to_string(r) + "/" + std::to_string(errno) + "\n";

        pid_t pid = fork();
        if (pid == 0) {
            _exit(5);
        }
        int status = 0;
        o += "fork=" + std::to_string(pid > 0 && waitpid(pid, &status, 0) == pid ? WEXITSTATUS(status) : -1) + "\n";

        long raw = syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
        if (raw == 0) {
            _exit(6);
        }
        status = 0;
        o += "clone=" + std::to_string(raw > 0 && waitpid(static_cast<pid_t>(raw), &status, 0) == raw
                                           ? WEXITSTATUS(status)
                                           : -1) +
             "\n";

        pthread_t t;
        void *ret = nullptr;
        o += "thread=" +
             std::to_string(pthread_create(&t, nullptr, thread_returns_seven, nullptr) == 0 &&
                                    pthread_join(t, &ret) == 0
                                ? reinterpret_cast<long>(ret)
                                : -1) +
             "\n";
        report(rep, o);
        return 0;
    });
    ASSERT_FALSE(res.timed_out);
    ASSERT_EQ(res.signal, 0);
    ASSERT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(res.report, "clone3=-1/" + std::to_string(ENOSYS) + "\nfork=5\nclone=6\nthread=7\n");
    EXPECT_EQ(res.out, BLOCKED_LINE);
}

// Uses up the kernel's budget of filter instructions per process, so that
// the next filter cannot be loaded. Returns false if it could not.
bool exhaust_filter_budget(void)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    static struct sock_filter allow[BPF_MAXINSNS];
    for (auto &insn : allow) {
        insn = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    int loaded = 0;
    for (unsigned short len = BPF_MAXINSNS; len > 0;) {
        struct sock_fprog prog = {len, allow};
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0) {
            loaded++;
        } else if (errno == ENOMEM) {
            len = static_cast<unsigned short>(len / 2);
        } else {
            return false;
        }
    }
    return loaded > 0;
}

TEST(Seccomp, LoadFailurePrintsTheErrorAndNoReport)
{
    ChildResult res = run_child([](int rep) {
        if (!exhaust_filter_budget()) {
            return 10;
        }
        int rc = enable_seccomp();
        report(rep, std::to_string(rc));
        return 0;
    });
    ASSERT_FALSE(res.timed_out);
    ASSERT_EQ(res.exit_status, 0);
    EXPECT_LT(std::stoi(res.report), 0);
    EXPECT_EQ(res.out, "");
    const std::string prefix = "seccomp: seccomp_load(): ";
    ASSERT_EQ(res.err.rfind(prefix, 0), 0u) << res.err;
    // One line with a non-empty error text.
    EXPECT_GT(res.err.size(), prefix.size() + 1);
    EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << res.err;
}

TEST(Seccomp, BlockSyscallRecordsEachOutcomeInOneList)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    ASSERT_NE(ctx, nullptr);
    GString *blocked = g_string_new("");
    GString *undefined = g_string_new("");
    GString *failed = g_string_new("");

    block_syscall(ctx, "execve", SCMP_ACT_KILL, blocked, undefined, failed);
    block_syscall(ctx, "no_such_call", SCMP_ACT_KILL, blocked, undefined, failed);
    block_syscall(ctx, "reboot", SCMP_ACT_KILL, blocked, undefined, failed);
    block_syscall(ctx, "another_unknown", SCMP_ACT_KILL, blocked, undefined, failed);
    // A rule whose action is the filter's default is refused by libseccomp.
    block_syscall(ctx, "getpid", SCMP_ACT_ALLOW, blocked, undefined, failed);

    block_namespace_clone(ctx, SCMP_ACT_KILL, blocked, undefined, failed);
    block_namespace_clone(ctx, SCMP_ACT_ALLOW, blocked, undefined, failed);

    EXPECT_STREQ(blocked->str, " execve reboot clone");
    EXPECT_STREQ(undefined->str, " no_such_call another_unknown");
    EXPECT_EQ(std::string(failed->str),
              std::string(" getpid(") + strerror(EACCES) + ") clone(" + strerror(EACCES) + ")");

    g_string_free(blocked, TRUE);
    g_string_free(undefined, TRUE);
    g_string_free(failed, TRUE);
    seccomp_release(ctx);
}

}  // namespace

// Unit tests of the engine on several queues: do_slirp_queues driven
// through SOCK_SEQPACKET socket pairs that stand in for the queues of a
// multi-queue device, in a forked child with its standard error captured.
// Nothing leaves the process: the frames are ARP requests for the virtual
// gateway, answered by libslirp on the main thread.
#include "engine/event_loop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/socket.hpp"
#include "engine/test_proc.hpp"
#include "plan/confinement.hpp"
#include "plan/network_plan.hpp"
#include "plan/test_network.hpp"

namespace {

// An ARP request from the guest (10.0.2.100) for the gateway 10.0.2.2.
std::string arp_request()
{
    const unsigned char frame[42] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x06,
        0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,
        0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 0, 2, 100,
        0, 0, 0, 0, 0, 0, 10, 0, 2, 2,
    };
    return std::string(reinterpret_cast<const char *>(frame), sizeof frame);
}

// How many ARP replies from 10.0.2.2 arrive on fd until none has come for
// quiet_ms (at most `most`).
int arp_replies(int fd, int quiet_ms, int most)
{
    int n = 0;
    while (n < most) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0)
            break;
        unsigned char buf[2048];
        ssize_t len = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (len >= 42 && buf[12] == 0x08 && buf[13] == 0x06 && buf[21] == 2 &&
            memcmp(buf + 28, "\x0a\x00\x02\x02", 4) == 0)
            n++;
    }
    return n;
}

// Whether anything at all arrives on fd within ms.
bool anything_arrives(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// The queues' threads (named QUEUE_THREAD_NAME and a number) of a process
// whose /proc/PID/task directory is open as dir_fd (the descriptor is
// kept); -1 when it cannot be read. Counted by name: a sanitizer may run
// threads of its own.
int queue_threads_in(int dir_fd)
{
    DIR *d = fdopendir(dup(dir_fd));
    if (d == nullptr)
        return -1;
    rewinddir(d);
    int n = 0;
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        char comm[32] = {};
        int fd = openat(dir_fd, (std::string(de->d_name) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && read(fd, comm, sizeof comm - 1) > 0 &&
            strncmp(comm, QUEUE_THREAD_NAME, strlen(QUEUE_THREAD_NAME)) == 0)
            n++;
        if (fd >= 0)
            close(fd);
    }
    closedir(d);
    return n;
}

// The queues' threads of a process, -1 when they cannot be read.
int threads_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int n = fd >= 0 ? queue_threads_in(fd) : -1;
    if (fd >= 0)
        close(fd);
    return n;
}

// The child's status when the engine returned 0 and none of the queues'
// threads was left; 2 when one was, 1 when the engine failed.
constexpr int THREADS_LEFT = 2;

// do_slirp_queues in a forked child on one end of each of `queues` pairs.
struct QueuesEngine {
    pid_t pid = -1;
    std::vector<int> peers;  // the test's ends, by queue
    int exit_w = -1;
    int ready_r = -1;
    int err_fd = -1;

    // steps: the engine's start-up steps (null: the real ones).
    explicit QueuesEngine(size_t queues, confinement_plan conf = {}, const engine_steps *steps = nullptr)
    {
        std::vector<int> ends;
        for (size_t i = 0; i < queues; i++) {
            int sp[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) < 0)
                return;
            peers.push_back(sp[0]);
            ends.push_back(sp[1]);
        }
        int ex[2], rd[2];
        if (pipe(ex) < 0 || pipe(rd) < 0)
            return;
        err_fd = memfd_create("engine-err", 0);
        pid = fork();
        if (pid == 0) {
            dup2(err_fd, 2);
            for (int fd : peers)
                close(fd);
            close(ex[1]);
            close(rd[0]);
            network_config cfg = plan_test::default_network_config();
            // The filter's report goes to standard output.
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            // Opened before the sandbox, which hides /proc.
            int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            alarm(60);  // a bound, whatever happens to the test
            int rc;
            if (steps == nullptr) {
                rc = do_slirp_queues(ends.data(), ends.size(), {false, false, false}, ex[0], rd[1], nullptr, &cfg,
                                     &conf);
            } else {
                engine_inputs in = {ends[0], {false, false, false}, ex[0], rd[1], nullptr, &cfg, &conf, steps};
                in.more_queues = ends.data() + 1;
                in.more_queue_count = ends.size() - 1;
                rc = engine_main(&in);
            }
            if (queue_threads_in(tasks) != 0)
                _exit(THREADS_LEFT);
            _exit(rc == 0 ? 0 : 1);
        }
        for (int fd : ends)
            close(fd);
        close(ex[0]);
        close(rd[1]);
        exit_w = ex[1];
        ready_r = rd[0];
    }

    ~QueuesEngine()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : peers)
            if (fd >= 0)
                close(fd);
        for (int fd : {exit_w, ready_r, err_fd})
            if (fd >= 0)
                close(fd);
    }

    bool ready()
    {
        struct pollfd p = {ready_r, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 5000) == 1 && read(ready_r, &c, 1) == 1 && c == '1';
    }

    bool send_arp(size_t queue)
    {
        std::string arp = arp_request();
        return send(peers[queue], arp.data(), arp.size(), 0) == static_cast<ssize_t>(arp.size());
    }

    std::string err() const
    {
        std::string text;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(err_fd, buf, sizeof buf, off)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return text;
    }

    // Exit status after at most timeout_ms, -1 when still running.
    int wait_exit(int timeout_ms) { return engine_test::wait_exit(&pid, timeout_ms); }
};

constexpr size_t QUEUES = 4;

// Every queue's ARP requests reach libslirp, whichever queue they came on,
// and its replies leave on queue 0, as libslirp's frames always do; the
// engine runs a thread for each further queue.
TEST(DoSlirpQueues, ArpOnEveryQueueIsAnsweredOnQueueZero)
{
    QueuesEngine e(QUEUES);
    ASSERT_GT(e.pid, 0);
    ASSERT_TRUE(e.ready());
    EXPECT_EQ(threads_of(e.pid), static_cast<int>(QUEUES) - 1);
    for (size_t q = 0; q < QUEUES; q++) {
        SCOPED_TRACE("queue " + std::to_string(q));
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(e.send_arp(q));
        EXPECT_EQ(arp_replies(e.peers[0], 1000, 3), 3);
    }
    // A burst on every queue at once: every request answered.
    for (int i = 0; i < 20; i++)
        for (size_t q = 0; q < QUEUES; q++)
            ASSERT_TRUE(e.send_arp(q));
    EXPECT_EQ(arp_replies(e.peers[0], 1000, 80), 80);
    for (size_t q = 1; q < QUEUES; q++)
        EXPECT_FALSE(anything_arrives(e.peers[q], 0)) << "a frame of libslirp's on queue " << q;
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0) << e.err();
    EXPECT_EQ(e.err(), "exitfd event\ndo_slirp is exiting\n");
}

// The ends: the exit descriptor's hang-up or a stop signal ends the engine
// as on one queue, with its messages and status 0, and every worker thread
// has been joined before the engine returns.
TEST(DoSlirpQueues, TheExitDescriptorOrAStopSignalEndsEveryThread)
{
    struct Case {
        const char *name;
        int signal;  // 0: the exit descriptor hangs up
        const char *messages;
    };
    const Case cases[] = {
        {"exit descriptor", 0, "exitfd event\ndo_slirp is exiting\n"},
        {"SIGTERM", SIGTERM, "signalfd event (SIGTERM)\ndo_slirp is exiting\n"},
        {"SIGINT", SIGINT, "signalfd event (SIGINT)\ndo_slirp is exiting\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueuesEngine e(QUEUES);
        ASSERT_GT(e.pid, 0);
        ASSERT_TRUE(e.ready());
        ASSERT_EQ(threads_of(e.pid), static_cast<int>(QUEUES) - 1);
        // Served, so that every worker is in its loop.
        for (size_t q = 0; q < QUEUES; q++)
            ASSERT_TRUE(e.send_arp(q));
        ASSERT_EQ(arp_replies(e.peers[0], 1000, QUEUES), static_cast<int>(QUEUES));
        if (c.signal != 0) {
            ASSERT_EQ(kill(e.pid, c.signal), 0);
        } else {
            close(e.exit_w);
            e.exit_w = -1;
        }
        EXPECT_EQ(e.wait_exit(5000), 0) << "status " << THREADS_LEFT << ": threads were left; " << e.err();
        EXPECT_EQ(e.err(), c.messages);
    }
}

// The field "Seccomp:" of every thread's /proc status, in a line each.
std::string seccomp_of_threads(pid_t pid)
{
    std::string out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + de->d_name + "/status").c_str(), "r");
        char line[256];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
            if (strncmp(line, "Seccomp:", 8) == 0)
                out += line;
        if (f != nullptr)
            fclose(f);
    }
    closedir(d);
    return out;
}

// Confined: the sandbox comes before the threads (its namespaces need a
// process of one thread, and would fail after), the filter after them and
// for all of them, and the ready byte last; the queues are served as
// without confinement.
TEST(DoSlirpQueues, TheSandboxAndTheFilterHoldForEveryThread)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the sandbox's mounts need root here";
    QueuesEngine e(QUEUES, {true, true, false});
    ASSERT_GT(e.pid, 0);
    ASSERT_TRUE(e.ready()) << e.err();
    EXPECT_EQ(threads_of(e.pid), static_cast<int>(QUEUES) - 1);
    std::string fields = seccomp_of_threads(e.pid), want;
    while (want.size() < fields.size())
        want += "Seccomp:\t2\n";
    EXPECT_GE(fields.size(), QUEUES * strlen("Seccomp:\t2\n"));
    EXPECT_EQ(fields, want) << "a thread outside the filter";
    for (size_t q = 0; q < QUEUES; q++)
        ASSERT_TRUE(e.send_arp(q));
    EXPECT_EQ(arp_replies(e.peers[0], 1000, QUEUES), static_cast<int>(QUEUES));
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0) << e.err();
    EXPECT_EQ(e.err(), "exitfd event\ndo_slirp is exiting\n");
}

int seccomp_fails(bool)
{
    return -1;
}

int sandbox_succeeds(bool)
{
    return 0;
}

// A start-up that fails once the threads run (the filter, the step after
// them) ends them all: the engine says so as on one queue, writes no ready
// byte, and no thread of a queue is left.
TEST(DoSlirpQueues, AStartupFailureAfterTheThreadsStartedEndsThem)
{
    const engine_steps steps = {api_ctx_alloc, sandbox_succeeds, seccomp_fails};
    QueuesEngine e(QUEUES, {false, true, false}, &steps);
    ASSERT_GT(e.pid, 0);
    EXPECT_EQ(e.wait_exit(5000), 1) << "status " << THREADS_LEFT << ": threads were left; " << e.err();
    EXPECT_EQ(e.err(), "enable_seccomp failed\ndo_slirp is exiting\n");
    EXPECT_FALSE(e.ready());
}

// A queue whose peer has gone is no longer watched (one line says so) and
// stops nothing else: the other queues are served, and the engine ends as
// always.
TEST(DoSlirpQueues, AQueueThatIsGoneStopsNoOther)
{
    for (size_t gone : {size_t{2}, size_t{0}}) {
        SCOPED_TRACE("queue " + std::to_string(gone) + " gone");
        QueuesEngine e(QUEUES);
        ASSERT_GT(e.pid, 0);
        ASSERT_TRUE(e.ready());
        close(e.peers[gone]);
        e.peers[gone] = -1;
        std::string line = "is gone; no longer polling it\n";
        for (int i = 0; i < 300 && e.err().find(line) == std::string::npos; i++)
            usleep(10000);
        std::string err = e.err();
        ASSERT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << err;
        // libslirp's replies leave on queue 0 only: with queue 0 gone they
        // are dropped, and the worker queues' requests are still read.
        for (size_t q = 0; q < QUEUES; q++) {
            if (q != gone) {
                ASSERT_TRUE(e.send_arp(q));
            }
        }
        if (gone != 0) {
            EXPECT_EQ(arp_replies(e.peers[0], 1000, QUEUES - 1), static_cast<int>(QUEUES - 1));
        }
        EXPECT_EQ(threads_of(e.pid), static_cast<int>(QUEUES) - 1);
        close(e.exit_w);
        e.exit_w = -1;
        EXPECT_EQ(e.wait_exit(5000), 0) << e.err();
        EXPECT_TRUE(e.err().size() >= 33 && e.err().compare(e.err().size() - 33, 33,
                                                            "exitfd event\ndo_slirp is exiting\n") == 0)
            << e.err();
    }
}

}  // namespace

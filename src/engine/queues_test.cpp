// Unit tests of the engine on several queues: do_slirp_queues driven
// through SOCK_SEQPACKET socket pairs that stand in for the queues of a
// multi-queue device, in a forked child with its standard error captured.
// Nothing leaves the process: the frames are ARP requests for the virtual
// gateway, answered by libslirp on the main thread, and the guest's side
// of a TCP forward's connections, whose host side's peers are the test's
// sockets on the loopback.
#include "engine/event_loop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/socket.hpp"
#include "frame/checksum.hpp"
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
    // api_socket: the control socket's path (null: none).
    explicit QueuesEngine(size_t queues, confinement_plan conf = {}, const engine_steps *steps = nullptr,
                          const char *api_socket = nullptr)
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
                rc = do_slirp_queues(ends.data(), ends.size(), {false, false, false}, ex[0], rd[1], api_socket, &cfg,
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

// The guest's link address (arp_request's) and the gateway's as the flow
// path writes it for the host's loopback.
const uint8_t GUEST_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint16_t GUEST_PORT = 80;
// The flags of the segments the tests read and write.
constexpr uint8_t TCPF_SYN_ONLY = 0x02, TCPF_RST_BIT = 0x04, TCPF_ACK_ONLY = 0x10, TCPF_SYN_ACK = 0x12,
                  TCPF_ACK_PSH = 0x18;

// A TCP segment of a forward's connection to the guest, as read from a
// queue; ok false when the frame is none.
struct Segment {
    bool ok = false;
    uint8_t dst_mac[6] = {};
    uint16_t remote_port = 0;  // the host side's peer as the guest sees it (from the gateway)
    uint16_t guest_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    size_t payload = 0;
};

Segment parse_segment(const unsigned char *f, size_t len)
{
    Segment s;
    if (len < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
        return s;
    size_t ip = 14, ihl = (f[ip] & 15) * 4u, tcp = ip + ihl;
    size_t doff = (f[tcp + 12] >> 4) * 4u;
    size_t total = (static_cast<size_t>(f[ip + 2]) << 8) | f[ip + 3];
    if (tcp + doff > len || ip + total > len)
        return s;
    memcpy(s.dst_mac, f, 6);
    s.remote_port = static_cast<uint16_t>(f[tcp] << 8 | f[tcp + 1]);
    s.guest_port = static_cast<uint16_t>(f[tcp + 2] << 8 | f[tcp + 3]);
    uint32_t seq, ack;
    memcpy(&seq, f + tcp + 4, 4);
    memcpy(&ack, f + tcp + 8, 4);
    s.seq = ntohl(seq);
    s.ack = ntohl(ack);
    s.flags = f[tcp + 13];
    s.payload = ip + total - tcp - doff;
    s.ok = true;
    return s;
}

// The guest's segment of the forward's connection from remote_port: from
// 10.0.2.100:guest_port to the gateway, both checksums right.
std::string guest_segment(uint16_t remote_port, uint32_t seq, uint32_t ack, uint8_t flags, const std::string &data,
                          uint16_t guest_port = GUEST_PORT)
{
    std::string f(54 + data.size(), '\0');
    auto *b = reinterpret_cast<uint8_t *>(f.data());
    const uint8_t gw_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
    memcpy(b, gw_mac, 6);
    memcpy(b + 6, GUEST_MAC, 6);
    b[12] = 0x08;
    uint8_t *ip = b + 14;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>((40 + data.size()) >> 8);
    ip[3] = static_cast<uint8_t>(40 + data.size());
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t src[4] = {10, 0, 2, 100}, dst[4] = {10, 0, 2, 2};
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    csum_fill_ipv4(ip);
    uint8_t *tcp = ip + 20;
    tcp[0] = static_cast<uint8_t>(guest_port >> 8);
    tcp[1] = static_cast<uint8_t>(guest_port);
    tcp[2] = static_cast<uint8_t>(remote_port >> 8);
    tcp[3] = static_cast<uint8_t>(remote_port);
    uint32_t nseq = htonl(seq), nack = htonl(ack);
    memcpy(tcp + 4, &nseq, 4);
    memcpy(tcp + 8, &nack, 4);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    tcp[14] = 0xff;
    tcp[15] = 0xff;
    memcpy(tcp + 20, data.data(), data.size());
    csum_fill_l4(ip, false, tcp, static_cast<uint32_t>(20 + data.size()), 6);
    return f;
}

// The next segment to the guest on any queue within ms for which want
// holds, and the queue it came on (-1: none came). Every other frame (ARP
// replies among them) is skipped.
Segment next_matching(const std::vector<int> &peers, int ms, int *queue,
                      const std::function<bool(const Segment &)> &want)
{
    *queue = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        for (int fd : peers)
            p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 50) <= 0)
            continue;
        for (size_t q = 0; q < p.size(); q++) {
            if ((p[q].revents & POLLIN) == 0)
                continue;
            unsigned char buf[4096];
            ssize_t n = recv(peers[q], buf, sizeof buf, MSG_DONTWAIT);
            Segment s = n > 0 ? parse_segment(buf, static_cast<size_t>(n)) : Segment{};
            if (s.ok && want(s)) {
                *queue = static_cast<int>(q);
                return s;
            }
        }
    }
    return {};
}

// The next segment to the guest of the connection from remote_port (0:
// the next SYN of any) on any queue within ms, and the queue it came on
// (-1: none came).
Segment next_segment(const std::vector<int> &peers, uint16_t remote_port, int ms, int *queue)
{
    return next_matching(peers, ms, queue, [&](const Segment &s) {
        return remote_port == 0 ? s.flags == TCPF_SYN_ONLY : s.remote_port == remote_port;
    });
}

// A free TCP port on the loopback (bound, then released).
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A connection to 127.0.0.1:port, from local_port when not 0 (with a
// zero linger time, so that closing it resets it); -1 when it fails.
int connect_loopback(uint16_t port, uint16_t local_port = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (local_port != 0) {
        a.sin_port = htons(local_port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The control socket's reply to request at path.
std::string control(const std::string &path, const std::string &request)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string reply;
    for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0; i++)
        usleep(10000);
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        shutdown(fd, SHUT_WR);
        char buf[512];
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 5000) == 1 && (n = read(fd, buf, sizeof buf)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Bytes read from fd within ms, up to want.
std::string read_some(int fd, size_t want, int ms)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        char buf[256];
        ssize_t n;
        if (poll(&p, 1, 50) == 1 && (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (p.revents != 0 && (p.revents & POLLIN) == 0)
            break;
    }
    return got;
}

// An engine on QUEUES queues with a control socket and a TCP forward from
// the loopback to the guest's GUEST_PORT; the guest's link address is
// known to the main thread (an ARP request on queue 0), to no worker.
struct ForwardRig {
    std::string api = "/tmp/tw-queues-test-" + std::to_string(getpid()) + ".sock";
    uint16_t port = free_port();
    std::unique_ptr<QueuesEngine> e;

    // gone: the queue whose peer is closed first (0: none).
    void start(size_t gone = 0)
    {
        unlink(api.c_str());
        e = std::make_unique<QueuesEngine>(QUEUES, confinement_plan{}, nullptr, api.c_str());
        ASSERT_GT(e->pid, 0);
        ASSERT_TRUE(e->ready());
        if (gone != 0) {
            close(e->peers[gone]);
            e->peers[gone] = -1;
            for (int i = 0; i < 300 && e->err().find("no longer polling it") == std::string::npos; i++)
                usleep(10000);
            ASSERT_NE(e->err().find("no longer polling it"), std::string::npos) << e->err();
        }
        ASSERT_TRUE(e->send_arp(0));
        ASSERT_EQ(arp_replies(e->peers[0], 1000, 1), 1);
        std::string reply = control(api, R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1","host_port":)" +
                                             std::to_string(port) +
                                             R"(,"guest_addr":"10.0.2.100","guest_port":80}})");
        ASSERT_EQ(reply, R"({"return":{"id":1}})");
    }
    ~ForwardRig() { unlink(api.c_str()); }
};

// One connection of the forward as the test sees both its sides.
struct Conn {
    int fd = -1;  // the host side's peer
    int queue = -1;  // the queue its SYN came on
    Segment syn;
};

// A forward's connections go to the queues in turn, queue 0 among them,
// each SYN to the guest's link address (which the workers have not seen)
// on its queue. The guest's segments of each, written to another queue
// (a worker's, or the main thread's own) reach the table that holds it,
// and are answered on its queue; the host side's peer gets the data. A
// connection's end forgets it everywhere: a connection from the same peer
// address and port is carried again.
TEST(DoSlirpQueues, AForwardsConnectionsGoToTheQueuesInTurnAndReachTheirOwnerFromAnyQueue)
{
    ForwardRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    QueuesEngine &e = *rig.e;
    std::vector<Conn> conns;
    for (size_t k = 0; k < QUEUES; k++) {
        SCOPED_TRACE("connection " + std::to_string(k));
        Conn c;
        c.fd = connect_loopback(rig.port);
        ASSERT_GE(c.fd, 0);
        c.syn = next_segment(e.peers, 0, 2000, &c.queue);
        ASSERT_TRUE(c.syn.ok) << "no SYN to the guest";
        EXPECT_EQ(c.syn.flags, TCPF_SYN_ONLY);
        EXPECT_EQ(c.queue, static_cast<int>(k)) << "not the queue of its turn";
        EXPECT_EQ(memcmp(c.syn.dst_mac, GUEST_MAC, 6), 0) << "not to the guest's link address";
        conns.push_back(c);
    }
    for (size_t k = 0; k < QUEUES; k++) {
        SCOPED_TRACE("connection " + std::to_string(k));
        Conn &c = conns[k];
        const uint16_t rp = c.syn.remote_port;
        const uint32_t iss = c.syn.seq, irs = 1000u * static_cast<uint32_t>(k + 1);
        // The handshake's answer on the next queue, the data on the one
        // after: every pair of a queue and another one's connection.
        const size_t answer_q = (k + 1) % QUEUES, data_q = (k + 2) % QUEUES;
        std::string synack = guest_segment(rp, irs, iss + 1, TCPF_SYN_ACK, "");
        ASSERT_EQ(send(e.peers[answer_q], synack.data(), synack.size(), 0), static_cast<ssize_t>(synack.size()));
        int q = -1;
        Segment ack = next_segment(e.peers, rp, 2000, &q);
        ASSERT_TRUE(ack.ok) << "the handshake's answer on queue " << answer_q << " was not answered";
        EXPECT_EQ(q, c.queue) << "answered on another queue than its owner's";
        EXPECT_EQ(ack.ack, irs + 1);
        const std::string data = "from the guest " + std::to_string(k);
        std::string seg = guest_segment(rp, irs + 1, iss + 1, TCPF_ACK_PSH, data);
        ASSERT_EQ(send(e.peers[data_q], seg.data(), seg.size(), 0), static_cast<ssize_t>(seg.size()));
        EXPECT_EQ(read_some(c.fd, data.size(), 2000), data) << "the data on queue " << data_q;
        ack = next_segment(e.peers, rp, 2000, &q);
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(q, c.queue);
        EXPECT_EQ(ack.ack, irs + 1 + data.size());
        // The host side's data leaves on the owner's queue too.
        ASSERT_EQ(send(c.fd, "back", 4, 0), 4);
        Segment back = next_segment(e.peers, rp, 2000, &q);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(q, c.queue);
        EXPECT_EQ(back.payload, 4u);
    }
    // Connection 1 ends (its peer resets it), then a new one from the
    // same address and port: the engine's record of it is gone, so the
    // new one is carried (to queue 0, whose turn it is), not refused.
    const uint16_t rp = conns[1].syn.remote_port;
    close(conns[1].fd);
    conns[1].fd = -1;
    int q = -1;
    Segment rst = next_segment(e.peers, rp, 2000, &q);
    ASSERT_TRUE(rst.ok);
    EXPECT_NE(rst.flags & TCPF_RST_BIT, 0);
    EXPECT_EQ(q, 1);
    int again = connect_loopback(rig.port, rp);
    ASSERT_GE(again, 0);
    Segment syn = next_segment(e.peers, rp, 2000, &q);
    EXPECT_TRUE(syn.ok && syn.flags == TCPF_SYN_ONLY) << "the same peer's new connection was refused";
    EXPECT_EQ(q, 0);
    close(again);
    for (Conn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0) << e.err();
    const std::string end = "\nexitfd event\ndo_slirp is exiting\n", err = e.err();
    EXPECT_TRUE(err.size() > end.size() && err.compare(err.size() - end.size(), end.size(), end) == 0) << err;
}

// A worker whose queue is gone is given no connection: its turns stay on
// the main thread, whose SYN leaves on queue 0, and they are carried.
TEST(DoSlirpQueues, AGoneQueuesTurnsStayOnTheMainThread)
{
    ForwardRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start(2));
    QueuesEngine &e = *rig.e;
    // poll passes over the gone queue's -1.
    const std::vector<int> &peers = e.peers;
    const int want[QUEUES] = {0, 1, 0, 3};
    for (size_t k = 0; k < QUEUES; k++) {
        SCOPED_TRACE("connection " + std::to_string(k));
        int fd = connect_loopback(rig.port);
        ASSERT_GE(fd, 0);
        int q = -1;
        Segment syn = next_segment(peers, 0, 2000, &q);
        ASSERT_TRUE(syn.ok) << "no SYN to the guest";
        EXPECT_EQ(q, want[k]);
        std::string synack = guest_segment(syn.remote_port, 7, syn.seq + 1, TCPF_SYN_ACK, "");
        ASSERT_EQ(send(e.peers[static_cast<size_t>(q)], synack.data(), synack.size(), 0),
                  static_cast<ssize_t>(synack.size()));
        Segment ack = next_segment(peers, syn.remote_port, 2000, &q);
        EXPECT_TRUE(ack.ok && ack.ack == 8) << "the handshake was not completed";
        EXPECT_EQ(q, want[k]);
        close(fd);
    }
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0) << e.err();
}

// The next segment to the guest's port guest_port (of a connection the
// guest opened) on any queue within ms for which want holds, and the queue
// it came on (-1: none came). Every other frame is skipped.
Segment next_to(const std::vector<int> &peers, uint16_t guest_port, int ms, int *queue,
                const std::function<bool(const Segment &)> &want)
{
    return next_matching(peers, ms, queue, [&](const Segment &s) { return s.guest_port == guest_port && want(s); });
}

// A listening socket on 127.0.0.1:port (non-blocking), -1 when it fails.
int listen_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 16) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection accepted on listener within ms; -1 when none came.
int accept_within(int listener, int ms)
{
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connection the guest opens, as the test sees it: the guest's port,
// its next sequence number less one, the queue its SYN-ACK left on, the
// engine's first sequence number, and the host side's peer.
struct GuestConn {
    uint16_t gport = 0;
    uint32_t irs = 0;
    int queue = -1;
    uint32_t iss = 0;
    int fd = -1;
};

bool is_syn_ack(const Segment &s)
{
    return s.flags == TCPF_SYN_ACK;
}

// Several guest SYNs written to one queue (2) are spread over the queues:
// each goes to the least loaded queue (the lowest number on ties) when its
// own has more, queue 0 (the main thread) among them, and its SYN-ACK
// leaves there; each connection then carries data both ways whole, its
// segments written to its owner's queue and to the one its SYN came on
// (routed to the owner), and its answers leave on the owner's queue. A
// retransmitted SYN on the first queue is answered by the owner, and opens
// nothing twice. A connection's end forgets its record: its key, opened
// again once the counts point elsewhere, stays where it came. A SYN whose
// connect fails (a closed port) is answered with a reset and leaves no
// record behind.
TEST(DoSlirpQueues, TheGuestsConnectionsGoToTheLeastLoadedQueue)
{
    QueuesEngine e(QUEUES);
    ASSERT_GT(e.pid, 0);
    ASSERT_TRUE(e.ready());
    // libslirp's reset, if it gives one, goes to the guest's link address.
    ASSERT_TRUE(e.send_arp(0));
    ASSERT_EQ(arp_replies(e.peers[0], 1000, 1), 1);
    const uint16_t port = free_port();
    int lfd = listen_loopback(port);
    ASSERT_GE(lfd, 0);
    constexpr size_t FIRST = 2;  // the queue every SYN is written to
    auto open_conn = [&](uint16_t gport, uint32_t irs, uint16_t to_port, size_t on, GuestConn *c) {
        c->gport = gport;
        c->irs = irs;
        std::string syn = guest_segment(to_port, irs, 0, TCPF_SYN_ONLY, "", gport);
        ASSERT_EQ(send(e.peers[on], syn.data(), syn.size(), 0), static_cast<ssize_t>(syn.size()));
        Segment sa = next_to(e.peers, gport, 2000, &c->queue, is_syn_ack);
        ASSERT_TRUE(sa.ok) << "no SYN-ACK";
        EXPECT_EQ(sa.ack, irs + 1);
        c->iss = sa.seq;
    };
    auto write_to = [&](size_t q, const GuestConn &c, uint32_t seq, uint8_t flags, const std::string &data) {
        std::string f = guest_segment(port, seq, c.iss + 1, flags, data, c.gport);
        ASSERT_EQ(send(e.peers[q], f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    };

    // Counts 0 0 0 0: the first stays; then 0 0 1 0 sends the next to
    // queue 0, then to 1, then to 3.
    const int want[QUEUES] = {2, 0, 1, 3};
    std::vector<GuestConn> conns(QUEUES);
    for (size_t k = 0; k < QUEUES; k++) {
        SCOPED_TRACE("connection " + std::to_string(k));
        ASSERT_NO_FATAL_FAILURE(open_conn(static_cast<uint16_t>(40000 + k), 1000u * static_cast<uint32_t>(k + 1),
                                          port, FIRST, &conns[k]));
        EXPECT_EQ(conns[k].queue, want[k]);
        conns[k].fd = accept_within(lfd, 2000);
        ASSERT_GE(conns[k].fd, 0) << "no host connection";
        // The SYN again on its first queue: the owner answers it.
        write_to(FIRST, conns[k], conns[k].irs, TCPF_SYN_ONLY, "");
        int q = -1;
        Segment again = next_to(e.peers, conns[k].gport, 2000, &q, is_syn_ack);
        EXPECT_TRUE(again.ok && again.seq == conns[k].iss) << "the retransmitted SYN was not answered";
        EXPECT_EQ(q, want[k]);
    }
    EXPECT_EQ(accept_within(lfd, 200), -1) << "a SYN opened a second host connection";

    for (size_t k = 0; k < QUEUES; k++) {
        SCOPED_TRACE("connection " + std::to_string(k));
        GuestConn &c = conns[k];
        const size_t owner = static_cast<size_t>(c.queue);
        uint32_t seq = c.irs + 1;
        write_to(owner, c, seq, TCPF_ACK_ONLY, "");
        const std::string data = "to the host " + std::to_string(k);
        write_to(owner, c, seq, TCPF_ACK_PSH, data);
        seq += static_cast<uint32_t>(data.size());
        EXPECT_EQ(read_some(c.fd, data.size(), 2000), data);
        int q = -1;
        Segment ack = next_to(e.peers, c.gport, 2000, &q, [&](const Segment &s) { return s.ack == seq; });
        EXPECT_TRUE(ack.ok);
        EXPECT_EQ(q, c.queue);
        if (owner != FIRST) {
            // A segment on the queue the SYN came on reaches the owner.
            const std::string routed = "routed " + std::to_string(k);
            write_to(FIRST, c, seq, TCPF_ACK_PSH, routed);
            seq += static_cast<uint32_t>(routed.size());
            EXPECT_EQ(read_some(c.fd, routed.size(), 2000), routed) << "not routed to the owner";
            ack = next_to(e.peers, c.gport, 2000, &q, [&](const Segment &s) { return s.ack == seq; });
            EXPECT_TRUE(ack.ok);
            EXPECT_EQ(q, c.queue);
        }
        const std::string back = "to the guest " + std::to_string(k);
        ASSERT_EQ(send(c.fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
        Segment b = next_to(e.peers, c.gport, 2000, &q, [](const Segment &s) { return s.payload != 0; });
        EXPECT_TRUE(b.ok && b.payload == back.size() && b.seq == c.iss + 1);
        EXPECT_EQ(q, c.queue);
        c.irs = seq - 1;
    }

    // Connection 2 (queue 1's) ends: a reset on the first queue, routed.
    // Then a new connection goes to queue 1 (counts 1 0 1 1), and the
    // ended key again stays on the first queue (1 1 1 1): no record of
    // the first one sends it to queue 1.
    GuestConn &ended = conns[2];
    write_to(FIRST, ended, ended.irs + 1, TCPF_RST_BIT, "");
    char byte;
    struct pollfd p = {ended.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_LE(recv(ended.fd, &byte, 1, 0), 0) << "the host connection did not end";
    usleep(200 * 1000);  // the owner's count and record follow its close at once
    GuestConn fresh, same;
    ASSERT_NO_FATAL_FAILURE(open_conn(40010, 7000, port, FIRST, &fresh));
    EXPECT_EQ(fresh.queue, 1);
    int fresh_fd = accept_within(lfd, 2000);
    EXPECT_GE(fresh_fd, 0);
    ASSERT_NO_FATAL_FAILURE(open_conn(ended.gport, 9000, port, FIRST, &same));
    EXPECT_EQ(same.queue, static_cast<int>(FIRST)) << "a stale record of the ended connection";
    int same_fd = accept_within(lfd, 2000);
    EXPECT_GE(same_fd, 0);

    // Counts 1 1 2 1: a SYN to a closed port goes to queue 0, whose connect
    // fails; the guest gets a reset. Then the port listens, and the same
    // key on queue 1 (count 1, no more than any) stays there.
    const uint16_t closed = free_port();
    const uint16_t refused_port = 40020;
    std::string syn = guest_segment(closed, 11000, 0, TCPF_SYN_ONLY, "", refused_port);
    ASSERT_EQ(send(e.peers[FIRST], syn.data(), syn.size(), 0), static_cast<ssize_t>(syn.size()));
    int q = -1;
    Segment rst = next_to(e.peers, refused_port, 2000, &q,
                          [](const Segment &s) { return (s.flags & TCPF_RST_BIT) != 0; });
    EXPECT_TRUE(rst.ok && rst.ack == 11001) << "no reset for the closed port";
    int cfd = listen_loopback(closed);
    ASSERT_GE(cfd, 0);
    usleep(200 * 1000);
    GuestConn reopened;
    ASSERT_NO_FATAL_FAILURE(open_conn(refused_port, 12000, closed, 1, &reopened));
    EXPECT_EQ(reopened.queue, 1) << "a stale record of the refused connection";
    int cafd = accept_within(cfd, 2000);
    EXPECT_GE(cafd, 0);

    for (int fd : {fresh_fd, same_fd, cafd, cfd, lfd})
        if (fd >= 0)
            close(fd);
    for (GuestConn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(e.exit_w);
    e.exit_w = -1;
    EXPECT_EQ(e.wait_exit(5000), 0) << e.err();
}

}  // namespace

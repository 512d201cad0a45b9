// Helpers shared by the engine's end-to-end tests: a served guest (private
// host namespace, guest, the real program attached to it), connecting with
// retries, deterministic byte streams that the receiving side verifies, DNS
// answers, a DNS responder and a query through the forwarder, a one-shot
// TCP exchange from the guest to the host side, and reading the program's
// CPU time. Every loop is bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/test_proc.hpp"
#include "fixture.hpp"

namespace engine_e2e {

using namespace std::chrono_literals;
using e2e::ms;
using steady = std::chrono::steady_clock;

// The three parts of a served guest, created in this order and destroyed in
// the reverse order (the program first, then the guest, then the host side).
struct Served {
    e2e::HostNetns host;
    e2e::Guest guest;
    std::unique_ptr<e2e::Tapwarden> tw;

    // Starts the program with args followed by the guest's PID and "tap0";
    // resolv (when not empty) becomes the program's resolv.conf, and prepare
    // (when given) runs first, e.g. to add addresses on the host side.
    explicit Served(const std::vector<std::string> &args, const std::string &resolv = "",
                    e2e::TapwardenSetup setup = {},
                    const std::function<void(e2e::HostNetns &)> &prepare = nullptr)
    {
        if (!resolv.empty())
            host.set_resolv_conf(resolv);
        if (prepare)
            prepare(host);
        std::vector<std::string> full = args;
        full.push_back(std::to_string(guest.pid()));
        full.push_back("tap0");
        tw = std::make_unique<e2e::Tapwarden>(host, full, setup);
    }
    ~Served() { tw.reset(); }

    // Starts fn in the background on the host side. The child first closes
    // its inherited copy of the test's end of the exit pipe: a copy left
    // open would keep the program from seeing the hang-up of stop().
    pid_t spawn_host(const e2e::ChildFn &fn)
    {
        int exit_end = tw->exit_pipe();
        return host.spawn_fn([fn, exit_end](std::string &out) {
            if (exit_end >= 0)
                close(exit_end);
            return fn(out);
        });
    }
};

inline int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<ms>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects, retrying refused or failed attempts until timeout (a server
// that is still starting). Returns the descriptor or -1.
inline int connect_retry(const std::string &addr, int port, ms timeout = 10s)
{
    auto deadline = steady::now() + timeout;
    while (steady::now() < deadline) {
        int fd = e2e::tcp_connect(addr, port, 2s);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// A deterministic pseudo-random byte stream (xorshift64*), so the receiver
// can check every byte without the sender's help.
class Stream {
  public:
    explicit Stream(uint64_t seed) : s_(seed | 1) {}
    void fill(unsigned char *buf, size_t len)
    {
        for (size_t i = 0; i < len; i++) {
            if (left_ == 0) {
                s_ ^= s_ >> 12;
                s_ ^= s_ << 25;
                s_ ^= s_ >> 27;
                word_ = s_ * 2685821657736338717ULL;
                left_ = 8;
            }
            buf[i] = static_cast<unsigned char>(word_ >> (8 * --left_));
        }
    }

  private:
    uint64_t s_;
    uint64_t word_ = 0;
    int left_ = 0;
};

// FNV-1a over the bytes, continued from h.
inline uint64_t fnv1a(uint64_t h, const unsigned char *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}
constexpr uint64_t FNV_START = 1469598103934665603ULL;

// Waits for fd to become ready for events until deadline.
inline bool wait_fd(int fd, short events, steady::time_point deadline)
{
    pollfd p{fd, events, 0};
    int left = ms_left(deadline);
    return left > 0 && poll(&p, 1, left) == 1;
}

// Sends total bytes of the stream of seed on a non-blocking fd; returns the
// checksum of what was sent, 0 when it could not all be sent in time.
inline uint64_t send_stream(int fd, uint64_t seed, size_t total, ms timeout)
{
    auto deadline = steady::now() + timeout;
    Stream s(seed);
    std::vector<unsigned char> buf(256 * 1024);
    uint64_t h = FNV_START;
    size_t sent = 0;
    while (sent < total) {
        size_t chunk = std::min(buf.size(), total - sent);
        s.fill(buf.data(), chunk);
        h = fnv1a(h, buf.data(), chunk);
        size_t off = 0;
        while (off < chunk) {
            ssize_t n = send(fd, buf.data() + off, chunk - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait_fd(fd, POLLOUT, deadline))
                    return 0;
            } else {
                return 0;
            }
        }
        sent += chunk;
    }
    return h;
}

// Receives until end of file (bounded by timeout) and compares every byte
// with the stream of seed, in reads of at most chunk bytes and, when pause is
// not zero, with that pause after each MiB (a reader slower than the link).
// Returns the checksum of what was received when it is exactly total bytes of
// that stream, else 0.
inline uint64_t receive_stream(int fd, uint64_t seed, size_t total, ms timeout, size_t chunk = 256 * 1024,
                               ms pause = ms(0))
{
    auto deadline = steady::now() + timeout;
    Stream s(seed);
    std::vector<unsigned char> buf(chunk), want(chunk);
    uint64_t h = FNV_START;
    size_t got = 0;
    bool same = true;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n < 0) {
            if ((errno == EAGAIN || errno == EINTR) && wait_fd(fd, POLLIN, deadline))
                continue;
            return 0;
        }
        size_t len = static_cast<size_t>(n);
        if (got + len > total)
            return 0;
        s.fill(want.data(), len);
        same = same && memcmp(buf.data(), want.data(), len) == 0;
        h = fnv1a(h, buf.data(), len);
        if (pause.count() > 0 && (got + len) >> 20 != got >> 20)
            std::this_thread::sleep_for(pause);
        got += len;
    }
    return same && got == total ? h : 0;
}

// The checksum of total bytes of the stream of seed.
inline uint64_t stream_checksum(uint64_t seed, size_t total)
{
    Stream s(seed);
    std::vector<unsigned char> buf(256 * 1024);
    uint64_t h = FNV_START;
    for (size_t done = 0; done < total;) {
        size_t chunk = std::min(buf.size(), total - done);
        s.fill(buf.data(), chunk);
        h = fnv1a(h, buf.data(), chunk);
        done += chunk;
    }
    return h;
}

using engine_test::cpu_seconds;

// The reply to the DNS query q of n bytes (at least its 12-byte header):
// the query with the response flags set and one A record for addr (4 bytes,
// TTL 60) pointing at the question's name.
inline std::string dns_a_answer(const unsigned char *q, size_t n, const unsigned char *addr)
{
    std::string a(reinterpret_cast<const char *>(q), n);
    a[2] = static_cast<char>(0x81);  // response, recursion desired
    a[3] = static_cast<char>(0x80);  // recursion available, no error
    a[7] = 1;                        // one answer
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    a.append(reinterpret_cast<const char *>(rr), sizeof rr);
    a.append(reinterpret_cast<const char *>(addr), 4);
    return a;
}

// The peer address of an accepted socket as text.
inline std::string peer_address(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, text, sizeof text);
    return text;
}

// A DNS responder on the host side's 127.0.0.1:53: answers every query with
// one A record 192.0.2.77, at most `count` times.
inline pid_t spawn_dns_responder(Served &s, int count)
{
    return s.spawn_host([count](std::string &) {
        int u = e2e::udp_socket("127.0.0.1", 53);
        if (u < 0)
            return 1;
        for (int i = 0; i < count; i++) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1)
                return 2;
            unsigned char q[512];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(u, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 12)
                continue;
            const unsigned char addr[4] = {192, 0, 2, 77};
            std::string a = dns_a_answer(q, static_cast<size_t>(n), addr);
            sendto(u, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        return 0;
    });
}

// From the guest: asks 10.0.2.3 for an A record; returns the address of the
// first answer, or "no answer" after three tries of a second each.
inline std::string query_forwarder(const e2e::Guest &guest)
{
    e2e::FnResult r = guest.run_fn([](std::string &out) {
        const unsigned char query[] = {0x4a, 0x21, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                       9, 't', 'a', 'p', 'w', 'a', 'r', 'd', 'e', 'n',
                                       4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        int u = e2e::udp_socket("0.0.0.0", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, "10.0.2.3", &to.sin_addr);
        out = "no answer";
        for (int i = 0; i < 3; i++) {
            sendto(u, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                continue;
            unsigned char a[512];
            ssize_t n = recv(u, a, sizeof a, 0);
            if (n >= static_cast<ssize_t>(sizeof query) + 16 && a[0] == 0x4a && a[1] == 0x21) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, a + n - 4, text, sizeof text);
                out = text;
                break;
            }
        }
        return 0;
    });
    return r.out;
}

// Loss on the guest's link: nft rules for the guest's namespace that drop
// 2 % of the frames tap0 receives and 2 % of those it sends, at random.
inline constexpr const char *LOSSY_LINK_NFT = "add table inet loss; "
                                    "add chain inet loss in { type filter hook input priority 0; }; "
                                    "add rule inet loss in iifname \"tap0\" numgen random mod 100 < 2 counter drop; "
                                    "add chain inet loss out { type filter hook output priority 0; }; "
                                    "add rule inet loss out oifname \"tap0\" numgen random mod 100 < 2 counter drop";

// The frames the rules of LOSSY_LINK_NFT dropped so far: in, then out.
inline std::pair<long, long> lossy_link_drops(const e2e::Guest &guest)
{
    std::string rules = guest.run({"nft", "list", "table", "inet", "loss"}).out;
    long dropped[2] = {0, 0};
    size_t at = 0;
    for (long &d : dropped) {
        at = rules.find("packets ", at);
        if (at == std::string::npos)
            break;
        d = atol(rules.c_str() + at + 8);
        at += 8;
    }
    return {dropped[0], dropped[1]};
}

// Open sockets of process pid (-1 when it is gone): the engine's host
// sockets and its control socket (the TAP descriptor, the epoll, signal
// and reserve descriptors are not sockets, and the reserve comes and goes).
inline int socket_count(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char link[64] = {};
        if (e->d_name[0] != '.' && readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0)
            n += strncmp(link, "socket:", 7) == 0;
    }
    closedir(d);
    return n;
}

// Raises this process's descriptor limit (which the program and the tools
// inherit) to at least want, the hard limit too where that is allowed (root
// with CAP_SYS_RESOURCE); returns whether it is.
inline bool descriptor_limit_at_least(rlim_t want)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < want) {
        rlimit raised = {want, rl.rlim_max < want ? want : rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) < 0 && rl.rlim_max >= want) {
            raised.rlim_max = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur >= want;
}

// The UDP echo of tests/tools/udp_flows on the host side's 127.0.0.1:port.
inline void spawn_udp_flows_echo(Served &s, int port)
{
    std::string tool = e2e::tool_path("udp_flows");
    std::string p = std::to_string(port);
    s.spawn_host([tool, p](std::string &) {
        execl(tool.c_str(), "udp_flows", "echo", "127.0.0.1", p.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

// A TCP server on the host side's 127.0.0.1:port for one connection: reads
// 5 bytes and answers "tcp:" and them; its status is 0 once the reply is
// written.
inline pid_t spawn_tcp_hello_server(Served &s, int port)
{
    return s.spawn_host([port](std::string &) {
        int l = e2e::tcp_listen("127.0.0.1", port);
        int c = e2e::accept_one(l, 20s);
        if (c < 0)
            return 1;
        std::string req = e2e::read_all(c, 5s, 5);
        std::string reply = "tcp:" + req;
        return e2e::write_all(c, reply.data(), reply.size()) ? 0 : 2;
    });
}

// From the guest: connects to 10.0.2.2:port (retrying while the server
// starts), sends "hello" and returns the reply (at most 9 bytes) as out;
// status 1 when it could not connect or send.
inline e2e::FnResult tcp_hello_from_guest(const Served &s, int port)
{
    return s.guest.run_fn([port](std::string &out) {
        int fd = connect_retry("10.0.2.2", port);
        if (fd < 0 || !e2e::write_all(fd, "hello", 5))
            return 1;
        out = e2e::read_all(fd, 5s, 9);
        return 0;
    });
}

}  // namespace engine_e2e

// Helpers of the control API's end-to-end tests: a served guest with a
// control socket, one request per connection, and echo servers and clients
// that carry real traffic through a port forward. Every loop is bounded.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "engine_helpers.hpp"

namespace api_e2e {

using namespace std::chrono_literals;
using e2e::ms;
using engine_e2e::steady;

// A socket path unique to this process and call.
inline std::string socket_path(const char *tag)
{
    static std::atomic<int> counter{0};
    return "/tmp/tw-api-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
           ".sock";
}

// A connected client of the control socket at path (its connect and reads
// bounded by timeout), or -1.
inline int api_connect(const std::string &path, ms timeout = 5s)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct timeval tv = {static_cast<time_t>(timeout.count() / 1000),
                         static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return close(fd), -1;
    memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return close(fd), -1;
    return fd;
}

// Sends one request and returns the whole reply ("<no connection>" when the
// socket could not be reached).
inline std::string api_call(const std::string &path, const std::string &request, ms timeout = 5s)
{
    int fd = api_connect(path, timeout);
    if (fd < 0)
        return "<no connection>";
    if (!request.empty() && write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "<short write>";
    }
    shutdown(fd, SHUT_WR);
    std::string reply = e2e::read_all(fd, timeout);
    close(fd);
    return reply;
}

// A served guest (-c: the guest has 10.0.2.100, extra: more options) with a
// control socket at a path unique to the test, named with tag; the socket
// file is removed at the end.
struct ApiServed {
    std::string path;
    engine_e2e::Served s;
    explicit ApiServed(std::vector<std::string> extra = {}, const char *tag = "e2e")
        : path(socket_path(tag)), s([&] {
              std::vector<std::string> args = {"-c", "--api-socket=" + path};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }())
    {
    }
    ~ApiServed() { unlink(path.c_str()); }
    std::string call(const std::string &request) { return api_call(path, request); }
};

inline std::string add_request(const std::string &args)
{
    return R"({"execute":"add_hostfwd","arguments":)" + args + "}";
}

inline std::string remove_request(const std::string &id)
{
    return R"({"execute":"remove_hostfwd","arguments":{"id":)" + id + "}}";
}

const std::string LIST_REQUEST = R"({"execute":"list_hostfwd"})";
const std::string REMOVED = R"({"return":{}})";

inline std::string added(int id)
{
    return R"({"return":{"id":)" + std::to_string(id) + "}}";
}

// A forked server must not keep the test's end of the exit pipe open, or
// closing it would no longer stop the program: pass it as inherited_fd.

// A TCP server in the guest on addr:port: each connection is read to its
// end and answered with tag + what was read. Runs until killed.
inline pid_t guest_tcp_echo(e2e::Guest &guest, int inherited_fd, const std::string &addr, int port,
                            const std::string &tag)
{
    return guest.spawn_fn([inherited_fd, addr, port, tag](std::string &) {
        if (inherited_fd >= 0)
            close(inherited_fd);
        int l = e2e::tcp_listen(addr, port);
        if (l < 0)
            return 1;
        for (;;) {
            int c = e2e::accept_one(l, 60s);
            if (c < 0)
                return 2;
            std::string got = e2e::read_all(c, 5s, 1 << 20);
            std::string reply = tag + got;
            e2e::write_all(c, reply.data(), reply.size(), 5s);
            close(c);
        }
    });
}

// A UDP server in the guest on addr:port answering tag + each datagram.
inline pid_t guest_udp_echo(e2e::Guest &guest, int inherited_fd, const std::string &addr, int port,
                            const std::string &tag)
{
    return guest.spawn_fn([inherited_fd, addr, port, tag](std::string &) {
        if (inherited_fd >= 0)
            close(inherited_fd);
        int u = e2e::udp_socket(addr, port);
        if (u < 0)
            return 1;
        for (;;) {
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                return 2;
            char buf[2048];
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                continue;
            std::string reply = tag + std::string(buf, static_cast<size_t>(n));
            sendto(u, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
}

// In the host namespace: connects to addr:port (a numeric IPv4 or IPv6
// address), sends message, and returns the reply; retries (bounded) while
// the forward or the server behind it is not there yet. Returns "" when no
// reply ever came.
inline std::string host_tcp_exchange_at(const e2e::HostNetns &host, const std::string &addr, int port,
                                        const std::string &message, ms timeout = 10s)
{
    e2e::FnResult r = host.run_fn(
        [addr, port, message, timeout](std::string &out) {
            auto deadline = steady::now() + timeout;
            while (steady::now() < deadline) {
                int fd = e2e::tcp_connect(addr, port, 2s);
                if (fd >= 0) {
                    e2e::write_all(fd, message.data(), message.size(), 5s);
                    shutdown(fd, SHUT_WR);
                    out = e2e::read_all(fd, 5s);
                    close(fd);
                    if (!out.empty())
                        return 0;
                }
                std::this_thread::sleep_for(50ms);
            }
            return 1;
        },
        timeout + 10s);
    return r.out;
}

// The same on 127.0.0.1.
inline std::string host_tcp_exchange(const e2e::HostNetns &host, int port, const std::string &message,
                                     ms timeout = 10s)
{
    return host_tcp_exchange_at(host, "127.0.0.1", port, message, timeout);
}

// In the host namespace: true when nothing accepts on addr:port.
inline bool host_tcp_refused_at(const e2e::HostNetns &host, const std::string &addr, int port)
{
    e2e::FnResult r = host.run_fn([addr, port](std::string &) {
        int fd = e2e::tcp_connect(addr, port, 2s);
        if (fd >= 0)
            close(fd);
        return fd < 0 ? 0 : 1;
    });
    return r.status == 0;
}

inline bool host_tcp_refused(const e2e::HostNetns &host, int port)
{
    return host_tcp_refused_at(host, "127.0.0.1", port);
}

// In the host namespace: sends datagrams from addr to addr:port (a numeric
// IPv4 or IPv6 loopback address) until one reply arrives (at most tries,
// 200 ms apart); returns it, or "".
inline std::string host_udp_exchange_at(const e2e::HostNetns &host, const std::string &addr, int port,
                                        const std::string &message, int tries = 50)
{
    e2e::FnResult r = host.run_fn([addr, port, message, tries](std::string &out) {
        int u = e2e::udp_socket(addr, 0);
        sockaddr_storage to{};
        socklen_t to_len = 0;
        e2e::parse_addr(addr, port, &to, &to_len);
        for (int i = 0; i < tries && out.empty() && u >= 0; i++) {
            sendto(u, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), to_len);
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 200) == 1) {
                char buf[2048];
                ssize_t n = recv(u, buf, sizeof buf, 0);
                out.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            }
        }
        return out.empty() ? 1 : 0;
    });
    return r.out;
}

inline std::string host_udp_exchange(const e2e::HostNetns &host, int port, const std::string &message,
                                     int tries = 50)
{
    return host_udp_exchange_at(host, "127.0.0.1", port, message, tries);
}

// The engine's descriptor count once the last control connection is closed:
// a client sees the end of its reply at the engine's shutdown, a moment
// before the engine's close, so a count taken at once may include it; and
// around a request the engine lets its descriptor reserve go and takes it
// back (descriptors.hpp), so a count taken then lacks it. The count is the
// one that five samples 20 ms apart agree on (within 2 s).
inline int settled_fd_count(pid_t pid)
{
    int last = e2e::fd_count(pid);
    int same = 1;
    for (int i = 0; i < 100 && same < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = e2e::fd_count(pid);
        same = now == last ? same + 1 : 1;
        last = now;
    }
    return last;
}

// Resident memory of a process in kB, -1 when it cannot be read.
inline long vm_rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace api_e2e

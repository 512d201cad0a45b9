// Many TCP connections at once, for benchmarks: an echo server that serves
// any number of them, and a client that opens N connections, pushes BYTES
// through each and checks that the same bytes come back, then holds them
// open for a while (so the engine's memory can be read with all of them up).
// And a pair for connections whose reader has stopped: a sink that accepts
// and never reads, and a filler that writes into each of N connections until
// nothing more goes in, then holds them.
//
//   conn_hold server ADDR PORT
//   conn_hold client ADDR PORT N BYTES HOLD_SECONDS
//   conn_hold sink ADDR PORT
//   conn_hold fill ADDR PORT N HOLD_SECONDS
//
// The client prints "connected=C verified=V seconds=S" and then "held" once
// every connection is set up, and closes them all after HOLD_SECONDS (or
// when its standard input reaches end of file, whichever comes first).
// Exit status 0 when every connection carried its bytes. Every wait is
// bounded (60 s without progress ends the client).
//
// The sink closes a connection only when its peer has closed it. The filler
// writes without blocking into every connection until each has refused a
// write (EAGAIN) and no write anywhere has gone in for 5 s (at most 90 s in
// all), prints "connected=C blocked=B bytes=TOTAL seconds=S" and "held", and
// holds them as the client does. Exit status 0 when all N connected and
// blocked. Both ends fix their kernel buffer (the sink's receive buffer, the
// filler's send buffer) at 64 KiB, so that what is queued between them is
// mostly what the path in the middle holds, and a thousand stopped
// connections stay far from the kernel's limit on TCP memory (which all
// namespaces share) instead of each growing to megabytes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool make_addr(const char *addr, int port, sockaddr_storage *ss, socklen_t *len)
{
    memset(ss, 0, sizeof *ss);
    if (strchr(addr, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *a;
        return inet_pton(AF_INET6, addr, &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a;
    return inet_pton(AF_INET, addr, &a->sin_addr) == 1;
}

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The listening socket on ADDR PORT; -2 for an address that does not parse,
// -1 when it cannot listen (with the error printed as WHO).
int listen_on(const char *addr, int port, const char *who)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!make_addr(addr, port, &ss, &len))
        return -2;
    int lfd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(lfd, 4096) < 0) {
        perror(who);
        return -1;
    }
    return lfd;
}

int serve(const char *addr, int port)
{
    int lfd = listen_on(addr, port, "conn_hold server");
    if (lfd < 0)
        return -lfd;
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::vector<char> buf(1 << 16);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            ssize_t off = 0;
            while (n > 0 && off < n) {  // blocking echo: the peer reads as it writes
                ssize_t w = write(fds[i].fd, buf.data() + off, static_cast<size_t>(n - off));
                if (w <= 0)
                    break;
                off += w;
            }
            if (n <= 0 || off < n) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
        if (fds[0].revents) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                fds.push_back({c, POLLIN, 0});
        }
    }
}

// The kernel buffer of each end of a stopped connection.
constexpr int kStoppedBuffer = 64 << 10;

// Accepts every connection and never reads from one; a connection is closed
// once its peer has hung up (POLLRDHUP), so half-open connections that the
// other side gave up do not pile up here.
int sink(const char *addr, int port)
{
    int lfd = listen_on(addr, port, "conn_hold sink");
    if (lfd < 0)
        return -lfd;
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    // Accepted connections take the listener's receive buffer.
    int rcvbuf = kStoppedBuffer;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int c;
            while ((c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
                fds.push_back({c, POLLRDHUP, 0});
        }
    }
}

// Holds until HOLD_S seconds have passed or standard input ends.
void hold(int hold_s)
{
    pollfd p{0, POLLIN, 0};
    double until = now_s() + hold_s;
    while (now_s() < until) {
        if (poll(&p, 1, 200) > 0) {
            char c;
            if (read(0, &c, 1) <= 0)
                break;
        }
    }
}

struct Filling {
    int fd = -1;
    bool connected = false;
    bool blocked = false;
    bool bad = false;
};

int fill(const char *addr, int port, int n, int hold_s)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!make_addr(addr, port, &ss, &len))
        return 2;
    double t0 = now_s();
    std::vector<Filling> conns;
    for (int i = 0; i < n; i++) {
        Filling c;
        c.fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int sndbuf = kStoppedBuffer;
        if (c.fd >= 0)
            setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        if (c.fd < 0 || (connect(c.fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 && errno != EINPROGRESS)) {
            perror("conn_hold fill: connect");
            break;
        }
        conns.push_back(c);
    }
    std::vector<char> out(1 << 16, 'f');
    unsigned long long total = 0;
    double last_progress = now_s();
    // Done once every connection has refused a write and nothing has gone
    // in anywhere for 5 s (a window that reopens may be seen only at the
    // sender's next zero-window probe), or after 90 s in all.
    for (;;) {
        std::vector<pollfd> p;
        std::vector<size_t> idx;
        size_t blocked = 0;
        for (size_t i = 0; i < conns.size(); i++) {
            if (conns[i].bad)
                continue;
            blocked += conns[i].blocked;
            p.push_back({conns[i].fd, POLLOUT, 0});
            idx.push_back(i);
        }
        double idle = now_s() - last_progress;
        if (p.empty() || now_s() - t0 > 90 || (idle > 5 && blocked == p.size()))
            break;
        if (poll(p.data(), p.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < p.size(); k++) {
            Filling &c = conns[idx[k]];
            if (!p[k].revents)
                continue;
            if (p[k].revents & (POLLERR | POLLHUP)) {
                c.bad = true;
                continue;
            }
            c.connected = true;
            for (;;) {
                ssize_t w = write(c.fd, out.data(), out.size());
                if (w > 0) {
                    total += static_cast<unsigned long long>(w);
                    last_progress = now_s();
                    continue;
                }
                if (w < 0 && errno == EAGAIN)
                    c.blocked = true;
                else
                    c.bad = true;
                break;
            }
        }
    }
    int connected = 0, blocked = 0;
    for (const Filling &c : conns) {
        connected += c.connected && !c.bad;
        blocked += c.blocked && !c.bad;
    }
    printf("connected=%d blocked=%d bytes=%llu seconds=%.3f\nheld\n", connected, blocked, total, now_s() - t0);
    fflush(stdout);
    hold(hold_s);
    for (const Filling &c : conns)
        close(c.fd);
    return connected == n && blocked == n ? 0 : 1;
}

struct Conn {
    int fd = -1;
    size_t sent = 0;
    size_t got = 0;
    bool bad = false;
};

char pattern(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

int client(const char *addr, int port, int n, size_t bytes, int hold_s)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!make_addr(addr, port, &ss, &len))
        return 2;
    double t0 = now_s();
    std::vector<Conn> conns;
    for (int i = 0; i < n; i++) {
        Conn c;
        c.fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c.fd < 0 || (connect(c.fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 && errno != EINPROGRESS)) {
            perror("conn_hold client: connect");
            break;
        }
        conns.push_back(c);
    }
    std::vector<char> out(1 << 16), in(1 << 16);
    double last_progress = now_s();
    for (;;) {
        std::vector<pollfd> p;
        std::vector<size_t> idx;
        for (size_t i = 0; i < conns.size(); i++) {
            Conn &c = conns[i];
            if (c.bad || (c.sent == bytes && c.got == bytes))
                continue;
            short ev = POLLIN;
            if (c.sent < bytes)
                ev |= POLLOUT;
            p.push_back({c.fd, ev, 0});
            idx.push_back(i);
        }
        if (p.empty() || now_s() - last_progress > 60)
            break;
        if (poll(p.data(), p.size(), 1000) <= 0)
            continue;
        for (size_t k = 0; k < p.size(); k++) {
            Conn &c = conns[idx[k]];
            if (p[k].revents & (POLLERR | POLLHUP) && !(p[k].revents & POLLIN)) {
                c.bad = true;
                continue;
            }
            if ((p[k].revents & POLLOUT) && c.sent < bytes) {
                size_t chunk = std::min(out.size(), bytes - c.sent);
                for (size_t j = 0; j < chunk; j++)
                    out[j] = pattern(c.sent + j);
                ssize_t w = write(c.fd, out.data(), chunk);
                if (w > 0) {
                    c.sent += static_cast<size_t>(w);
                    last_progress = now_s();
                } else if (w < 0 && errno != EAGAIN) {
                    c.bad = true;
                }
            }
            if (p[k].revents & POLLIN) {
                ssize_t r = read(c.fd, in.data(), in.size());
                if (r > 0) {
                    for (ssize_t j = 0; j < r; j++)
                        if (in[static_cast<size_t>(j)] != pattern(c.got + static_cast<size_t>(j)))
                            c.bad = true;
                    c.got += static_cast<size_t>(r);
                    last_progress = now_s();
                } else if (r == 0 || errno != EAGAIN) {
                    c.bad = true;
                }
            }
        }
    }
    int verified = 0;
    for (const Conn &c : conns)
        if (!c.bad && c.sent == bytes && c.got == bytes)
            verified++;
    printf("connected=%zu verified=%d seconds=%.3f\nheld\n", conns.size(), verified, now_s() - t0);
    fflush(stdout);
    hold(hold_s);
    for (const Conn &c : conns)
        close(c.fd);
    return verified == n ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && strcmp(argv[1], "server") == 0)
        return serve(argv[2], atoi(argv[3]));
    if (argc == 7 && strcmp(argv[1], "client") == 0)
        return client(argv[2], atoi(argv[3]), atoi(argv[4]), strtoul(argv[5], nullptr, 10), atoi(argv[6]));
    if (argc == 4 && strcmp(argv[1], "sink") == 0)
        return sink(argv[2], atoi(argv[3]));
    if (argc == 6 && strcmp(argv[1], "fill") == 0)
        return fill(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr,
            "usage: %s server ADDR PORT | client ADDR PORT N BYTES HOLD_SECONDS | sink ADDR PORT | "
            "fill ADDR PORT N HOLD_SECONDS\n",
            argv[0]);
    return 2;
}

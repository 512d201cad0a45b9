// Many UDP flows through the engine, for the tests and benchmarks that need
// thousands of them open: an echo server, and a client that opens COUNT flows
// (one datagram each from its own source port) and makes sure each one got
// through by waiting for its echo.
//
//   udp_flows echo ADDR PORT
//       answers each datagram with the same bytes to its sender; exits after
//       120 s without a datagram
//   udp_flows open ADDR PORT COUNT FIRST_PORT
//       sends one datagram from each of the ports FIRST_PORT .. FIRST_PORT +
//       COUNT - 1 (bound explicitly, so every flow has its own port even
//       though each socket is closed once its echo came back) to ADDR:PORT
//   udp_flows send ADDR PORT COUNT FIRST_PORT
//       the same datagrams without waiting for anything (flows that are never
//       answered), 32 at a time with 2 ms between
//   udp_flows dns ADDR PORT COUNT FIRST_PORT
//       as open, each datagram a DNS query for an A record (its ID the
//       source port) on a socket connected to ADDR:PORT, and a flow counts as
//       answered only by the answer of tests/e2e's DNS responder, byte for
//       byte: the query with the response flags and one A record 192.0.2.77
//
// The client keeps at most 64 datagrams unanswered at a time, so the engine
// is never handed a burst it would have to drop, and sends a datagram again
// after 250 ms without its echo (at most 40 times). It prints
// "opened=COUNT answered=A ms=T" and exits 0 when every flow was answered,
// 1 otherwise. ADDR is a numeric IPv4 or IPv6 address (a link-local one
// with "%interface"). Every wait is bounded.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int WINDOW = 64;
constexpr int RESEND_MS = 250;
constexpr int MAX_SENDS = 40;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The address text (IPv4, or IPv6 perhaps with "%interface") at port.
bool make_addr(const char *addr, int port, sockaddr_storage *ss, socklen_t *len)
{
    memset(ss, 0, sizeof *ss);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(addr, nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    memcpy(ss, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    if (ss->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in *>(ss)->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// The any address of to's family at port.
sockaddr_storage local_of(const sockaddr_storage &to, int port, socklen_t *len)
{
    sockaddr_storage ss{};
    make_addr(to.ss_family == AF_INET6 ? "::" : "0.0.0.0", port, &ss, len);
    return ss;
}

// A DNS query for an A record of tapwarden.test with the ID id, and the
// answer the tests' responder gives it.
std::string dns_query(uint16_t id)
{
    const unsigned char q[] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 1, 0, 0, 1, 0, 0,
                               0, 0, 0, 0, 9, 't', 'a', 'p', 'w', 'a', 'r', 'd', 'e', 'n', 4, 't', 'e', 's', 't', 0,
                               0, 1, 0, 1};
    return std::string(reinterpret_cast<const char *>(q), sizeof q);
}

std::string dns_answer(const std::string &query)
{
    std::string a = query;
    a[2] = static_cast<char>(0x81);
    a[3] = static_cast<char>(0x80);
    a[7] = 1;
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 77};
    a.append(reinterpret_cast<const char *>(rr), sizeof rr);
    return a;
}

int echo(const sockaddr_storage &sin, socklen_t sin_len)
{
    int fd = socket(sin.ss_family, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&sin), sin_len) < 0) {
        perror("udp_flows echo");
        return 1;
    }
    char buf[2048];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 120000) != 1)
            return 0;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0)
            sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

// One flow in flight: its socket, what it sends, how often it was sent,
// when last.
struct Flight {
    int fd = -1;
    std::string payload = "flow";
    int sends = 0;
    int64_t sent_ms = 0;
};

// Where the datagrams go, and whether they are DNS queries.
struct Target {
    sockaddr_storage to{};
    socklen_t len = 0;
    bool dns = false;
};

bool send_one(Flight &f, const Target &t)
{
    f.sends++;
    f.sent_ms = now_ms();
    // A DNS flow's socket is connected: only its server's answer counts.
    ssize_t n = t.dns ? send(f.fd, f.payload.data(), f.payload.size(), 0)
                      : sendto(f.fd, f.payload.data(), f.payload.size(), 0,
                               reinterpret_cast<const sockaddr *>(&t.to), t.len);
    return n >= 0 || errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED;
}

// What came for f is its answer: any datagram, or for DNS the responder's
// answer to its query.
bool is_answer(const Flight &f, const Target &t, const char *buf, ssize_t n)
{
    if (n < 0)
        return false;
    return !t.dns || std::string(buf, static_cast<size_t>(n)) == dns_answer(f.payload);
}

int open_flows(const Target &to, int count, int first_port)
{
    int64_t start = now_ms();
    std::vector<Flight> flights;
    int next = 0, answered = 0, failed = 0;
    while ((next < count || !flights.empty()) && failed == 0) {
        while (next < count && static_cast<int>(flights.size()) < WINDOW) {
            Flight f;
            socklen_t llen = 0;
            sockaddr_storage local = local_of(to.to, first_port + next, &llen);
            f.fd = socket(to.to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (to.dns)
                f.payload = dns_query(static_cast<uint16_t>(first_port + next));
            if (f.fd < 0 || bind(f.fd, reinterpret_cast<sockaddr *>(&local), llen) < 0 ||
                (to.dns && connect(f.fd, reinterpret_cast<const sockaddr *>(&to.to), to.len) < 0) ||
                !send_one(f, to)) {
                perror("udp_flows open");
                if (f.fd >= 0)
                    close(f.fd);
                failed++;
                break;
            }
            flights.push_back(f);
            next++;
        }
        std::vector<pollfd> pfds;
        for (const Flight &f : flights)
            pfds.push_back({f.fd, POLLIN, 0});
        poll(pfds.data(), pfds.size(), 20);
        int64_t now = now_ms();
        for (size_t i = flights.size(); i-- > 0;) {
            Flight &f = flights[i];
            char buf[512];
            if ((pfds[i].revents & POLLIN) && is_answer(f, to, buf, recv(f.fd, buf, sizeof buf, 0))) {
                answered++;
            } else if (now - f.sent_ms < RESEND_MS) {
                continue;
            } else if (f.sends < MAX_SENDS && send_one(f, to)) {
                continue;
            } else {
                failed++;
            }
            close(f.fd);
            flights.erase(flights.begin() + static_cast<long>(i));
        }
    }
    for (const Flight &f : flights)
        close(f.fd);
    printf("opened=%d answered=%d ms=%lld\n", count, answered, static_cast<long long>(now_ms() - start));
    return answered == count ? 0 : 1;
}

// Flows nobody answers: one datagram from each port, paced so the guest's
// device queue never overflows.
int send_flows(const Target &to, int count, int first_port)
{
    int64_t start = now_ms();
    int sent = 0;
    for (int i = 0; i < count; i++) {
        socklen_t llen = 0;
        sockaddr_storage local = local_of(to.to, first_port + i, &llen);
        int fd = socket(to.to.ss_family, SOCK_DGRAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), llen) < 0) {
            perror("udp_flows send");
            if (fd >= 0)
                close(fd);
            break;
        }
        Flight f;
        f.fd = fd;
        sent += send_one(f, to) ? 1 : 0;
        close(fd);
        if (i % 32 == 31) {
            timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
    printf("sent=%d ms=%lld\n", sent, static_cast<long long>(now_ms() - start));
    return sent == count ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Target t;
    if (argc >= 4 && !make_addr(argv[2], atoi(argv[3]), &t.to, &t.len)) {
        fprintf(stderr, "udp_flows: bad address %s\n", argv[2]);
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "echo") == 0)
        return echo(t.to, t.len);
    t.dns = argc == 6 && strcmp(argv[1], "dns") == 0;
    if (argc == 6 && (strcmp(argv[1], "open") == 0 || t.dns))
        return open_flows(t, atoi(argv[4]), atoi(argv[5]));
    if (argc == 6 && strcmp(argv[1], "send") == 0)
        return send_flows(t, atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "usage: udp_flows echo ADDR PORT | open|send|dns ADDR PORT COUNT FIRST_PORT\n");
    return 1;
}

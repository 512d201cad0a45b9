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
//
// The client keeps at most 64 datagrams unanswered at a time, so the engine
// is never handed a burst it would have to drop, and sends a datagram again
// after 250 ms without its echo (at most 40 times). It prints
// "opened=COUNT answered=A ms=T" and exits 0 when every flow was answered,
// 1 otherwise. ADDR is a numeric IPv4 address. Every wait is bounded.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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

bool make_addr(const char *addr, int port, sockaddr_in *sin)
{
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr, &sin->sin_addr) == 1;
}

int echo(const sockaddr_in &sin)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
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

// One flow in flight: its socket, how often it was sent, when last.
struct Flight {
    int fd = -1;
    int sends = 0;
    int64_t sent_ms = 0;
};

bool send_one(Flight &f, const sockaddr_in &to)
{
    static const char payload[] = "flow";
    f.sends++;
    f.sent_ms = now_ms();
    return sendto(f.fd, payload, sizeof payload - 1, 0, reinterpret_cast<const sockaddr *>(&to),
                  sizeof to) >= 0 ||
           errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED;
}

int open_flows(const sockaddr_in &to, int count, int first_port)
{
    int64_t start = now_ms();
    std::vector<Flight> flights;
    int next = 0, answered = 0, failed = 0;
    while ((next < count || !flights.empty()) && failed == 0) {
        while (next < count && static_cast<int>(flights.size()) < WINDOW) {
            Flight f;
            sockaddr_in local{};
            make_addr("0.0.0.0", first_port + next, &local);
            f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (f.fd < 0 || bind(f.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 ||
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
            char buf[64];
            if ((pfds[i].revents & POLLIN) && recv(f.fd, buf, sizeof buf, 0) >= 0) {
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
int send_flows(const sockaddr_in &to, int count, int first_port)
{
    int64_t start = now_ms();
    int sent = 0;
    for (int i = 0; i < count; i++) {
        sockaddr_in local{};
        make_addr("0.0.0.0", first_port + i, &local);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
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
    sockaddr_in sin{};
    if (argc >= 4 && !make_addr(argv[2], atoi(argv[3]), &sin)) {
        fprintf(stderr, "udp_flows: bad address %s\n", argv[2]);
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "echo") == 0)
        return echo(sin);
    if (argc == 6 && strcmp(argv[1], "open") == 0)
        return open_flows(sin, atoi(argv[4]), atoi(argv[5]));
    if (argc == 6 && strcmp(argv[1], "send") == 0)
        return send_flows(sin, atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "usage: udp_flows echo ADDR PORT | open|send ADDR PORT COUNT FIRST_PORT\n");
    return 1;
}

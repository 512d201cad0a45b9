// tcp_rr: small-message TCP round trips, for latency figures.
//
//   tcp_rr server ADDR PORT          answers each byte with one byte, for one
//                                    connection, then exits (at most 60 s idle)
//   tcp_rr client ADDR PORT COUNT    sends COUNT one-byte requests one after
//                                    another, each waiting for its answer, and
//                                    prints "rtt_us=<mean microseconds>" and
//                                    below it "p50_us=P p99_us=P max_us=M"
//
// ADDR is a numeric IPv4 address. TCP_NODELAY is set on both ends so that
// each message is its own segment. Exits 0 on success, 1 on any failure.
//
// The mean is the whole loop's time over COUNT, as it always was. Each round
// trip, from before its write to after its read, is also written to an array
// sized for COUNT before the loop (nothing is allocated while timing), and
// after the loop the array is sorted for the percentiles (nearest rank) and
// the slowest. They are a line of their own, so that a reader of the first
// line that takes all of it after "rtt_us=" still gets the mean alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// ns_between: nanoseconds from a to b.
int64_t ns_between(const timespec &a, const timespec &b)
{
    return static_cast<int64_t>(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

// percentile_us: the nearest-rank P-th percentile in microseconds of the
// sorted nanosecond figures, 0 when there are none.
double percentile_us(const std::vector<int64_t> &sorted, int p)
{
    if (sorted.empty())
        return 0;
    size_t rank = (static_cast<size_t>(p) * sorted.size() + 99) / 100;
    return static_cast<double>(sorted[rank > 0 ? rank - 1 : 0]) / 1e3;
}

bool make_addr(const char *addr, const char *port, sockaddr_in *sin)
{
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(atoi(port)));
    return inet_pton(AF_INET, addr, &sin->sin_addr) == 1;
}

void nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits at most 60 s for fd to be readable.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
}

int serve(const sockaddr_in &sin)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (l < 0 || bind(l, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0 ||
        listen(l, 1) < 0 || !readable(l)) {
        perror("tcp_rr server");
        return 1;
    }
    int c = accept(l, nullptr, nullptr);
    if (c < 0)
        return 1;
    nodelay(c);
    char b;
    while (readable(c) && read(c, &b, 1) == 1) {
        if (write(c, &b, 1) != 1)
            return 1;
    }
    return 0;
}

int client(const sockaddr_in &sin, long count)
{
    int fd = -1;
    for (int attempt = 0; attempt < 100; attempt++) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0)
            break;
        close(fd);
        fd = -1;
        usleep(50000);
    }
    if (fd < 0) {
        perror("tcp_rr client: connect");
        return 1;
    }
    nodelay(fd);
    std::vector<int64_t> rtt_ns(count > 0 ? static_cast<size_t>(count) : 0);
    struct timespec t0, t1, sent, back;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < count; i++) {
        char b = static_cast<char>(i);
        clock_gettime(CLOCK_MONOTONIC, &sent);
        if (write(fd, &b, 1) != 1 || !readable(fd) || read(fd, &b, 1) != 1) {
            fprintf(stderr, "tcp_rr client: round trip %ld failed\n", i);
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &back);
        rtt_ns[static_cast<size_t>(i)] = ns_between(sent, back);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double us = ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / 1e3;
    printf("rtt_us=%.1f\n", us / static_cast<double>(count));
    std::sort(rtt_ns.begin(), rtt_ns.end());
    printf("p50_us=%.1f p99_us=%.1f max_us=%.1f\n", percentile_us(rtt_ns, 50), percentile_us(rtt_ns, 99),
           percentile_us(rtt_ns, 100));
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    sockaddr_in sin;
    if (argc == 4 && strcmp(argv[1], "server") == 0 && make_addr(argv[2], argv[3], &sin))
        return serve(sin);
    if (argc == 5 && strcmp(argv[1], "client") == 0 && make_addr(argv[2], argv[3], &sin))
        return client(sin, atol(argv[4]));
    fprintf(stderr, "usage: tcp_rr server ADDR PORT | tcp_rr client ADDR PORT COUNT\n");
    return 1;
}

// UDP round trips for the benchmarks: one datagram of LEN bytes to an echo
// (udp_flows echo), the next one only once its answer is back.
//
//   udp_rr ADDR PORT COUNT [LEN]
//       COUNT round trips (LEN bytes, default 1) on a connected socket;
//       prints "rtt_us=MEAN lost=N p50_us=P p99_us=P max_us=M" and exits 0.
//       A datagram not answered within 200 ms is counted as lost and the
//       next one is sent; the run gives up (exit 1) after 100 losses. ADDR
//       is a numeric IPv4 or IPv6 address. Every wait is bounded.
//
// MEAN is the whole loop's time over COUNT, waits for lost datagrams
// included, as it always was. Each answered round trip, from before its send
// to after its answer was read, is also written to an array sized for COUNT
// before the loop (nothing is allocated while timing); after the loop the
// array is sorted for the percentiles (nearest rank) and the slowest. A lost
// datagram's wait is in none of them: N counts those.
#include <arpa/inet.h>
#include <netinet/in.h>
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

int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// now_ns: the monotonic clock in nanoseconds (now_us in microseconds).
int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: udp_rr ADDR PORT COUNT [LEN]\n");
        return 2;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    int port = atoi(argv[2]);
    if (strchr(argv[1], ':') != nullptr) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s6;
        if (inet_pton(AF_INET6, argv[1], &s6->sin6_addr) != 1)
            return 2;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s4;
        if (inet_pton(AF_INET, argv[1], &s4->sin_addr) != 1)
            return 2;
    }
    long count = atol(argv[3]);
    size_t size = argc == 5 ? static_cast<size_t>(atol(argv[4])) : 1;
    int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
        perror("udp_rr");
        return 1;
    }
    std::vector<char> out(size ? size : 1, 'r'), in(65536);
    std::vector<int64_t> rtt_ns(count > 0 ? static_cast<size_t>(count) : 0);
    long lost = 0, done = 0;
    int64_t start = now_us();
    while (done < count) {
        int64_t sent = now_ns();
        if (send(fd, out.data(), size, 0) < 0 && lost++ > 100)
            return 1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1 || recv(fd, in.data(), in.size(), 0) < 0) {
            if (++lost > 100) {
                fprintf(stderr, "udp_rr: more than 100 datagrams lost\n");
                return 1;
            }
            continue;
        }
        rtt_ns[static_cast<size_t>(done)] = now_ns() - sent;
        done++;
    }
    double mean_us = static_cast<double>(now_us() - start) / static_cast<double>(count);
    std::sort(rtt_ns.begin(), rtt_ns.end());
    printf("rtt_us=%.2f lost=%ld p50_us=%.2f p99_us=%.2f max_us=%.2f\n", mean_us, lost, percentile_us(rtt_ns, 50),
           percentile_us(rtt_ns, 99), percentile_us(rtt_ns, 100));
    return 0;
}

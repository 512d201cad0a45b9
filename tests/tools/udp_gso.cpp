// Runs of UDP datagrams sent with the kernel's segmentation offload
// (UDP_SEGMENT: one send of many datagrams of one size), and a receiver
// that checks every datagram, for the tests and benchmarks of UDP
// super-frames through the engine.
//
//   udp_gso send ADDR PORT SIZE COUNT SEGMENTS [PAUSE_US]
//       sends COUNT datagrams of SIZE bytes to ADDR:PORT, SEGMENTS of them
//       per send (1: one plain send each), PAUSE_US microseconds apart
//       (default 0: as fast as the socket takes them); the last send may
//       hold fewer
//   udp_gso recv ADDR PORT SIZE COUNT [count]
//       binds ADDR:PORT and takes datagrams until COUNT have come, or 2 s
//       after the last one (20 s before the first); with "count", only
//       their sizes and numbers are checked, not every byte (for figures:
//       the receiver must not be the slowest part)
//   udp_gso serve ADDR PORT SIZE COUNT SEGMENTS [PAUSE_US]
//       binds ADDR:PORT, waits (20 s at most) for a datagram, then sends as
//       send does to where it came from
//   udp_gso fetch ADDR PORT SIZE COUNT [count]
//       sends "go" to ADDR:PORT (again every 200 ms until a datagram comes,
//       also when a filter of its own dropped it) and then takes datagrams
//       as recv does
//
// Datagram number i starts with i (4 bytes, little-endian) and goes on
// with bytes that depend on i and their place. The receivers print
// "received=N whole=W bytes=B ms=T" (T from the first datagram to the
// last; W: datagrams of SIZE bytes whose bytes were right, each number
// once) and exit 0 when W is COUNT, 1 otherwise. send and serve print
// "sent=N" and exit 0 when every send succeeded or was dropped by a filter
// of the sender's own (EPERM, counted as sent: a lossy link). ADDR is a numeric IPv4 or
// IPv6 address. Every wait is bounded.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int FIRST_WAIT_MS = 20000;
constexpr int QUIET_MS = 2000;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint8_t byte_of(uint32_t seq, size_t i)
{
    return static_cast<uint8_t>(seq * 13 + i * 7 + i / 253);
}

void fill(uint8_t *p, uint32_t seq, size_t size)
{
    for (size_t i = 0; i < size; i++)
        p[i] = i < 4 ? static_cast<uint8_t>(seq >> (8 * i)) : byte_of(seq, i);
}

bool right(const uint8_t *p, size_t n, size_t size, bool every_byte, uint32_t *seq)
{
    if (n != size || n < 4)
        return false;
    *seq = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
    for (size_t i = every_byte ? 4 : n; i < n; i++)
        if (p[i] != byte_of(*seq, i))
            return false;
    return true;
}

bool address(const char *text, int port, sockaddr_storage *ss, socklen_t *len)
{
    memset(ss, 0, sizeof *ss);
    auto *s4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, text, &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *s4;
        return true;
    }
    if (inet_pton(AF_INET6, text, &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *s6;
        return true;
    }
    return false;
}

// Sends count datagrams of size bytes, segments per send, to the connected
// socket fd.
int send_runs(int fd, size_t size, uint32_t count, uint32_t segments, unsigned pause_us)
{
    std::vector<uint8_t> buf(size * segments);
    uint32_t sent = 0;
    while (sent < count) {
        uint32_t n = count - sent < segments ? count - sent : segments;
        for (uint32_t k = 0; k < n; k++)
            fill(buf.data() + k * size, sent + k, size);
        iovec iov = {buf.data(), size * n};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        if (n > 1) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t s = static_cast<uint16_t>(size);
            memcpy(CMSG_DATA(c), &s, sizeof s);
        }
        if (sendmsg(fd, &m, 0) < 0) {
            if (errno == ENOBUFS || errno == EAGAIN)
                continue;  // the queue is full (a blocking send): the same run again
            if (errno == EPERM) {
                sent += n;  // a filter of the sender's own dropped it (a lossy link): lost
                continue;
            }
            perror("sendmsg");
            printf("sent=%u\n", sent);
            return 1;
        }
        sent += n;
        if (pause_us > 0)
            usleep(pause_us);
    }
    printf("sent=%u\n", sent);
    return 0;
}

// Takes datagrams until count whole ones, or the waits run out.
int receive(int fd, size_t size, uint32_t count, bool every_byte)
{
    std::vector<uint8_t> buf(65536);
    std::vector<bool> seen(count, false);
    uint64_t received = 0, whole = 0, bytes = 0;
    int64_t first = -1, last = -1;
    while (whole < count) {
        pollfd p = {fd, POLLIN, 0};
        int wait = first < 0 ? FIRST_WAIT_MS : QUIET_MS;
        if (poll(&p, 1, wait) <= 0)
            break;
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        last = now_ms();
        if (first < 0)
            first = last;
        received++;
        bytes += static_cast<uint64_t>(n);
        uint32_t seq;
        if (right(buf.data(), static_cast<size_t>(n), size, every_byte, &seq) && seq < count && !seen[seq]) {
            seen[seq] = true;
            whole++;
        }
    }
    printf("received=%llu whole=%llu bytes=%llu ms=%lld\n", static_cast<unsigned long long>(received),
           static_cast<unsigned long long>(whole), static_cast<unsigned long long>(bytes),
           static_cast<long long>(first < 0 ? 0 : last - first));
    return whole == count ? 0 : 1;
}

int usage()
{
    fprintf(stderr, "usage: udp_gso send|serve ADDR PORT SIZE COUNT SEGMENTS [PAUSE_US] | recv|fetch ADDR PORT SIZE COUNT [count]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6)
        return usage();
    const char *mode = argv[1];
    bool sends = strcmp(mode, "send") == 0 || strcmp(mode, "serve") == 0;
    if (sends ? argc != 7 && argc != 8 : argc != 6 && !(argc == 7 && strcmp(argv[6], "count") == 0))
        return usage();
    bool every_byte = sends || argc == 6;
    unsigned pause_us = sends && argc == 8 ? static_cast<unsigned>(strtoul(argv[7], nullptr, 10)) : 0;
    sockaddr_storage ss;
    socklen_t len;
    if (!address(argv[2], atoi(argv[3]), &ss, &len))
        return usage();
    size_t size = strtoul(argv[4], nullptr, 10);
    uint32_t count = static_cast<uint32_t>(strtoul(argv[5], nullptr, 10));
    uint32_t segments = sends ? static_cast<uint32_t>(strtoul(argv[6], nullptr, 10)) : 1;
    if (size < 4 || size > 65507 || segments == 0 || size * segments > 65507 || count == 0)
        return usage();
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    int big = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (strcmp(mode, "send") == 0) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
            perror("connect");
            return 1;
        }
        return send_runs(fd, size, count, segments, pause_us);
    }
    if (strcmp(mode, "recv") == 0 || strcmp(mode, "serve") == 0) {
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
            perror("bind");
            return 1;
        }
        if (strcmp(mode, "recv") == 0)
            return receive(fd, size, count, every_byte);
        pollfd p = {fd, POLLIN, 0};
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        char b[16];
        if (poll(&p, 1, FIRST_WAIT_MS) <= 0 ||
            recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &from_len) < 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&from), from_len) < 0) {
            fprintf(stderr, "udp_gso: no request came\n");
            return 1;
        }
        return send_runs(fd, size, count, segments, pause_us);
    }
    if (strcmp(mode, "fetch") == 0) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
            perror("connect");
            return 1;
        }
        // "go" until the first datagram is there.
        for (int i = 0; i < FIRST_WAIT_MS / 200; i++) {
            // A "go" that a filter of the sender's own dropped (EPERM: a
            // lossy link) is lost like any other and sent again.
            if (send(fd, "go", 2, 0) < 0 && errno != ECONNREFUSED && errno != EPERM) {
                perror("send");
                return 1;
            }
            // A "go" that found no server yet comes back as an error on the
            // socket, which is not the first datagram: it is read off and
            // "go" sent again.
            pollfd p = {fd, POLLIN, 0};
            char first;
            if (poll(&p, 1, 200) > 0 && recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
                return receive(fd, size, count, every_byte);
        }
        fprintf(stderr, "udp_gso: nothing came\n");
        return 1;
    }
    return usage();
}

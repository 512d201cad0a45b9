// api_load: a stream of control requests, one connection each, for request
// rate figures.
//
//   api_load PATH list COUNT       COUNT list requests
//   api_load PATH addremove COUNT  COUNT pairs: add a TCP forward on
//                                  127.0.0.1:HOSTPORT, then remove it by the
//                                  id the reply names
//   api_load PATH stall COUNT      COUNT clients that connect and idle,
//                                  COUNT that send a list request one byte
//                                  a second, COUNT that send one and never
//                                  read the reply, held for HOLD_SECONDS,
//                                  while a list request is timed every
//                                  200 ms
//   env: HOSTPORT (default 25000), HOLD_SECONDS (default 6)
//
// Prints "requests=<n> seconds=<s> per_second=<rate>", and for stall also
// "stalled=<clients> request_max_ms=<ms>". Every reply is checked; any
// unexpected reply, or a connection that cannot be made within 5 s, ends
// the run with status 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A client socket connected to path (5 s bounds), or -1.
int connect_to(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool request(const char *path, const std::string &text, std::string *reply)
{
    int fd = connect_to(path);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    shutdown(fd, SHUT_WR);
    reply->clear();
    char buf[65536];
    for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0)
            ok = false;
        else
            reply->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The stall mode: returns the exit status.
int stall(const char *path, long count, const std::string &list)
{
    const double hold = getenv("HOLD_SECONDS") ? atof(getenv("HOLD_SECONDS")) : 6.0;
    std::vector<int> idle, slow, deaf;
    for (long i = 0; i < count; i++) {
        int a = connect_to(path), b = connect_to(path), c = connect_to(path);
        if (a < 0 || b < 0 || c < 0) {
            fprintf(stderr, "api_load: connect failed while opening stalling clients\n");
            return 1;
        }
        idle.push_back(a);
        slow.push_back(b);
        deaf.push_back(c);
        if (write(c, list.data(), list.size()) != static_cast<ssize_t>(list.size()))
            return 1;
    }
    std::string reply;
    double worst = 0;
    long requests = 0;
    size_t byte = 0;
    const double start = now();
    double next_byte = start;
    while (now() - start < hold) {
        if (now() >= next_byte && byte < list.size()) {
            for (int fd : slow)
                send(fd, &list[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            byte++;
            next_byte += 1.0;
        }
        double t = now();
        if (!request(path, list, &reply) || reply.compare(0, 12, R"({"entries":[)") != 0) {
            fprintf(stderr, "api_load: list failed while clients stall: %s\n", reply.c_str());
            return 1;
        }
        worst = std::max(worst, now() - t);
        requests++;
        usleep(200000);
    }
    for (const std::vector<int> *group : {&idle, &slow, &deaf})
        for (int fd : *group)
            close(fd);
    const double seconds = now() - start;
    printf("requests=%ld seconds=%.3f per_second=%.0f\n", requests, seconds,
           seconds > 0 ? static_cast<double>(requests) / seconds : 0.0);
    printf("stalled=%ld request_max_ms=%.3f\n", 3 * count, worst * 1000);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: api_load PATH list|addremove|stall COUNT\n");
        return 2;
    }
    const char *path = argv[1];
    const std::string mode = argv[2];
    const long count = atol(argv[3]);
    const char *port = getenv("HOSTPORT") ? getenv("HOSTPORT") : "25000";
    const std::string list = R"({"execute":"list_hostfwd"})";
    const std::string add = std::string(R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1","host_port":)") +
                            port + R"(,"guest_port":80}})";
    if (mode == "stall")
        return stall(path, count, list);
    std::string reply;
    long requests = 0;
    double start = now();
    for (long i = 0; i < count; i++) {
        if (mode == "list") {
            if (!request(path, list, &reply) || reply.compare(0, 12, R"({"entries":[)") != 0) {
                fprintf(stderr, "api_load: list failed: %s\n", reply.c_str());
                return 1;
            }
            requests++;
        } else if (mode == "addremove") {
            int id = 0;
            if (!request(path, add, &reply) || sscanf(reply.c_str(), R"({"return":{"id":%d}})", &id) != 1) {
                fprintf(stderr, "api_load: add failed: %s\n", reply.c_str());
                return 1;
            }
            std::string remove = R"({"execute":"remove_hostfwd","arguments":{"id":)" + std::to_string(id) + "}}";
            if (!request(path, remove, &reply) || reply != R"({"return":{}})") {
                fprintf(stderr, "api_load: remove failed: %s\n", reply.c_str());
                return 1;
            }
            requests += 2;
        } else {
            fprintf(stderr, "api_load: unknown mode %s\n", mode.c_str());
            return 2;
        }
    }
    double seconds = now() - start;
    printf("requests=%ld seconds=%.3f per_second=%.0f\n", requests, seconds,
           seconds > 0 ? static_cast<double>(requests) / seconds : 0.0);
    return 0;
}

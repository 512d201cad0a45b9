// Helpers of the abuse, hostile-guest and leak tests: a served guest with a
// control socket, the program's descriptor count and resident memory, an
// echo server for the host side, one control request per connection, and
// raw Ethernet frames written into the guest's TAP device through a packet
// socket (so a test can send what the guest's own stack never would).
// Every loop is bounded.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace quality {

using namespace std::chrono_literals;
using e2e::ms;

// A socket path unique to this process and call.
inline std::string unique_path(const char *tag)
{
    static std::atomic<int> counter{0};
    return "/tmp/tw-q-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The private host side, the guest and the program attached to it with -c,
// the given options and a control socket; destroyed program first.
struct Rig {
    e2e::HostNetns host;
    e2e::Guest guest;
    std::string api = unique_path("api") + ".sock";
    std::unique_ptr<e2e::Tapwarden> tw;

    // host_setup: commands run on the host side before the program starts;
    // resolv: the program's resolv.conf (its DNS forwarder's upstream).
    explicit Rig(const std::vector<std::string> &args, e2e::TapwardenSetup setup = {},
                 const std::vector<std::vector<std::string>> &host_setup = {},
                 const std::string &resolv = "nameserver 127.0.0.1\n")
    {
        host.set_resolv_conf(resolv);
        for (const auto &cmd : host_setup)
            host.run(cmd);
        std::vector<std::string> full = args;
        full.insert(full.end(), {"-c", "--api-socket=" + api, std::to_string(guest.pid()), "tap0"});
        tw = std::make_unique<e2e::Tapwarden>(host, full, setup);
    }
    ~Rig()
    {
        tw.reset();
        unlink(api.c_str());
    }

    // Starts fn on the host side, or in the guest. The child closes its copy
    // of the test's end of the exit pipe, which would otherwise hide the
    // hang-up of stop().
    pid_t spawn_host(const e2e::ChildFn &fn) { return host.spawn_fn(detached(fn)); }
    pid_t spawn_guest(const e2e::ChildFn &fn) { return guest.spawn_fn(detached(fn)); }

  private:
    e2e::ChildFn detached(const e2e::ChildFn &fn) const
    {
        int exit_end = tw->exit_pipe();
        return [fn, exit_end](std::string &out) {
            if (exit_end >= 0)
                close(exit_end);
            alarm(300);  // a forgotten server ends on its own
            return fn(out);
        };
    }
};

// A field ("VmRSS", "VmHWM") of /proc/pid/status in KiB, or -1.
inline long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Serves an echo on every connection accepted on listen_fd until killed;
// many connections at once, each closed when its peer closes.
inline int echo_server(int listen_fd)
{
    std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
    std::vector<char> buf(65536);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            if (n <= 0 || !e2e::write_all(fds[i].fd, buf.data(), static_cast<size_t>(n), 5s)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
        if (fds[0].revents) {
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                fds.push_back({c, POLLIN, 0});
        }
    }
}

// From inside the guest: sends len bytes to addr:port and checks that the
// same bytes come back. Returns 0 when they do.
inline int echo_roundtrip(const std::string &addr, int port, size_t len, std::string &out)
{
    int fd = e2e::tcp_connect(addr, port, 5s);
    if (fd < 0) {
        out += "connect failed";
        return 1;
    }
    std::string data(len, '\0');
    for (size_t i = 0; i < len; i++)
        data[i] = static_cast<char>('a' + i * 7 % 26);
    bool sent = e2e::write_all(fd, data.data(), data.size(), 10s);
    std::string back = e2e::read_all(fd, 10s, data.size());
    close(fd);
    if (!sent || back != data) {
        out += "echo mismatch: sent " + std::to_string(sent) + ", got " + std::to_string(back.size());
        return 1;
    }
    return 0;
}

// echo_roundtrip, tried up to attempts times pause apart while the server
// may still be starting; only the last try's failure is kept in out.
inline int echo_roundtrip_when_up(const std::string &addr, int port, size_t len, int attempts, ms pause,
                                  std::string &out)
{
    for (int attempt = 0; attempt < attempts; attempt++) {
        std::string ignored;
        if (echo_roundtrip(addr, port, len, ignored) == 0)
            return 0;
        std::this_thread::sleep_for(pause);
    }
    return echo_roundtrip(addr, port, len, out);
}

// One request on the control socket at path; the whole reply, or
// "<no connection>".
inline std::string api_call(const std::string &path, const std::string &request, ms timeout = 5s)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "<no connection>";
    timeval tv = {static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return "<no connection>";
    }
    if (!request.empty() && write(fd, request.data(), request.size()) < 0) {
        close(fd);
        return "<write failed>";
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

constexpr const char LIST_REQUEST[] = R"({"execute":"list_hostfwd"})";

// ---- random frames ----

using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937;

// len random bytes.
inline Bytes random_bytes(Rng &rng, size_t len)
{
    Bytes b(len);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// A random number in [lo, hi].
inline size_t pick(Rng &rng, size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); }

// ---- raw frames ----

// A packet socket bound to ifname in the current network namespace, or -1.
inline int packet_socket(const char *ifname, int *ifindex)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    *ifindex = static_cast<int>(if_nametoindex(ifname));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = *ifindex;
    if (*ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one whole frame (Ethernet header included); true when the kernel
// took it.
inline bool send_frame(int fd, int ifindex, const std::vector<uint8_t> &frame)
{
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex;
    ll.sll_halen = 6;
    return sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll) ==
           static_cast<ssize_t>(frame.size());
}

// The MAC address of ifname (six zero bytes when it cannot be read).
inline std::vector<uint8_t> mac_of(const char *ifname)
{
    std::vector<uint8_t> mac(6, 0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
        memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, 6);
    if (fd >= 0)
        close(fd);
    return mac;
}

inline void put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// The Internet checksum of bytes [from, from + len) plus a starting sum.
inline uint16_t inet_sum(const std::vector<uint8_t> &b, size_t from, size_t len, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(b[from + i] << 8 | b[from + i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(b[from + len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An Ethernet frame from src_mac to the broadcast address with ethertype.
inline std::vector<uint8_t> ether(const std::vector<uint8_t> &src_mac, uint16_t type)
{
    std::vector<uint8_t> f(14, 0xff);
    std::copy(src_mac.begin(), src_mac.end(), f.begin() + 6);
    put16(f, 12, type);
    return f;
}

// A well-formed IPv4 TCP SYN or UDP datagram (proto 6 or 17) from
// src:sport to dst:dport, with correct checksums.
inline std::vector<uint8_t> ipv4_frame(const std::vector<uint8_t> &src_mac, const char *src, const char *dst,
                                       uint8_t proto, uint16_t sport, uint16_t dport, const std::string &payload = "")
{
    std::vector<uint8_t> f = ether(src_mac, 0x0800);
    size_t l4 = proto == 6 ? 20 : 8;
    size_t ip_len = 20 + l4 + payload.size();
    size_t ip = f.size();
    f.resize(ip + ip_len, 0);
    f[ip] = 0x45;
    put16(f, ip + 2, static_cast<uint16_t>(ip_len));
    put16(f, ip + 4, 0x1234);
    f[ip + 8] = 64;
    f[ip + 9] = proto;
    inet_pton(AF_INET, src, &f[ip + 12]);
    inet_pton(AF_INET, dst, &f[ip + 16]);
    put16(f, ip + 10, inet_sum(f, ip, 20));
    size_t t = ip + 20;
    put16(f, t, sport);
    put16(f, t + 2, dport);
    if (proto == 6) {
        put16(f, t + 4, 0x0100);  // sequence number 256
        f[t + 12] = 0x50;          // header of 20 bytes
        f[t + 13] = 0x02;          // SYN
        put16(f, t + 14, 64240);
    } else {
        put16(f, t + 4, static_cast<uint16_t>(8 + payload.size()));
    }
    std::copy(payload.begin(), payload.end(), f.begin() + static_cast<long>(t + l4));
    uint32_t pseudo = static_cast<uint32_t>(f[ip + 12] << 8 | f[ip + 13]) + (f[ip + 14] << 8 | f[ip + 15]) +
                      (f[ip + 16] << 8 | f[ip + 17]) + (f[ip + 18] << 8 | f[ip + 19]) + proto +
                      static_cast<uint32_t>(l4 + payload.size());
    put16(f, t + (proto == 6 ? 16 : 6), inet_sum(f, t, l4 + payload.size(), pseudo));
    return f;
}

// The same for IPv6.
inline std::vector<uint8_t> ipv6_frame(const std::vector<uint8_t> &src_mac, const char *src, const char *dst,
                                       uint8_t proto, uint16_t sport, uint16_t dport, const std::string &payload = "")
{
    std::vector<uint8_t> f = ether(src_mac, 0x86dd);
    size_t l4 = proto == 6 ? 20 : 8;
    size_t ip = f.size();
    f.resize(ip + 40 + l4 + payload.size(), 0);
    f[ip] = 0x60;
    put16(f, ip + 4, static_cast<uint16_t>(l4 + payload.size()));
    f[ip + 6] = proto;
    f[ip + 7] = 64;
    inet_pton(AF_INET6, src, &f[ip + 8]);
    inet_pton(AF_INET6, dst, &f[ip + 24]);
    size_t t = ip + 40;
    put16(f, t, sport);
    put16(f, t + 2, dport);
    if (proto == 6) {
        put16(f, t + 4, 0x0100);
        f[t + 12] = 0x50;
        f[t + 13] = 0x02;
        put16(f, t + 14, 64240);
    } else {
        put16(f, t + 4, static_cast<uint16_t>(8 + payload.size()));
    }
    std::copy(payload.begin(), payload.end(), f.begin() + static_cast<long>(t + l4));
    uint32_t pseudo = 0;
    for (size_t i = 0; i < 32; i += 2)
        pseudo += static_cast<uint32_t>(f[ip + 8 + i] << 8 | f[ip + 9 + i]);
    pseudo += proto + static_cast<uint32_t>(l4 + payload.size());
    put16(f, t + (proto == 6 ? 16 : 6), inet_sum(f, t, l4 + payload.size(), pseudo));
    return f;
}

}  // namespace quality

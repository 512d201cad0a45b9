// TCP as the guest sees it, on the engine's default TCP path and, where the
// program has the option, on libslirp's own TCP (--enable-slirp-tcp): what a
// failed connect reports and how soon; half-closes and resets both ways;
// slow readers on either side; loss on the guest's link; many connections
// at once; every byte of transfers over IPv4 and IPv6 with and without the
// TAP offloads at a small and a large MTU; the outbound source addresses.
// Connections run along two routes: the guest connects to the host side's
// loopback through the gateway, or the host side connects through a port
// forward to a server in the guest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include "api_helpers.hpp"
#include "engine_helpers.hpp"
#include "quality_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;

constexpr int HOST_PORT = 5301;      // servers on the host side's loopback
constexpr int FORWARD_PORT = 18301;  // the host side of the port forward
constexpr int GUEST_PORT = 8301;     // servers in the guest, behind the forward

// True when this build has --enable-slirp-tcp; without it libslirp's TCP
// carries every connection.
bool slirp_tcp_option_known()
{
    static const bool known = e2e::run_tapwarden({"--help"}).out.find("--enable-slirp-tcp") != std::string::npos;
    return known;
}

struct TcpPath {
    const char *name;
    bool slirp_option;  // run with --enable-slirp-tcp
};

void PrintTo(const TcpPath &p, std::ostream *os) { *os << p.name; }

const TcpPath PATHS[] = {{"DefaultPath", false}, {"SlirpTcp", true}};

std::string path_name(const testing::TestParamInfo<TcpPath> &info) { return info.param.name; }

// The options of a path, then extra.
std::vector<std::string> path_args(const TcpPath &p, std::vector<std::string> extra = {})
{
    if (p.slirp_option)
        extra.insert(extra.begin(), "--enable-slirp-tcp");
    return extra;
}

// Whether libslirp's TCP carries the connections of path p.
bool on_slirp_tcp(const TcpPath &p) { return p.slirp_option || !slirp_tcp_option_known(); }

void skip_unknown_path(const TcpPath &p)
{
    if (p.slirp_option && !slirp_tcp_option_known())
        GTEST_SKIP() << "this build has no --enable-slirp-tcp";
}

class TcpPathTest : public testing::TestWithParam<TcpPath> {
  protected:
    void SetUp() override { skip_unknown_path(GetParam()); }
    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        return path_args(GetParam(), std::move(extra));
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, TcpPathTest, testing::ValuesIn(PATHS), path_name);

enum class Route { gateway, forward };
const Route ROUTES[] = {Route::gateway, Route::forward};

const char *route_label(Route r)
{
    return r == Route::gateway ? "the guest connects through the gateway" : "the host side connects through a forward";
}

// One end of a connection: gets the connected descriptor, returns the
// end's status (0 when all went as it should).
using End = std::function<int(int fd)>;

// A served guest with a control socket (options args, the path's among
// them; setup: how the program is started) where connections are opened
// along route: for Route::forward a forward from the host side's loopback,
// FORWARD_PORT, to the guest's GUEST_PORT. v6: the host side's ::1, the
// gateway fd00::2, the guest's global IPv6 address. The socket file is
// removed at the end.
struct Link {
    std::string api = api_e2e::socket_path("tcp");
    Served s;
    Route route;
    bool v6;

    Link(const std::vector<std::string> &args, Route r, bool ipv6 = false, e2e::TapwardenSetup setup = {})
        : s(full_args(args, api, ipv6), "", setup), route(r), v6(ipv6)
    {
    }
    ~Link() { unlink(api.c_str()); }

    static std::vector<std::string> full_args(std::vector<std::string> args, const std::string &api, bool ipv6)
    {
        args.insert(args.begin(), {"-c", "--api-socket=" + api});
        if (ipv6)
            args.push_back("-6");
        return args;
    }
    std::string host_addr() const { return v6 ? "::1" : "127.0.0.1"; }

    void start()
    {
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        std::string guest_addr = v6 ? e2e::guest_ipv6_address(s.guest) : "10.0.2.100";
        ASSERT_FALSE(guest_addr.empty()) << "the guest has no IPv6 address";
        if (route == Route::forward) {
            std::string fwd = R"({"proto":"tcp","host_addr":")" + host_addr() + R"(","host_port":)" +
                              std::to_string(FORWARD_PORT) + R"(,"guest_addr":")" + guest_addr +
                              R"(","guest_port":)" + std::to_string(GUEST_PORT) + "}";
            ASSERT_EQ(api_e2e::api_call(api, api_e2e::add_request(fwd)), api_e2e::added(1));
        }
    }

    // Runs guest_end and host_end on the two ends of one new connection,
    // each bounded by timeout; returns their statuses {guest, host}, 100
    // for an end that got no connection. guest_rcvbuf and host_rcvbuf (when
    // not 0) are the receive buffers of the two ends' sockets, set before
    // the connection is made.
    std::pair<int, int> run(const End &guest_end, const End &host_end, ms timeout, int guest_rcvbuf = 0,
                            int host_rcvbuf = 0)
    {
        const bool out = route == Route::gateway;
        const std::string listen_at = out ? host_addr() : v6 ? "::" : "0.0.0.0";
        const std::string connect_to = out ? (v6 ? "fd00::2" : "10.0.2.2") : host_addr();
        const int listen_port = out ? HOST_PORT : GUEST_PORT, connect_port = out ? HOST_PORT : FORWARD_PORT;
        const End &server_end = out ? host_end : guest_end, &client_end = out ? guest_end : host_end;
        const int server_rcvbuf = out ? host_rcvbuf : guest_rcvbuf, client_rcvbuf = out ? guest_rcvbuf : host_rcvbuf;
        e2e::ChildFn server_fn = [=](std::string &) {
            int l = listen_with_rcvbuf(listen_at, listen_port, server_rcvbuf);
            int c = e2e::accept_one(l, 20s);
            close(l);
            return c < 0 ? 100 : server_end(c);
        };
        e2e::ChildFn client_fn = [=](std::string &) {
            int fd = connect_with_rcvbuf(connect_to, connect_port, client_rcvbuf, 10s);
            return fd < 0 ? 100 : client_end(fd);
        };
        if (out) {
            pid_t server = s.spawn_host(server_fn);
            int guest = s.guest.run_fn(client_fn, timeout + 10s).status;
            return {guest, e2e::wait_pid(server, timeout + 10s)};
        }
        pid_t server = s.guest.spawn_fn(server_fn);
        const std::string port = "sport = :" + std::to_string(GUEST_PORT);
        if (!e2e::wait_until([&] { return !s.guest.run({"ss", "-Hltn", port}).out.empty(); }, 10s))
            return {e2e::wait_pid(server, 1s), 100};
        int host = s.host.run_fn(client_fn, timeout + 10s).status;
        return {e2e::wait_pid(server, timeout + 10s), host};
    }

    // A listening socket on addr:port whose connections get a receive
    // buffer of rcvbuf bytes (0: the default); -1 on failure.
    static int listen_with_rcvbuf(const std::string &addr, int port, int rcvbuf)
    {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (!e2e::parse_addr(addr, port, &ss, &len))
            return -1;
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd, 16) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Connects to addr:port from a socket with a receive buffer of rcvbuf
    // bytes (0: the default), retrying failed attempts (a server still
    // starting) until timeout. Returns a blocking descriptor, or -1.
    static int connect_with_rcvbuf(const std::string &addr, int port, int rcvbuf, ms timeout)
    {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (!e2e::parse_addr(addr, port, &ss, &len))
            return -1;
        for (auto deadline = steady::now() + timeout; steady::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (rcvbuf > 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            int err = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? 0 : errno;
            socklen_t elen = sizeof err;
            if (err == EINPROGRESS && wait_fd(fd, POLLOUT, steady::now() + 2s))
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
            if (err == 0) {
                fcntl(fd, F_SETFL, 0);
                return fd;
            }
            close(fd);
        }
        return -1;
    }
};

// The program as it runs when its TAP offload request fails: every
// TUNSETOFFLOAD is refused by a preloaded library (as in the offload test).
e2e::TapwardenSetup offloads_refused()
{
    e2e::TapwardenSetup setup;
    setup.wrapper = {"sh", "-c",
                     "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=" +
                         e2e::tool_path("libno_tap_offload.so") + " exec \"$0\" \"$@\""};
    return setup;
}

// Closes fd so that it sends a reset (SO_LINGER with no time).
void reset_close(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Statuses of reading or sending until the connection ends.
constexpr int RESET = 0;      // failed with ECONNRESET (or EPIPE, when sending)
constexpr int AT_EOF = 10;    // end of file
constexpr int TIMED_OUT = 11; // still open at the bound
constexpr int OTHER = 12;     // another error

// Reads fd (data is skipped) until it fails or ends, at most timeout.
int read_until_end(int fd, ms timeout)
{
    auto deadline = steady::now() + timeout;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return AT_EOF;
        if (n > 0)
            continue;
        if (errno == ECONNRESET)
            return RESET;
        if (errno != EAGAIN && errno != EINTR)
            return OTHER;
        if (!wait_fd(fd, POLLIN, deadline))
            return TIMED_OUT;
    }
}

// Sends on fd until a send fails, at most timeout.
int send_until_failure(int fd, ms timeout)
{
    auto deadline = steady::now() + timeout;
    std::vector<char> buf(65536, 'x');
    for (;;) {
        ssize_t n = send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            continue;
        if (errno == ECONNRESET || errno == EPIPE)
            return RESET;
        if (errno != EAGAIN && errno != EINTR)
            return OTHER;
        if (!wait_fd(fd, POLLOUT, deadline))
            return TIMED_OUT;
    }
}

// The stream of seed as a slow consumer takes it: reads of 1 byte to 64
// KiB, a millisecond's pause after each and 200 ms after each 4 MiB, so that
// the sender's window closes again and again. Returns the checksum as
// receive_stream does (0 unless exactly total bytes of the stream came).
uint64_t receive_stream_in_sips(int fd, uint64_t seed, size_t total, ms timeout)
{
    const size_t sips[] = {1, 100, 4096, 65536, 1448, 32768, 7, 16384};
    auto deadline = steady::now() + timeout;
    Stream s(seed);
    std::vector<unsigned char> buf(65536), want(65536);
    uint64_t h = FNV_START;
    size_t got = 0;
    bool same = true;
    for (size_t i = 0;; i++) {
        ssize_t n = recv(fd, buf.data(), sips[i % std::size(sips)], MSG_DONTWAIT);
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
        if ((got + len) / (4u << 20) != got / (4u << 20))
            std::this_thread::sleep_for(200ms);
        got += len;
        std::this_thread::sleep_for(1ms);
    }
    return same && got == total ? h : 0;
}

// The two ends of a transfer each way: the guest's end sends total bytes
// of UP and shuts its sending side, then receives total bytes of DOWN to
// the end; the host side's end receives UP to the end, then sends DOWN.
// Statuses: 1 sending, 2 receiving.
constexpr uint64_t UP = 0x0b1e, DOWN = 0xd0e5;

End send_then_receive(size_t total, ms bound)
{
    return [=](int fd) {
        if (send_stream(fd, UP, total, bound) == 0 || shutdown(fd, SHUT_WR) != 0)
            return 1;
        return receive_stream(fd, DOWN, total, bound) != 0 ? 0 : 2;
    };
}

End receive_then_send(size_t total, ms bound)
{
    return [=](int fd) {
        if (receive_stream(fd, UP, total, bound) == 0)
            return 2;
        return send_stream(fd, DOWN, total, bound) != 0 ? 0 : 1;
    };
}

// ---------------------------------------------------------------------------
// A connect that fails, or cannot finish, is reported to the guest as
// libslirp's TCP reports it: refused as refused, an unreachable network or
// host as such (a reset or an ICMP error, at once; any other failure of the
// host side's connect as an unreachable network), and a host side that does
// not answer leaves the guest's connect pending rather than done or refused.

struct ConnectOutcome {
    int err = -1;   // 0 when connected, EINPROGRESS when still pending at the bound
    long ms = -1;  // how long it took
};

// From the guest: a non-blocking connect to addr:port, waited on at most bound.
ConnectOutcome guest_connect(const e2e::Guest &guest, const std::string &addr, int port, ms bound)
{
    FnResult r = guest.run_fn(
        [&](std::string &out) {
            sockaddr_storage ss{};
            socklen_t len = 0;
            if (!e2e::parse_addr(addr, port, &ss, &len))
                return 1;
            int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return 1;
            auto start = steady::now();
            int err = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? 0 : errno;
            pollfd p{fd, POLLOUT, 0};
            if (err == EINPROGRESS && poll(&p, 1, static_cast<int>(bound.count())) == 1) {
                socklen_t elen = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
            }
            auto took = std::chrono::duration_cast<ms>(steady::now() - start).count();
            out = std::to_string(err) + " " + std::to_string(took);
            return 0;
        },
        bound + 10s);
    ConnectOutcome o;
    if (r.status != 0 || sscanf(r.out.c_str(), "%d %ld", &o.err, &o.ms) != 2)
        o = {};
    return o;
}

std::string errno_name(int err)
{
    switch (err) {
    case 0: return "connected";
    case EINPROGRESS: return "still connecting";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ENETUNREACH: return "ENETUNREACH";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case ETIMEDOUT: return "ETIMEDOUT";
    default: return "errno " + std::to_string(err);
    }
}

TEST_P(TcpPathTest, FailedConnectsReportTheHostSidesErrorAtOnce)
{
    // Nothing listens on CLOSED; servers listen on LISTENED (out of reach
    // with --disable-host-loopback); the host side drops SYNs to DROPPED.
    constexpr int CLOSED = 4440, LISTENED = 4441, DROPPED = 4446;
    struct Case {
        const char *label;
        const char *addr;
        int port;
        int err;
    };
    const Case plain[] = {
        {"nothing listens on the gateway's port", "10.0.2.2", CLOSED, ECONNREFUSED},
        {"nothing listens on the IPv6 gateway's port", "fd00::2", CLOSED, ECONNREFUSED},
        {"no route on the host side", "10.255.255.1", 80, ENETUNREACH},
        {"no IPv6 route on the host side", "2001:db8::1", 80, ENETUNREACH},
        {"an unreachable route on the host side", "198.51.100.1", 80, EHOSTUNREACH},
        {"an unreachable IPv6 route on the host side", "2001:db8:1::1", 80, EHOSTUNREACH},
        {"a prohibited route on the host side", "203.0.113.1", 80, ENETUNREACH},
        {"the DNS address off port 53", "10.0.2.3", LISTENED, ENETUNREACH},
        {"the host side drops the SYNs", "10.0.2.2", DROPPED, EINPROGRESS},
    };
    const Case no_loopback[] = {
        {"the gateway with --disable-host-loopback", "10.0.2.2", LISTENED, ENETUNREACH},
        {"the IPv6 gateway with --disable-host-loopback", "fd00::2", LISTENED, ENETUNREACH},
    };
    const std::string drop_syns = "add table inet syn; add chain inet syn out { type filter hook output priority 0; }; "
                                  "add rule inet syn out tcp dport " +
                                  std::to_string(DROPPED) + " tcp flags & (syn|ack) == syn drop";
    const std::vector<std::vector<std::string>> host_setup = {
        {"ip", "route", "add", "unreachable", "198.51.100.0/24"},
        {"ip", "-6", "route", "add", "unreachable", "2001:db8:1::/48"},
        {"ip", "route", "add", "prohibit", "203.0.113.0/24"},
        {"nft", drop_syns},
    };
    struct Setup {
        std::vector<std::string> args;
        const Case *begin, *end;
    };
    const Setup setups[] = {
        {args({"-c", "-6"}), std::begin(plain), std::end(plain)},
        {args({"-c", "-6", "--disable-host-loopback"}), std::begin(no_loopback), std::end(no_loopback)},
    };
    for (const Setup &setup : setups) {
        SCOPED_TRACE(setup.args.back());
        Served s(setup.args, "", {}, [&](e2e::HostNetns &host) {
            for (const std::vector<std::string> &cmd : host_setup) {
                e2e::RunResult r = host.run(cmd);
                EXPECT_EQ(r.status, 0) << cmd[0] << ": " << r.err;
            }
        });
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
        for (const char *addr : {"127.0.0.1", "::1"}) {
            const std::string at = addr;
            s.spawn_host([at](std::string &) {
                int l = e2e::tcp_listen(at, LISTENED);
                return l >= 0 && e2e::accept_one(l, 60s) >= 0 ? 1 : 0;
            });
        }
        for (const Case *c = setup.begin; c != setup.end; c++) {
            SCOPED_TRACE(c->label);
            const bool pending = c->err == EINPROGRESS;
            ConnectOutcome o = guest_connect(s.guest, c->addr, c->port, pending ? 3s : 5s);
            EXPECT_EQ(errno_name(o.err), errno_name(c->err));
            if (pending)
                EXPECT_GE(o.ms, 2900);
            else
                EXPECT_LT(o.ms, 1000);
        }
        EXPECT_TRUE(s.tw->running()) << s.tw->err();
    }
}

// ---------------------------------------------------------------------------
// Half-closes: the side that shuts its sending side first still receives
// everything the other sends after seeing the end, along both routes.

TEST_P(TcpPathTest, HalfClosedConnectionsCarryTheOtherDirectionToItsEnd)
{
    constexpr size_t TOTAL = 1u << 20;
    constexpr uint64_t FIRST = 0x4a1f, THEN = 0x2b0b;
    // The side that closes first sends FIRST and shuts its sending side;
    // the other reads it to the end, waits, answers THEN and closes; the
    // first reads THEN to the end. Statuses: 1 sending, 2 receiving.
    const End closes_first = [](int fd) {
        if (send_stream(fd, FIRST, TOTAL, 20s) == 0 || shutdown(fd, SHUT_WR) != 0)
            return 1;
        return receive_stream(fd, THEN, TOTAL, 20s) != 0 ? 0 : 2;
    };
    const End answers_after_the_end = [](int fd) {
        if (receive_stream(fd, FIRST, TOTAL, 20s) == 0)
            return 2;
        std::this_thread::sleep_for(300ms);
        if (send_stream(fd, THEN, TOTAL, 20s) == 0)
            return 1;
        close(fd);
        return 0;
    };
    for (Route r : ROUTES) {
        SCOPED_TRACE(route_label(r));
        Link link(args(), r);
        ASSERT_NO_FATAL_FAILURE(link.start());
        EXPECT_EQ(link.run(closes_first, answers_after_the_end, 30s), std::make_pair(0, 0)) << "the guest first";
        EXPECT_EQ(link.run(answers_after_the_end, closes_first, 30s), std::make_pair(0, 0)) << "the host side first";
        EXPECT_EQ(link.s.tw->stop(), 0);
    }
}

// ---------------------------------------------------------------------------
// Resets: a reset on one side reaches the other, on an idle connection and
// on one busy with data towards the side that resets.

TEST_P(TcpPathTest, ResetsReachTheOtherSide)
{
    // The idle cases: the resetting side sends "hi", waits for "k" (the
    // other side read it) and resets; the other side then reads on.
    const End resets_idle = [](int fd) {
        if (!e2e::write_all(fd, "hi", 2) || e2e::read_all(fd, 10s, 1) != "k")
            return 20;
        reset_close(fd);
        return 0;
    };
    const End reads_after_hi = [](int fd) {
        if (e2e::read_all(fd, 10s, 2) != "hi" || !e2e::write_all(fd, "k", 1))
            return 20;
        return read_until_end(fd, 10s);
    };
    // The busy cases: the resetting side reads 1 MiB of what the other
    // sends without end, then resets with more unread.
    const End resets_busy = [](int fd) {
        if (e2e::read_all(fd, 10s, 1u << 20).size() != 1u << 20)
            return 20;
        reset_close(fd);
        return 0;
    };
    const End sends_on = [](int fd) { return send_until_failure(fd, 10s); };
    // libslirp closes its host socket plainly when the guest resets: on an
    // idle connection the host side reads the end of file.
    const int idle_guest_reset_seen = on_slirp_tcp(GetParam()) ? AT_EOF : RESET;
    struct Case {
        const char *label;
        bool guest_resets;
        const End &resetter, &other;
        int other_status;
    };
    const Case cases[] = {
        {"the host side resets an idle connection", false, resets_idle, reads_after_hi, RESET},
        {"the guest resets an idle connection", true, resets_idle, reads_after_hi, idle_guest_reset_seen},
        {"the host side resets while the guest sends", false, resets_busy, sends_on, RESET},
        {"the guest resets while the host side sends", true, resets_busy, sends_on, RESET},
    };
    for (Route r : ROUTES) {
        SCOPED_TRACE(route_label(r));
        Link link(args(), r);
        ASSERT_NO_FATAL_FAILURE(link.start());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            auto [guest, host] =
                c.guest_resets ? link.run(c.resetter, c.other, 20s) : link.run(c.other, c.resetter, 20s);
            int resetter = c.guest_resets ? guest : host, other = c.guest_resets ? host : guest;
            EXPECT_EQ(resetter, 0);
            EXPECT_EQ(other, c.other_status) << "0: reset, 10: end of file, 11: still open, 12: another error";
        }
        EXPECT_EQ(link.s.tw->stop(), 0);
    }
}

// ---------------------------------------------------------------------------
// A slow reader on either side: the bytes arrive whole while the reader
// takes them in sips, with pauses that close the window, along both routes.
// The reader's receive buffer is 16 KiB, set before the connection, or
// (shrunk) once the connection is made, so that the window it offers falls
// far below what it offered first.

// total bytes to a slow reader on the host side, then to one in the guest,
// along each route; prints how long each took.
void slow_readers_get_every_byte(const TcpPath &path, size_t total, bool shrunk)
{
    constexpr uint64_t SEED = 0x5109;
    constexpr int RCVBUF = 16 * 1024;
    const End sender = [=](int fd) {
        if (send_stream(fd, SEED, total, 60s) == 0)
            return 1;
        close(fd);
        return 0;
    };
    const End slow_reader = [=](int fd) {
        if (shrunk)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RCVBUF, sizeof RCVBUF);
        return receive_stream_in_sips(fd, SEED, total, 60s) != 0 ? 0 : 2;
    };
    const int before = shrunk ? 0 : RCVBUF;
    for (Route r : ROUTES) {
        SCOPED_TRACE(route_label(r));
        Link link(path_args(path), r);
        ASSERT_NO_FATAL_FAILURE(link.start());
        auto t0 = steady::now();
        EXPECT_EQ(link.run(sender, slow_reader, 70s, 0, before), std::make_pair(0, 0))
            << "to a slow reader on the host side";
        auto t1 = steady::now();
        EXPECT_EQ(link.run(slow_reader, sender, 70s, before, 0), std::make_pair(0, 0))
            << "to a slow reader in the guest";
        auto t2 = steady::now();
        printf("[ figures  ] %s: %zu MiB to a slow reader on the host side in %.1f s, in the guest in %.1f s\n",
               route_label(r), total >> 20, std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count());
        EXPECT_EQ(link.s.tw->stop(), 0);
    }
}

TEST_P(TcpPathTest, SlowReadersGetEveryByte) { slow_readers_get_every_byte(GetParam(), 32u << 20, false); }

// libslirp's TCP sends to a guest whose window is below half the largest it
// offered (and below libslirp's segment size) only when its persist timer
// fires, five seconds apart: 15 KB each time.
TEST_P(TcpPathTest, SlowReadersThatShrinkTheirBufferGetEveryByte)
{
    if (on_slirp_tcp(GetParam()))
        GTEST_SKIP() << "libslirp's TCP sends a window this small only on its persist timer";
    slow_readers_get_every_byte(GetParam(), 8u << 20, true);
}

// ---------------------------------------------------------------------------
// Loss: with 2 % of the frames on the guest's link dropped each way (nft in
// the guest's namespace), 32 MiB each way arrive whole, along both routes.
// With the TAP offloads a dropped frame is a large segment, dozens of
// segments lost at once; with plain frames and the guest's segmentation
// offload off, frames are dropped one segment at a time. Only correctness
// is checked; the bound is generous. Prints the time and the drops.

void transfers_survive_loss(const TcpPath &path, bool offloads)
{
    constexpr size_t TOTAL = 32u << 20;
    for (Route r : ROUTES) {
        SCOPED_TRACE(route_label(r));
        Link link(path_args(path), r, false, offloads ? e2e::TapwardenSetup{} : offloads_refused());
        ASSERT_NO_FATAL_FAILURE(link.start());
        if (!offloads) {
            e2e::RunResult k = link.s.guest.run({"ethtool", "-K", "tap0", "gso", "off"});
            ASSERT_EQ(k.status, 0) << k.err;
        }
        e2e::RunResult nft = link.s.guest.run({"nft", LOSSY_LINK_NFT});
        ASSERT_EQ(nft.status, 0) << "nft: " << nft.err;
        auto start = steady::now();
        EXPECT_EQ(link.run(send_then_receive(TOTAL, 150s), receive_then_send(TOTAL, 150s), 160s),
                  std::make_pair(0, 0))
            << "1: sending, 2: receiving";
        double seconds = std::chrono::duration<double>(steady::now() - start).count();
        // The drops of the two rules, in then out: the loss was real.
        auto [dropped_in, dropped_out] = lossy_link_drops(link.s.guest);
        EXPECT_GT(dropped_in, 0);
        EXPECT_GT(dropped_out, 0);
        printf("[ figures  ] 2 %% loss, %s, %s: 32 MiB each way in %.1f s, frames dropped in %ld, out %ld\n",
               route_label(r), offloads ? "large segments" : "plain frames", seconds, dropped_in, dropped_out);
        EXPECT_EQ(link.s.tw->stop(), 0);
    }
}

TEST_P(TcpPathTest, TransfersSurviveLossOfLargeSegments) { transfers_survive_loss(GetParam(), true); }

// libslirp's TCP (no selective acknowledgements, a retransmission timer of
// a second and more) needs minutes for this.
TEST_P(TcpPathTest, TransfersSurviveLossFrameByFrame)
{
    if (on_slirp_tcp(GetParam()))
        GTEST_SKIP() << "libslirp's TCP takes minutes under this loss";
    transfers_survive_loss(GetParam(), false);
}

// ---------------------------------------------------------------------------
// Many connections at once: 500 open together, each with an exchange of its
// own size, all echoed whole, along both routes. libslirp listens for a
// forward with a backlog of one, so that a burst of connects to it waits on
// SYN retries of a second each: through its forwards, 20.

TEST_P(TcpPathTest, FiveHundredConcurrentExchangesAllComplete)
{
    // Opens n connections to addr:port, then sends on each its own bytes,
    // then reads each echo back; out is how many came back whole.
    auto clients = [](int n, const std::string &addr, int port, std::string &out) {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            int fd = e2e::tcp_connect(addr, port, 5s);
            if (fd < 0)
                return 1;
            fds.push_back(fd);
        }
        auto payload = [](int i) {
            std::string p(1 + static_cast<size_t>(i) * 37 % 16000, '\0');
            Stream(static_cast<uint64_t>(i) + 1).fill(reinterpret_cast<unsigned char *>(p.data()), p.size());
            return p;
        };
        for (int i = 0; i < n; i++) {
            std::string p = payload(i);
            if (!e2e::write_all(fds[i], p.data(), p.size(), 10s))
                return 2;
        }
        int whole = 0;
        for (int i = 0; i < n; i++) {
            std::string p = payload(i);
            whole += e2e::read_all(fds[i], 10s, p.size()) == p ? 1 : 0;
            close(fds[i]);
        }
        out = std::to_string(whole);
        return 0;
    };
    for (Route r : ROUTES) {
        SCOPED_TRACE(route_label(r));
        Link link(args(), r);
        ASSERT_NO_FATAL_FAILURE(link.start());
        Served &s = link.s;
        const int n = r == Route::forward && on_slirp_tcp(GetParam()) ? 20 : 500;
        FnResult done;
        if (r == Route::gateway) {
            s.spawn_host(
                [](std::string &) { return quality::echo_server(e2e::tcp_listen("127.0.0.1", HOST_PORT, 1024)); });
            ASSERT_TRUE(e2e::wait_until(
                [&] { return !s.host.run({"ss", "-Hltn", "sport = :" + std::to_string(HOST_PORT)}).out.empty(); },
                10s));
            done = s.guest.run_fn([&](std::string &out) { return clients(n, "10.0.2.2", HOST_PORT, out); }, 90s);
        } else {
            s.guest.spawn_fn(
                [](std::string &) { return quality::echo_server(e2e::tcp_listen("0.0.0.0", GUEST_PORT, 1024)); });
            ASSERT_TRUE(e2e::wait_until(
                [&] { return !s.guest.run({"ss", "-Hltn", "sport = :" + std::to_string(GUEST_PORT)}).out.empty(); },
                10s));
            done = s.host.run_fn([&](std::string &out) { return clients(n, "127.0.0.1", FORWARD_PORT, out); }, 90s);
        }
        EXPECT_EQ(done.status, 0) << "1: connecting, 2: sending";
        EXPECT_EQ(done.out, std::to_string(n)) << "exchanges that came back whole";
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

// ---------------------------------------------------------------------------
// The guest's outbound connections come from --outbound-addr and
// --outbound-addr6, addresses on the host side's lo.

TEST_P(TcpPathTest, OutboundConnectionsComeFromTheOutboundAddresses)
{
    Served s(args({"-c", "-6", "--outbound-addr=127.0.0.2", "--outbound-addr6=fd99::2"}), "", {},
             [](e2e::HostNetns &host) {
                 ASSERT_EQ(host.run({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}).status, 0);
                 ASSERT_EQ(host.run({"ip", "-6", "addr", "add", "fd99::2/128", "dev", "lo", "nodad"}).status, 0);
             });
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    ASSERT_FALSE(e2e::guest_ipv6_address(s.guest).empty());
    struct Case {
        const char *server, *gateway, *source;
    };
    for (const Case &c : {Case{"127.0.0.1", "10.0.2.2", "127.0.0.2"}, Case{"::1", "fd00::2", "fd99::2"}}) {
        SCOPED_TRACE(c.gateway);
        const std::string server = c.server, gateway = c.gateway, source = c.source;
        // The server's status: 0 when the peer is the source address.
        pid_t peer = s.spawn_host([server, source](std::string &) {
            int l = e2e::tcp_listen(server, HOST_PORT);
            int conn = e2e::accept_one(l, 20s);
            if (conn < 0)
                return 1;
            std::string from = peer_address(conn);
            e2e::write_all(conn, from.data(), from.size());
            return from == source ? 0 : 2;
        });
        FnResult seen = s.guest.run_fn([gateway](std::string &out) {
            int fd = connect_retry(gateway, HOST_PORT);
            if (fd < 0)
                return 1;
            out = e2e::read_all(fd, 5s, 64);
            return 0;
        });
        EXPECT_EQ(seen.status, 0);
        EXPECT_EQ(seen.out, source) << "the host side saw the connection from this address";
        EXPECT_EQ(e2e::wait_pid(peer, 10s), 0);
    }
    EXPECT_EQ(s.tw->stop(), 0);
}

// ---------------------------------------------------------------------------
// Every byte of 16 MiB each way, along both routes, over IPv4 and IPv6, with
// the TAP offloads and with the offload request refused (plain frames), at
// MTU 1500 and 65520.

struct Carrier {
    const char *label;
    bool v6;
    bool offloads;
    const char *mtu;
};

void PrintTo(const Carrier &c, std::ostream *os) { *os << c.label; }

const Carrier CARRIERS[] = {
    {"Ipv4Offloads1500", false, true, "1500"},  {"Ipv4Offloads65520", false, true, "65520"},
    {"Ipv4Plain1500", false, false, "1500"},    {"Ipv4Plain65520", false, false, "65520"},
    {"Ipv6Offloads1500", true, true, "1500"},   {"Ipv6Offloads65520", true, true, "65520"},
    {"Ipv6Plain1500", true, false, "1500"},     {"Ipv6Plain65520", true, false, "65520"},
};

class TcpIntegrityTest : public testing::TestWithParam<std::tuple<TcpPath, Carrier>> {
  protected:
    void SetUp() override { skip_unknown_path(std::get<0>(GetParam())); }
};

INSTANTIATE_TEST_SUITE_P(Carriers, TcpIntegrityTest,
                         testing::Combine(testing::ValuesIn(PATHS), testing::ValuesIn(CARRIERS)),
                         [](const testing::TestParamInfo<std::tuple<TcpPath, Carrier>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).label;
                         });

TEST_P(TcpIntegrityTest, EveryByteArrivesBothWays)
{
    constexpr size_t TOTAL = 16u << 20;
    const auto &[path, carrier] = GetParam();
    for (Route r : ROUTES) {
        SCOPED_TRACE(route_label(r));
        Link link(path_args(path, {std::string("--mtu=") + carrier.mtu}), r, carrier.v6,
                  carrier.offloads ? e2e::TapwardenSetup{} : offloads_refused());
        ASSERT_NO_FATAL_FAILURE(link.start());
        EXPECT_EQ(link.run(send_then_receive(TOTAL, 60s), receive_then_send(TOTAL, 60s), 70s), std::make_pair(0, 0))
            << "1: sending, 2: receiving";
        EXPECT_EQ(link.s.tw->stop(), 0);
    }
}

}  // namespace

// End-to-end tests of a frame peer without room: a BESS peer that blocks on
// its own sends (a simple relay between a TAP device and the socket) or
// stops reading for seconds, and a TAP device whose guest does not read.
// Through each, a guest echoes a MiB in tiny segments (an MSS of 88)
// with a server on the host side's loopback: every byte must come back,
// the control socket must answer meanwhile, and closing the exit
// descriptor must end the engine while its peer takes nothing.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ms;
using engine_e2e::steady;

constexpr size_t ECHO_BYTES = 1u << 20;
constexpr int TINY_MSS = 88;
constexpr uint64_t SEED = 0x5eed;

// The host side's echo server on 127.0.0.1:port: one connection, each read
// written back, until the end of the stream. Once a quarter of the echo is
// back on its way, stall is called (when given) and one byte goes to
// progress_fd.
int echo_server(int port, const std::function<void()> &stall, int progress_fd)
{
    int l = e2e::tcp_listen("127.0.0.1", port);
    int c = e2e::accept_one(l, 20s);
    if (c < 0)
        return 1;
    std::vector<char> buf(65536);
    size_t echoed = 0;
    auto deadline = steady::now() + 150s;
    for (;;) {
        if (!engine_e2e::wait_fd(c, POLLIN, deadline))
            return 2;
        ssize_t n = recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return 3;
        if (n > 0 && !e2e::write_all(c, buf.data(), static_cast<size_t>(n), 60s))
            return 4;
        if (n > 0 && echoed < ECHO_BYTES / 4 && (echoed += static_cast<size_t>(n)) >= ECHO_BYTES / 4) {
            if (stall)
                stall();
            (void)!write(progress_fd, "q", 1);
        }
    }
    close(c);
    close(l);
    return 0;
}

// What the guest's end of the echo does.
struct EchoClient {
    int port;
    int pause_ms = 0;       // not read for this long once half came back
    int pause_rcvbuf = 0;   // its receive buffer meanwhile (0: as it was)
};

// In the guest: connects to the gateway's port with an MSS of TINY_MSS,
// sends ECHO_BYTES of the stream while it reads the echo back, and checks
// every byte. Returns 0 when all came back intact; out says how far it got.
int echo_client(const EchoClient &e, std::string &out)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int mss = TINY_MSS;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    // A sender that backs off on loss, with a bounded send buffer (and,
    // through a relay, a congestion window of at most 100 segments, the
    // route's, and a device queue that holds them all): a link that drops
    // whole bursts of its segments (a relay that waits on a send reads
    // nothing from the device meanwhile) would cost minutes of recovery,
    // as the flow path offers no selective acknowledgements. What the
    // engine does with a full peer is the same either way.
    const char cc[] = "cubic";
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, sizeof cc - 1);
    int sndbuf = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_storage ss;
    socklen_t len = 0;
    e2e::parse_addr("10.0.2.2", e.port, &ss, &len);
    connect(fd, reinterpret_cast<sockaddr *>(&ss), len);
    auto deadline = steady::now() + 150s;
    if (!engine_e2e::wait_fd(fd, POLLOUT, steady::now() + 10s))
        return out = "no connection", 1;
    engine_e2e::Stream to_send(SEED), expected(SEED);
    std::vector<unsigned char> buf(65536), want(65536);
    size_t sent = 0, got = 0, chunk_off = 0, chunk_len = 0;
    std::optional<steady::time_point> paused_until;
    bool restored = false;  // the receive buffer is large again after the pause
    while (got < ECHO_BYTES) {
        if (steady::now() >= deadline)
            return out = "timed out: sent " + std::to_string(sent) + ", got " + std::to_string(got), 2;
        if (e.pause_ms > 0 && !paused_until && got >= ECHO_BYTES / 2) {
            paused_until = steady::now() + ms(e.pause_ms);
            // A smaller buffer than the window it offered: its kernel
            // drops what comes beyond it.
            if (e.pause_rcvbuf > 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &e.pause_rcvbuf, sizeof e.pause_rcvbuf);
        }
        bool reading = !paused_until || steady::now() >= *paused_until;
        if (reading && paused_until && e.pause_rcvbuf > 0 && !restored) {
            int large = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
            restored = true;
        }
        pollfd p{fd, static_cast<short>((reading ? POLLIN : 0) | (sent < ECHO_BYTES ? POLLOUT : 0)), 0};
        poll(&p, 1, 50);
        if (sent < ECHO_BYTES) {
            if (chunk_off == chunk_len) {
                chunk_len = std::min(buf.size(), ECHO_BYTES - sent);
                to_send.fill(buf.data(), chunk_len);
                chunk_off = 0;
            }
            ssize_t n = send(fd, buf.data() + chunk_off, chunk_len - chunk_off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                chunk_off += static_cast<size_t>(n);
                sent += static_cast<size_t>(n);
                if (sent == ECHO_BYTES)
                    shutdown(fd, SHUT_WR);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return out = "send: " + std::string(strerror(errno)), 3;
            }
        }
        if (!reading)
            continue;
        unsigned char in[65536];
        ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT);
        if (n == 0)
            return out = "the echo ended after " + std::to_string(got), 4;
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                return out = "recv: " + std::string(strerror(errno)), 5;
            continue;
        }
        expected.fill(want.data(), static_cast<size_t>(n));
        if (memcmp(in, want.data(), static_cast<size_t>(n)) != 0)
            return out = "wrong bytes after " + std::to_string(got), 6;
        got += static_cast<size_t>(n);
    }
    out = "got " + std::to_string(got);
    return 0;
}

// bess_relay as a direct child of the test; killed and reaped at destruction.
class Relay {
  public:
    Relay(const std::string &sock_path, pid_t guest, bool blocking)
    {
        std::string tool = e2e::tool_path("bess_relay"), pid_text = std::to_string(guest);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (blocking)
                execl(tool.c_str(), tool.c_str(), "--blocking", sock_path.c_str(), pid_text.c_str(), "tap0",
                      (char *)nullptr);
            else
                execl(tool.c_str(), tool.c_str(), sock_path.c_str(), pid_text.c_str(), "tap0", (char *)nullptr);
            _exit(127);
        }
    }
    ~Relay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            e2e::wait_pid(pid_, 5s);
        }
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// The program in BESS mode with a control socket, in a host namespace, and
// a guest whose tap0 a relay bridges to it (10.0.2.100/24 via 10.0.2.2).
struct BessServed {
    e2e::HostNetns host;
    e2e::ScratchDir dir{"full-peer"};
    e2e::Guest guest;
    std::string bess = dir.path + "/bess.sock";
    std::string api = dir.path + "/api.sock";
    e2e::Tapwarden tw{host, {"--target-type=bess", "--api-socket=" + api, bess}};
    std::optional<Relay> relay;

    // Returns "" once the guest is served through the relay, else what failed.
    std::string start(bool blocking)
    {
        if (!tw.wait_err("Waiting for connection to " + bess + "\n"))
            return "no wait line: " + tw.err();
        relay.emplace(bess, guest.pid(), blocking);
        if (!tw.wait_ready())
            return "not ready: " + tw.err();
        if (!e2e::wait_until([&] { return guest.run({"ip", "link", "show", "tap0"}).status == 0; }, 10s))
            return "the relay made no tap0";
        // The device's queue holds a whole congestion window and drops
        // nothing for the time it waits (a relay that waits on a send does
        // not read it meanwhile): see echo_client.
        for (const auto &c : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                                   {"ip", "link", "set", "tap0", "txqueuelen", "10000"},
                                                                   {"tc", "qdisc", "replace", "dev", "tap0", "root", "pfifo",
                                                                    "limit", "10000"},
                                                                   {"ip", "link", "set", "tap0", "up"},
                                                                   {"ip", "addr", "add", "10.0.2.100/24", "dev", "tap0"},
                                                                   {"ip", "route", "add", "default", "via", "10.0.2.2",
                                                                    "cwnd", "lock", "100"}}) {
            e2e::RunResult r = guest.run(c);
            if (r.status != 0)
                return c[2] + " " + c[3] + ": " + r.err;
        }
        return "";
    }
};

// Runs the echo with the server on the host side while the control socket
// is asked for its forwards every 200 ms: each answer must come, exact;
// stall (when given) is called by the server once a quarter of the echo is
// on its way back and makes the peer stop reading for 3 s, during which the
// socket must be answered too. Returns "" when all went well, else what did not.
std::string echo_while_asking(e2e::HostNetns &host, e2e::Guest &guest, const std::string &api, int exit_end,
                              const EchoClient &e, const std::function<void()> &stall = nullptr)
{
    int progress[2];
    if (pipe2(progress, O_CLOEXEC | O_NONBLOCK) < 0)
        return "pipe";
    pid_t server = host.spawn_fn([&e, &stall, exit_end, progress](std::string &) {
        close(exit_end);
        close(progress[0]);
        return echo_server(e.port, stall, progress[1]);
    });
    close(progress[1]);
    if (!e2e::wait_until([&] { return !host.run({"ss", "-Htln", "sport = :" + std::to_string(e.port)}).out.empty(); },
                         10s))
        return close(progress[0]), "the echo server does not listen";
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        return close(progress[0]), "pipe";
    pid_t client = guest.spawn_fn([&e, exit_end, out_pipe](std::string &) {
        close(exit_end);
        close(out_pipe[0]);
        std::string out;
        int rc = echo_client(e, out);
        (void)!write(out_pipe[1], out.data(), out.size());
        return rc;
    });
    close(out_pipe[1]);
    std::string problem;
    int asked = 0, asked_in_stall = 0;
    std::optional<steady::time_point> stall_end;
    auto deadline = steady::now() + 160s;
    while (steady::now() < deadline) {
        int status = 0;
        if (waitpid(client, &status, WNOHANG) == client) {
            std::string out = e2e::read_all(out_pipe[0], 2s);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                problem += "echo client failed: " + out + "; ";
            client = -1;
            break;
        }
        // The peer reads nothing for 3 s from the moment the server
        // stalled it; this side learns it a little later.
        char q;
        if (!stall_end && stall && read(progress[0], &q, 1) == 1)
            stall_end = steady::now() + 2500ms;
        std::string reply = api_e2e::api_call(api, api_e2e::LIST_REQUEST, 5s);
        asked++;
        if (stall_end && steady::now() < *stall_end)
            asked_in_stall++;
        if (reply != R"({"entries":[]})") {
            problem += "control reply " + std::to_string(asked) + ": " + reply + "; ";
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    close(out_pipe[0]);
    close(progress[0]);
    if (client > 0)
        return problem + "the echo did not end";
    if (e2e::wait_pid(server, 10s) != 0)
        problem += "echo server failed; ";
    if (stall && asked_in_stall < 3)
        problem += "the control socket was asked " + std::to_string(asked_in_stall) + " times in the stall; ";
    return problem;
}

// Fills the link to the guest with the server's data while the guest's
// side takes nothing (stop_peer), then closes the exit descriptor: the
// engine must end within the bound. Returns "" when it did.
std::string exit_while_full(e2e::HostNetns &host, e2e::Guest &guest, e2e::Tapwarden &tw, int port,
                            const std::function<void(pid_t reader)> &stop_peer)
{
    int exit_end = tw.exit_pipe();
    host.spawn_fn([port, exit_end](std::string &) {
        close(exit_end);
        int l = e2e::tcp_listen("127.0.0.1", port);
        int c = e2e::accept_one(l, 20s);
        std::vector<char> buf(1 << 20, 'x');
        for (int i = 0; c >= 0 && i < 1000; i++)
            if (!e2e::write_all(c, buf.data(), buf.size(), 30s))
                break;
        return 0;
    });
    e2e::wait_until([&] { return !host.run({"ss", "-Htln", "sport = :" + std::to_string(port)}).out.empty(); }, 10s);
    pid_t reader = guest.spawn_fn([port, exit_end](std::string &) {
        close(exit_end);
        int fd = engine_e2e::connect_retry("10.0.2.2", port);
        int mss = TINY_MSS;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        std::vector<char> buf(65536);
        while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
        }
        return 0;
    });
    std::this_thread::sleep_for(500ms);
    stop_peer(reader);
    std::this_thread::sleep_for(1s);
    if (!tw.running())
        return "ended before its exit descriptor was closed: " + tw.err();
    auto start = steady::now();
    int status = tw.stop(5s);
    auto took = std::chrono::duration_cast<ms>(steady::now() - start).count();
    if (status != 0)
        return "not ended by its exit descriptor (status " + std::to_string(status) + ") after " +
               std::to_string(took) + " ms";
    if (tw.err().find("exitfd event\ndo_slirp is exiting\n") == std::string::npos)
        return "no exit lines: " + tw.err();
    return "";
}

struct BessCase {
    const char *name;
    bool blocking;  // the relay's sends wait for room
    bool stalls;    // it stops reading the socket for 3 s during the echo
    int port;
};

void PrintTo(const BessCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullBessPeer : public testing::TestWithParam<BessCase> {};

TEST_P(FullBessPeer, EveryByteComesBackAndTheEngineAnswersAndEnds)
{
    const BessCase &c = GetParam();
    BessServed s;
    ASSERT_EQ(s.start(c.blocking), "");
    pid_t relay = s.relay->pid();
    EchoClient e{c.port};
    EXPECT_EQ(echo_while_asking(s.host, s.guest, s.api, s.tw.exit_pipe(), e,
                                c.stalls ? std::function<void()>([relay] { kill(relay, SIGUSR1); }) : nullptr),
              "")
        << s.tw.err().substr(0, 2000);
    // The relay stopped for good: the engine's writes find no room.
    EXPECT_EQ(exit_while_full(s.host, s.guest, s.tw, c.port + 1, [relay](pid_t) { kill(relay, SIGSTOP); }), "");
    kill(relay, SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Relays, FullBessPeer,
                         testing::Values(BessCase{"BlocksOnItsSends", true, false, 7301},
                                         BessCase{"BlocksAndStopsReading", true, true, 7303},
                                         BessCase{"StopsReading", false, true, 7305}),
                         [](const auto &info) { return std::string(info.param.name); });

// The guest's kernel always takes what the engine writes to the device
// (its write never fails for room): a guest socket that is not read for
// seconds is what "full" means here, and its kernel drops what comes beyond
// its buffer (cut to 4 KiB meanwhile), as TCP expects of a link.
TEST(FullTapGuest, EveryByteComesBackAndTheEngineAnswersAndEnds)
{
    api_e2e::ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    EchoClient e{7311, 3000, 4096};
    EXPECT_EQ(echo_while_asking(a.s.host, a.s.guest, a.path, a.s.tw->exit_pipe(), e), "")
        << a.s.tw->err().substr(0, 2000);
    // The guest's reader stopped: its socket fills, and its kernel drops
    // what comes on.
    EXPECT_EQ(exit_while_full(a.s.host, a.s.guest, *a.s.tw, 7312, [](pid_t reader) { kill(reader, SIGSTOP); }), "");
}

}  // namespace

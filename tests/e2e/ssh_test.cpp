// SSH through the engine, and the kind of connection it is: a real OpenSSH
// server on the host side's loopback (started by the test, with keys made
// for it) and the real client in the guest, on the default TCP path and on
// libslirp's own (--enable-slirp-tcp): a command, a copy each way and a
// download through a port forward of the client (ssh -L), every byte
// checked. Then the flow path alone: interactive exchanges (a request, a
// reply written in two parts as a server writes a header and a body) of 1
// byte to 64 KiB, none of which may wait on the guest's delayed-ACK timer,
// and transfers to and from a guest that acknowledges every segment and
// one that delays its acknowledgements, every byte checked.
//
// sshd's privilege separation needs real root: the SSH tests are skipped
// otherwise, and when OpenSSH is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;

constexpr int SSHD_PORT = 2201;    // sshd on the host side's 127.0.0.1
constexpr int SERVER_PORT = 5511;  // a plain TCP server on the host side's 127.0.0.1
constexpr int TUNNEL_PORT = 9511;  // the client's end of ssh -L, on the guest's 127.0.0.1
// What the copies and the forward carry: a quarter gigabyte, less under the
// sanitizer, whose engine is several times slower.
constexpr size_t COPY_BYTES = ADDRESS_SANITIZER ? (32u << 20) : (256u << 20);
constexpr auto TRANSFER_BOUND = 180s;

bool ssh_installed() { return access("/usr/sbin/sshd", X_OK) == 0 && access("/usr/bin/ssh", X_OK) == 0; }

// An OpenSSH server on the host side's 127.0.0.1:SSHD_PORT with a host key
// and a client key made for it in a scratch directory. The host side's
// namespace ends it and its sessions.
struct SshServer {
    e2e::ScratchDir dir{"ssh"};
    std::string error;  // why it did not start; "" once it listens

    explicit SshServer(Served &s)
    {
        const std::string d = dir.path;
        if (d.empty()) {
            error = "no scratch directory";
            return;
        }
        for (const char *key : {"host_key", "client_key"}) {
            e2e::RunResult r = e2e::run({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", d + "/" + key});
            if (r.status != 0) {
                error = "ssh-keygen: " + r.err;
                return;
            }
        }
        if (e2e::run({"cp", d + "/client_key.pub", d + "/authorized_keys"}).status != 0) {
            error = "no authorized_keys";
            return;
        }
        std::ofstream cfg(d + "/sshd_config");
        cfg << "ListenAddress 127.0.0.1:" << SSHD_PORT << "\n"
            << "HostKey " << d << "/host_key\n"
            << "AuthorizedKeysFile " << d << "/authorized_keys\n"
            << "PidFile " << d << "/sshd.pid\n"
            << "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
            << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n";
        cfg.close();
        mkdir("/run/sshd", 0755);  // its privilege separation directory
        const std::string config = d + "/sshd_config", log = d + "/sshd.log";
        s.spawn_host([config, log](std::string &) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        const std::string port = "sport = :" + std::to_string(SSHD_PORT);
        if (!e2e::wait_until([&] { return !s.host.run({"ss", "-Hltn", port}).out.empty(); }, 10s)) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            error = "sshd did not listen: " + text.str();
        }
    }

    // The client's command line in the guest (a shell word list), with
    // options, to root@10.0.2.2, running remote (none when empty).
    std::string ssh(const std::string &options = "", const std::string &remote = "") const
    {
        std::string c = "ssh -F /dev/null -i " + dir.path +
                        "/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                        "-o GlobalKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -p " +
                        std::to_string(SSHD_PORT) + " " + options + " root@10.0.2.2";
        if (!remote.empty())
            c += " '" + remote + "'";
        return c;
    }
};

struct SshPath {
    const char *name;
    bool slirp_tcp;  // run with --enable-slirp-tcp
};

void PrintTo(const SshPath &p, std::ostream *os) { *os << p.name; }

const SshPath SSH_PATHS[] = {{"DefaultPath", false}, {"SlirpTcp", true}};

bool slirp_tcp_option_known()
{
    static const bool known = e2e::run_tapwarden({"--help"}).out.find("--enable-slirp-tcp") != std::string::npos;
    return known;
}

class SshTest : public testing::TestWithParam<SshPath> {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "sshd's privilege separation needs root";
        if (!ssh_installed())
            GTEST_SKIP() << "OpenSSH (openssh-server, openssh-client) is not installed";
        if (GetParam().slirp_tcp && !slirp_tcp_option_known())
            GTEST_SKIP() << "this build has no --enable-slirp-tcp";
    }
    std::vector<std::string> args() const
    {
        std::vector<std::string> a = {"-c"};
        if (GetParam().slirp_tcp)
            a.push_back("--enable-slirp-tcp");
        return a;
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, SshTest, testing::ValuesIn(SSH_PATHS),
                         [](const testing::TestParamInfo<SshPath> &info) { return std::string(info.param.name); });

// The SHA-256 digest at the start of sha256sum's output.
std::string digest_of(const std::string &out) { return out.substr(0, out.find_first_of(" \n")); }

TEST_P(SshTest, ACommandAndACopyEachWayArriveWhole)
{
    Served s(args());
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    SshServer sshd(s);
    ASSERT_EQ(sshd.error, "");
    const std::string data = sshd.dir.path + "/data";
    e2e::RunResult made = e2e::run(
        {"sh", "-c", "head -c " + std::to_string(COPY_BYTES) + " /dev/urandom >" + data + " && sha256sum <" + data});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string want = digest_of(made.out);
    ASSERT_EQ(want.size(), 64u);

    e2e::RunResult cmd = s.guest.run({"sh", "-c", sshd.ssh("", "echo tapwarden; echo done >&2")}, 60s);
    EXPECT_EQ(cmd.status, 0) << cmd.err;
    EXPECT_EQ(cmd.out, "tapwarden\n");
    EXPECT_EQ(cmd.err, "done\n");

    // Down: the server's standard output, the stream the stall was seen on.
    e2e::RunResult down = s.guest.run({"sh", "-c", sshd.ssh("", "cat " + data) + " | sha256sum"}, TRANSFER_BOUND);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(digest_of(down.out), want) << "the copy from the host side";
    // Up: the client's standard input, digested by the server.
    e2e::RunResult up = s.guest.run({"sh", "-c", sshd.ssh("", "sha256sum") + " <" + data}, TRANSFER_BOUND);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(digest_of(up.out), want) << "the copy to the host side";
    EXPECT_EQ(s.tw->stop(), 0);
}

TEST_P(SshTest, ADownloadThroughAPortForwardOfTheClientArrivesWhole)
{
    Served s(args());
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    SshServer sshd(s);
    ASSERT_EQ(sshd.error, "");
    constexpr uint64_t SEED = 0x55f0;
    // A plain TCP server on the host side: the stream to the first client.
    pid_t server = s.spawn_host([](std::string &) {
        int l = e2e::tcp_listen("127.0.0.1", SERVER_PORT);
        int c = e2e::accept_one(l, 60s);
        if (c < 0)
            return 1;
        return send_stream(c, SEED, COPY_BYTES, TRANSFER_BOUND) != 0 ? 0 : 2;
    });
    // The tunnel: the client listens on the guest's 127.0.0.1:TUNNEL_PORT
    // and carries what it accepts to the server, through sshd.
    const std::string forward = "-N -o ExitOnForwardFailure=yes -L 127.0.0.1:" + std::to_string(TUNNEL_PORT) +
                                ":127.0.0.1:" + std::to_string(SERVER_PORT);
    s.guest.spawn({"sh", "-c", "exec " + sshd.ssh(forward)});
    const std::string port = "sport = :" + std::to_string(TUNNEL_PORT);
    ASSERT_TRUE(e2e::wait_until([&] { return !s.guest.run({"ss", "-Hltn", port}).out.empty(); }, 30s))
        << "the client's forward does not listen";
    e2e::FnResult got = s.guest.run_fn(
        [](std::string &) {
            int fd = e2e::tcp_connect("127.0.0.1", TUNNEL_PORT);
            if (fd < 0)
                return 1;
            return receive_stream(fd, SEED, COPY_BYTES, TRANSFER_BOUND) == stream_checksum(SEED, COPY_BYTES) ? 0 : 2;
        },
        TRANSFER_BOUND + 10s);
    EXPECT_EQ(got.status, 0) << "1: no connection to the tunnel, 2: not every byte arrived";
    EXPECT_EQ(e2e::wait_pid(server, 10s), 0) << "the server (1: no connection, 2: could not send it all)";
    EXPECT_EQ(s.tw->stop(), 0);
}

// ---------------------------------------------------------------------------
// The flow path alone.

// The guest's kernel's count of acknowledgements it sent when its
// delayed-ACK timer ran out (TcpExt DelayedACKs), -1 when unreadable.
long guest_delayed_acks(const e2e::Guest &guest)
{
    e2e::RunResult r = guest.run({"cat", "/proc/net/netstat"});
    std::istringstream in(r.out);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "DelayedACKs")
                return atol(value.c_str());
    }
    return -1;
}

// The reply sizes of the exchanges, in turn.
constexpr uint32_t REPLY_SIZES[] = {1, 2, 100, 1460, 1461, 4096, 16384, 65536};
// The part of a reply written first: the second part is written a moment
// later, after the first has left for the guest.
constexpr size_t HEAD = 100;
constexpr int EXCHANGES = 400;

uint8_t reply_byte(int exchange, size_t i) { return static_cast<uint8_t>(exchange * 31 + i * 7 + i / 253); }

// An interactive connection as SSH makes one: the guest asks, the host side
// answers, again and again; an answer larger than HEAD bytes comes in two
// writes, its head first. Every exchange must complete, and none may wait
// for the guest's delayed acknowledgement: the guest's kernel, which sees
// an interactive connection, delays the acknowledgement of a small segment
// by 40 ms or so, while the host side has the rest of the answer to send.
// Timed generously: the exchanges take well under a second when nothing
// waits, and several seconds when the exchanges of more than HEAD bytes
// each wait for the timer (which the guest's count of delayed
// acknowledgements shows too).
TEST(Interactive, ExchangesOfOneByteTo64KiBNeverWaitForTheGuestsDelayedAck)
{
    Served s({"-c"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t server = s.spawn_host([](std::string &) {
        int l = e2e::tcp_listen("127.0.0.1", SERVER_PORT);
        int c = e2e::accept_one(l, 20s);
        if (c < 0)
            return 1;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> reply(65536);
        for (int x = 0; x < EXCHANGES; x++) {
            std::string req = e2e::read_all(c, 30s, 4);
            if (req.size() != 4)
                return 2;
            uint32_t n = 0;
            memcpy(&n, req.data(), 4);
            if (n > reply.size())
                return 3;
            for (size_t i = 0; i < n; i++)
                reply[i] = reply_byte(x, i);
            size_t head = std::min<size_t>(n, HEAD);
            if (!e2e::write_all(c, reply.data(), head, 30s))
                return 4;
            if (n > head) {
                std::this_thread::sleep_for(2ms);
                if (!e2e::write_all(c, reply.data() + head, n - head, 30s))
                    return 4;
            }
        }
        return 0;
    });
    const long acks_before = guest_delayed_acks(s.guest);
    e2e::FnResult r = s.guest.run_fn(
        [](std::string &out) {
            int fd = connect_retry("10.0.2.2", SERVER_PORT);
            if (fd < 0)
                return 1;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto start = steady::now();
            for (int x = 0; x < EXCHANGES; x++) {
                uint32_t n = REPLY_SIZES[x % std::size(REPLY_SIZES)];
                if (!e2e::write_all(fd, &n, 4, 30s))
                    return 2;
                std::string got = e2e::read_all(fd, 30s, n);
                if (got.size() != n) {
                    out = "exchange " + std::to_string(x) + ": " + std::to_string(got.size()) + " of " +
                          std::to_string(n) + " bytes";
                    return 3;
                }
                for (size_t i = 0; i < n; i++) {
                    if (static_cast<uint8_t>(got[i]) != reply_byte(x, i)) {
                        out = "exchange " + std::to_string(x) + ": byte " + std::to_string(i) + " differs";
                        return 3;
                    }
                }
            }
            out = std::to_string(std::chrono::duration_cast<ms>(steady::now() - start).count());
            return 0;
        },
        120s);
    ASSERT_EQ(r.status, 0) << r.out << " (1: no connection, 2: a request not sent, 3: a reply not whole)";
    EXPECT_EQ(e2e::wait_pid(server, 10s), 0);
    const long waited_ms = atol(r.out.c_str());
    // Each exchange with a second part would wait 40 ms (at the least 20)
    // for the timer: 250 of them, 5 s at least.
    EXPECT_LT(waited_ms, 4000) << "the exchanges waited for timers";
    const long delayed = guest_delayed_acks(s.guest) - acks_before;
    EXPECT_LT(delayed, EXCHANGES / 10) << "acknowledgements the guest sent on its delayed-ACK timer";
    EXPECT_EQ(s.tw->stop(), 0);
}

// Routes through tap0 on which the guest's kernel acknowledges every
// segment at once (quickack), as the guest has them after configuration.
const char *const QUICKACK_ROUTES =
    "ip route change default via 10.0.2.2 dev tap0 quickack 1 && "
    "ip route change 10.0.2.0/24 dev tap0 proto kernel scope link src 10.0.2.100 quickack 1";

// A guest that acknowledges every segment and one that delays its
// acknowledgements, as a kernel does: every byte arrives both ways, also to
// a reader whose window closes again and again (where the path must not
// send slivers, nor hold back what fits).
TEST(Interactive, EveryByteArrivesWhateverTheGuestsAckPolicy)
{
    constexpr size_t TOTAL = ADDRESS_SANITIZER ? (16u << 20) : (64u << 20);
    constexpr uint64_t UP = 0x0a11, DOWN = 0xd011;
    struct Policy {
        const char *label;
        bool quickack;
    };
    for (const Policy &p : {Policy{"a guest that delays its acknowledgements", false},
                            Policy{"a guest that acknowledges every segment", true}}) {
        SCOPED_TRACE(p.label);
        Served s({"-c"});
        ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
        if (p.quickack) {
            e2e::RunResult r = s.guest.run({"sh", "-c", QUICKACK_ROUTES});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_NE(s.guest.run({"ip", "route", "show", "default"}).out.find("quickack 1"), std::string::npos);
        }
        pid_t server = s.spawn_host([](std::string &) {
            int l = e2e::tcp_listen("127.0.0.1", SERVER_PORT);
            int c = e2e::accept_one(l, 20s);
            if (c < 0)
                return 1;
            if (receive_stream(c, UP, TOTAL, 120s) != stream_checksum(UP, TOTAL))
                return 2;
            return send_stream(c, DOWN, TOTAL, 120s) != 0 ? 0 : 3;
        });
        e2e::FnResult r = s.guest.run_fn(
            [](std::string &) {
                int fd = connect_retry("10.0.2.2", SERVER_PORT);
                if (fd < 0)
                    return 1;
                if (send_stream(fd, UP, TOTAL, 120s) == 0 || shutdown(fd, SHUT_WR) != 0)
                    return 2;
                // A reader that stops now and then, so that the window it
                // offers closes and opens again: 16 KiB reads, 20 ms after each MiB.
                return receive_stream(fd, DOWN, TOTAL, 120s, 16384, 20ms) == stream_checksum(DOWN, TOTAL) ? 0 : 3;
            },
            150s);
        EXPECT_EQ(r.status, 0) << "the guest (1: no connection, 2: sending, 3: receiving)";
        EXPECT_EQ(e2e::wait_pid(server, 20s), 0) << "the host side (2: receiving, 3: sending)";
        EXPECT_EQ(s.tw->stop(), 0);
    }
}

}  // namespace

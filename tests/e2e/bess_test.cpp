// End-to-end tests of BESS mode: the real binary in a private host namespace
// listens on a SOCK_SEQPACKET socket; the peer is either a plain socket of
// the test or bess_relay, which bridges the connection to a TAP device in a
// guest namespace, so that real clients in the guest (TCP, busybox udhcpc)
// use the engine through it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "segment_helpers.hpp"

using namespace e2e;

namespace {

const std::string WARNING = "WARNING: BESS mode is experimental\n";

// A private directory for socket paths, removed with its content.
class SockDir {
  public:
    SockDir() {
        char tmpl[] = "/tmp/tw-bess-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~SockDir() {
        if (!path_.empty()) run({"rm", "-rf", "--", path_});
    }
    const std::string &path() const { return path_; }
    // A path in this directory that is exactly len characters long.
    std::string path_of_length(size_t len, char fill = 'b') const {
        return path_ + "/" + std::string(len - path_.size() - 1, fill);
    }

  private:
    std::string path_;
};

sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof(a.sun_path)));
    return a;
}

// Connects a SOCK_SEQPACKET socket to path once. Returns it, or -1 with errno.
int bess_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a = unix_addr(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Creates a socket file at path, relative to its directory so that names
// longer than a socket address allows work too, and closes it: what a run
// that has ended leaves behind.
bool make_stale_socket(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) < 0) _exit(1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a = unix_addr(name);
        _exit(fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? 0 : 1);
    }
    return wait_pid(pid, 5s) == 0;
}

bool is_socket(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// bess_relay as a direct child of the test; killed and reaped at destruction.
class Relay {
  public:
    Relay(const std::string &sock_path, pid_t guest, const std::string &tap) {
        std::string tool = tool_path("bess_relay"), pid_text = std::to_string(guest);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl(tool.c_str(), tool.c_str(), sock_path.c_str(), pid_text.c_str(), tap.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    ~Relay() { kill_now(); }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    // The peer goes away at once, as a crashed BESS peer would.
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_pid(pid_, 5s);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// A deterministic byte stream of the transfer tests and its FNV-1a digest.
struct Stream {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    uint64_t hash = 0xcbf29ce484222325ull;
    void fill(unsigned char *buf, size_t n) {
        for (size_t i = 0; i < n; i++) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            buf[i] = static_cast<unsigned char>(state >> 56);
        }
    }
    void add(const unsigned char *buf, size_t n) {
        for (size_t i = 0; i < n; i++) hash = (hash ^ buf[i]) * 0x100000001b3ull;
    }
};

uint64_t digest_of_stream(size_t total) {
    Stream s;
    std::vector<unsigned char> buf(65536);
    for (size_t done = 0; done < total; done += buf.size()) {
        size_t n = std::min(buf.size(), total - done);
        s.fill(buf.data(), n);
        s.add(buf.data(), n);
    }
    return s.hash;
}

// Sends total bytes of the stream on fd.
bool send_stream(int fd, size_t total) {
    Stream s;
    std::vector<unsigned char> buf(65536);
    for (size_t done = 0; done < total; done += buf.size()) {
        size_t n = std::min(buf.size(), total - done);
        s.fill(buf.data(), n);
        if (!write_all(fd, buf.data(), n, 60s)) return false;
    }
    return true;
}

// Reads fd to its end; returns the byte count and sets digest.
size_t receive_stream(int fd, uint64_t &digest) {
    std::string data = read_all(fd, 120s);
    Stream s;
    s.add(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    digest = s.hash;
    return data.size();
}

// utime + stime of pid in clock ticks, -1 when unreadable.
long cpu_ticks(pid_t pid) {
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long utime = -1, stime = -1;
    // After the command name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// A host namespace, the program in BESS mode listening in it (as root or
// as as_user), and a guest whose tap0 a relay bridges to the program,
// configured as 10.0.2.100/24 via 10.0.2.2. options go before the
// program's own.
struct RelayedGuest {
    explicit RelayedGuest(std::optional<uid_t> as_user = std::nullopt, std::vector<std::string> options = {})
        : owner_set(!as_user || chown(dir.path().c_str(), *as_user, *as_user) == 0),
          tw(host, with(std::move(options), {"--target-type=bess", path}), setup_for(as_user)) {}

    static std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string> &then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    }

    static TapwardenSetup setup_for(std::optional<uid_t> as_user) {
        TapwardenSetup setup;
        setup.as_user = as_user;
        return setup;
    }

    HostNetns host;
    SockDir dir;
    Guest guest;
    std::string path = dir.path() + "/bess.sock";
    bool owner_set;  // the socket directory belongs to the user the program runs as
    Tapwarden tw;
    std::optional<Relay> relay;

    // Returns an empty string on success, else what went wrong.
    std::string start(bool with_address = true) {
        if (!owner_set) return "chown of the socket directory failed";
        if (!tw.wait_err("Waiting for connection to " + path + "\n")) return "no wait line: " + tw.err();
        relay.emplace(path, guest.pid(), "tap0");
        if (!tw.wait_ready()) return "not ready: " + tw.err();
        if (!wait_until([&] { return guest.run({"ip", "link", "show", "tap0"}).status == 0; }, 10s))
            return "relay created no tap0";
        std::vector<std::vector<std::string>> cmds = {{"ip", "link", "set", "lo", "up"},
                                                      {"ip", "link", "set", "tap0", "up"}};
        if (with_address) {
            cmds.push_back({"ip", "addr", "add", "10.0.2.100/24", "dev", "tap0"});
            cmds.push_back({"ip", "route", "add", "default", "via", "10.0.2.2"});
        }
        for (const auto &c : cmds) {
            RunResult r = guest.run(c);
            if (r.status != 0) return c[2] + " " + c[3] + ": " + r.err;
        }
        return "";
    }

    // Starts a server on the host side's 127.0.0.1:port and waits until it listens.
    pid_t serve(int port, const ChildFn &fn) {
        pid_t pid = host.spawn_fn(fn);
        std::string filter = "sport = :" + std::to_string(port);
        wait_until([&] { return !host.run({"ss", "-Htln", filter}).out.empty(); }, 5s);
        return pid;
    }
};

// Run by root and, as in real use, by an unprivileged user.
class BessAsUser : public testing::TestWithParam<std::optional<uid_t>> {};

TEST_P(BessAsUser, RelayedGuestGetsTcpToHostLoopbackAndDhcp) {
    RelayedGuest s(GetParam());
    ASSERT_EQ(s.start(), "");
    if (GetParam()) {
        ASSERT_EQ(file_text("/proc/" + std::to_string(s.tw.pid()) + "/status").find("Uid:\t0"), std::string::npos);
    }

    pid_t server = s.serve(7001, [](std::string &) {
        int lfd = tcp_listen("127.0.0.1", 7001);
        int c = accept_one(lfd, 20s);
        if (c < 0) return 1;
        char buf[64];
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) return 2;
        std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
        return write_all(c, reply.data(), reply.size()) ? 0 : 3;
    });
    FnResult client = s.guest.run_fn([](std::string &out) {
        int fd = tcp_connect("10.0.2.2", 7001, 10s);
        if (fd < 0) return 1;
        if (!write_all(fd, "hello", 5)) return 2;
        out = read_all(fd, 10s);
        return 0;
    });
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.out, "echo:hello");
    EXPECT_EQ(wait_pid(server, 10s), 0);

    // libslirp's DHCP server answers through the relay: the first lease.
    RunResult dhcp = s.guest.run(
        {"busybox", "udhcpc", "-i", "tap0", "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", "/bin/true"}, 30s);
    EXPECT_EQ(dhcp.status, 0) << dhcp.out << dhcp.err;
    EXPECT_NE((dhcp.out + dhcp.err).find("lease of 10.0.2.15 obtained"), std::string::npos) << dhcp.out << dhcp.err;
}

// --queues does not apply to a BESS connection, which is one socket: the
// engine serves the one descriptor handed over, and the guest's TCP works
// as without the option.
TEST(Bess, QueuesKeepTheOneConnection) {
    for (std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(NOBODY)}) {
        SCOPED_TRACE(user ? "as nobody" : "as root");
        RelayedGuest s(user, {"--queues=4"});
        ASSERT_EQ(s.start(), "");
        EXPECT_TRUE(std::regex_search(s.tw.err(), std::regex("\nreceived tapfd=[0-9]+\n"))) << s.tw.err();
        pid_t server = s.serve(7011, [](std::string &) {
            int lfd = tcp_listen("127.0.0.1", 7011);
            int c = accept_one(lfd, 20s);
            if (c < 0) return 1;
            char buf[64];
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) return 2;
            std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
            return write_all(c, reply.data(), reply.size()) ? 0 : 3;
        });
        FnResult client = s.guest.run_fn([](std::string &out) {
            int fd = tcp_connect("10.0.2.2", 7011, 10s);
            if (fd < 0) return 1;
            if (!write_all(fd, "hello", 5)) return 2;
            out = read_all(fd, 10s);
            return 0;
        });
        EXPECT_EQ(client.status, 0);
        EXPECT_EQ(client.out, "echo:hello");
        EXPECT_EQ(wait_pid(server, 10s), 0);
        EXPECT_EQ(s.tw.stop(), 0) << s.tw.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Users, BessAsUser, testing::Values(std::nullopt, std::optional<uid_t>(NOBODY)),
                         [](const auto &info) { return info.param ? std::string("Nobody") : std::string("Root"); });

TEST(Bess, LargeTransfersArriveIntactBothWays) {
    RelayedGuest s;
    ASSERT_EQ(s.start(), "");
    struct Case {
        const char *what;
        bool to_guest;
        size_t bytes;
        int port;
    } cases[] = {
        {"host to guest", true, 48u << 20, 7002},
        {"guest to host", false, 32u << 20, 7003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t want = digest_of_stream(c.bytes);
        pid_t server = s.serve(c.port, [&c, want](std::string &) {
            int lfd = tcp_listen("127.0.0.1", c.port);
            int fd = accept_one(lfd, 20s);
            if (fd < 0) return 1;
            if (c.to_guest) return send_stream(fd, c.bytes) ? 0 : 2;
            uint64_t got = 0;
            return receive_stream(fd, got) == c.bytes && got == want ? 0 : 3;
        });
        FnResult client = s.guest.run_fn(
            [&c, want](std::string &out) {
                int fd = tcp_connect("10.0.2.2", c.port, 10s);
                if (fd < 0) return 1;
                if (!c.to_guest) {
                    if (!send_stream(fd, c.bytes)) return 2;
                    shutdown(fd, SHUT_WR);
                    read_all(fd, 30s);  // until the server has read everything and closed
                    return 0;
                }
                uint64_t got = 0;
                size_t n = receive_stream(fd, got);
                out = std::to_string(n) + " bytes";
                return n == c.bytes && got == want ? 0 : 3;
            },
            180s);
        EXPECT_EQ(client.status, 0) << client.out;
        EXPECT_EQ(wait_pid(server, 30s), 0);
    }
}

// BESS frames are plain: a segment with a wrong checksum that the guest
// writes into tap0 in the middle of a live connection is dropped, and the
// stream stays exact; with a right checksum it is taken (it landed in
// sequence).
TEST(Bess, ASegmentWithAWrongChecksumInALiveConnectionIsDropped) {
    for (bool right_sum : {false, true}) {
        SCOPED_TRACE(right_sum ? "right checksum" : "wrong checksum");
        RelayedGuest s;
        ASSERT_EQ(s.start(), "");
        const std::string want = segment_e2e::expected_stream(right_sum);
        pid_t server =
            s.serve(7005, [&want](std::string &out) { return segment_e2e::receive_exactly(7005, want, out); });
        FnResult sent = s.guest.run_fn(
            [right_sum](std::string &out) { return segment_e2e::send_with_injection(7005, right_sum, out); }, 60s);
        EXPECT_EQ(sent.status, 0) << sent.out;
        EXPECT_EQ(wait_pid(server, 30s), 0) << "the host side did not read the stream it should";
    }
}

TEST(Bess, NothingFollowsTheWaitLineUntilAPeerConnects) {
    HostNetns host;
    SockDir dir;
    const std::string path = dir.path() + "/bess.sock";
    Tapwarden tw(host, {"--target-type=bess", path});
    const std::string wait_line = "Waiting for connection to " + path + "\n";
    ASSERT_TRUE(tw.wait_err(wait_line)) << tw.err();

    // Quiet while nobody connects: no hand-over, no report, no ready byte.
    EXPECT_FALSE(tw.wait_ready(1500ms));
    EXPECT_EQ(tw.err(), wait_line);
    EXPECT_EQ(tw.out(), WARNING);
    EXPECT_TRUE(tw.running());

    int peer = bess_connect(path);
    ASSERT_GE(peer, 0) << strerror(errno);
    EXPECT_TRUE(tw.wait_ready()) << tw.err();
    EXPECT_EQ(tw.ready_bytes(), "1");
    EXPECT_TRUE(tw.wait_err("received tapfd="));
    EXPECT_NE(tw.err().find("sent \"tapfd\"="), std::string::npos) << tw.err();
    EXPECT_NE(tw.out().find("Starting slirp\n"), std::string::npos) << tw.out();

    // One connection per run: the listener is closed, its file stays.
    int second = bess_connect(path);
    int second_errno = errno;
    EXPECT_LT(second, 0);
    EXPECT_EQ(second_errno, ECONNREFUSED) << strerror(second_errno);
    EXPECT_TRUE(is_socket(path));
    if (second >= 0) close(second);

    EXPECT_EQ(tw.stop(), 0) << tw.err();
    close(peer);
}

TEST(Bess, WhatIsAtTheSocketPath) {
    enum Before { NOTHING, STALE_SOCKET, REGULAR_FILE };
    struct Case {
        const char *what;
        size_t length;  // 0: a short path
        Before before;
        bool accepted;
        std::string failure;  // standard error of a refused run
    } cases[] = {
        {"107 characters", 107, NOTHING, true, ""},
        {"stale socket of an earlier run", 0, STALE_SOCKET, true, ""},
        {"108 characters, existing socket left alone", 108, STALE_SOCKET, false,
         "the specified BESS socket path is too long (>= 108)\nchild failed(1)\n"},
        {"regular file survives", 0, REGULAR_FILE, false, "child_bess: bind: Address already in use\nchild failed(1)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostNetns host;
        SockDir dir;
        const std::string path = c.length ? dir.path_of_length(c.length) : dir.path() + "/bess.sock";
        ASSERT_EQ(path.size(), c.length ? c.length : path.size());
        if (c.before == STALE_SOCKET) {
            ASSERT_TRUE(make_stale_socket(path));
        }
        if (c.before == REGULAR_FILE) {
            std::ofstream(path) << "keep me";
        }
        Tapwarden tw(host, {"--target-type=bess", path});
        if (!c.accepted) {
            EXPECT_EQ(tw.wait_exit(), 1);
            EXPECT_EQ(tw.err(), c.failure);
            EXPECT_EQ(tw.out(), WARNING);
            EXPECT_FALSE(tw.wait_ready(200ms));
            if (c.before == STALE_SOCKET) {
                EXPECT_TRUE(is_socket(path));
            }
            if (c.before == REGULAR_FILE) {
                EXPECT_EQ(file_text(path), "keep me");
            }
            continue;
        }
        ASSERT_TRUE(tw.wait_err("Waiting for connection to " + path + "\n")) << tw.err();
        int peer = bess_connect(path);
        EXPECT_GE(peer, 0) << strerror(errno);
        EXPECT_TRUE(tw.wait_ready()) << tw.err();
        EXPECT_EQ(tw.stop(), 0) << tw.err();
        if (peer >= 0) close(peer);
    }
}

TEST(Bess, EngineIdlesAfterThePeerClosesAndStillEndsOnItsExitDescriptor) {
    RelayedGuest s;
    ASSERT_EQ(s.start(), "");
    // Traffic first, so the engine has live state when its peer disappears.
    pid_t server = s.serve(7004, [](std::string &) {
        int lfd = tcp_listen("127.0.0.1", 7004);
        int c = accept_one(lfd, 20s);
        return c >= 0 && send_stream(c, 1u << 20) ? 0 : 1;
    });
    FnResult client = s.guest.run_fn([](std::string &) {
        int fd = tcp_connect("10.0.2.2", 7004, 10s);
        uint64_t d = 0;
        return fd >= 0 && receive_stream(fd, d) == (1u << 20) ? 0 : 1;
    });
    ASSERT_EQ(client.status, 0);
    ASSERT_EQ(wait_pid(server, 10s), 0);

    ASSERT_EQ(file_text("/proc/" + std::to_string(s.tw.pid()) + "/comm"), "tapwarden\n");
    s.relay->kill_now();
    usleep(500 * 1000);  // let the engine see the hang-up
    long before = cpu_ticks(s.tw.pid());
    sleep(3);
    long after = cpu_ticks(s.tw.pid());
    ASSERT_GE(before, 0);
    // A loop spinning on the dead descriptor would burn ~3 s = 300 ticks.
    EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 5) << "ticks used in 3 s after the peer closed";
    EXPECT_TRUE(s.tw.running());

    EXPECT_EQ(s.tw.stop(), 0) << s.tw.err();
    EXPECT_NE(s.tw.err().find("exitfd event\ndo_slirp is exiting\n"), std::string::npos) << s.tw.err();
}

}  // namespace

// A supervisor that kills the program while it waits for a peer must not
// leave the waiting child behind, still holding the listening socket.
TEST(Bess, WaitingChildEndsWithAKilledParent) {
    HostNetns host;
    SockDir dir;
    const std::string path = dir.path() + "/bess.sock";
    Tapwarden tw(host, {"--target-type=bess", path});
    ASSERT_TRUE(tw.wait_err("Waiting for connection to " + path + "\n")) << tw.err();

    std::ifstream children("/proc/" + std::to_string(tw.pid()) + "/task/" + std::to_string(tw.pid()) + "/children");
    pid_t child = 0;
    children >> child;
    ASSERT_GT(child, 0);

    kill(tw.pid(), SIGKILL);
    EXPECT_EQ(tw.wait_exit(5s), 128 + SIGKILL);
    auto gone = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        return !(stat >> pid >> comm >> state) || state == "Z";
    };
    EXPECT_TRUE(wait_until(gone, 5s)) << "the BESS child outlived its parent";
    int peer = bess_connect(path);
    EXPECT_LT(peer, 0) << "nobody should be accepting any more";
    if (peer >= 0) close(peer);
}

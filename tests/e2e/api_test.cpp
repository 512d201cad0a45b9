// The control socket of the real program: forwards added through it carry
// real TCP connections and UDP datagrams from the host side's loopback to
// servers in the guest, and stop when removed; exact replies and log lines;
// a silent client does not stop the namespace's traffic; the socket file is
// handled safely at start and removed at a normal end; a long run of
// requests leaves descriptors and memory flat.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "api_helpers.hpp"

namespace {

using namespace api_e2e;
using engine_e2e::Served;

TEST(ApiE2e, TcpForwardToTheDefaultAndAnExplicitGuestAddress)
{
    ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    // A second address in the guest, served by its own listener, so only a
    // forward that names it can reach it.
    ASSERT_EQ(a.s.guest.run({"ip", "addr", "add", "10.0.2.50/24", "dev", "tap0"}).status, 0);
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "10.0.2.100", 8000, "default:");
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "10.0.2.50", 8000, "explicit:");

    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_port":18080,"guest_port":8000})")), added(1));
    EXPECT_EQ(a.call(add_request(
                  R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":18081,"guest_addr":"10.0.2.50","guest_port":8000})")),
              added(2));
    for (int i = 0; i < 5; i++) {
        std::string msg = "hello " + std::to_string(i);
        EXPECT_EQ(host_tcp_exchange(a.s.host, 18080, msg), "default:" + msg);
        EXPECT_EQ(host_tcp_exchange(a.s.host, 18081, msg), "explicit:" + msg);
    }
    // A bigger payload arrives whole.
    std::string big(300000, 'x');
    EXPECT_EQ(host_tcp_exchange(a.s.host, 18080, big), "default:" + big);

    EXPECT_EQ(a.call(remove_request("1")), REMOVED);
    EXPECT_TRUE(host_tcp_refused(a.s.host, 18080));
    EXPECT_EQ(host_tcp_exchange(a.s.host, 18081, "still"), "explicit:still");
    EXPECT_EQ(a.call(remove_request("2")), REMOVED);
    EXPECT_TRUE(host_tcp_refused(a.s.host, 18081));
    EXPECT_EQ(a.call(LIST_REQUEST), R"({"entries":[]})");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

TEST(ApiE2e, UdpForwardCarriesDatagrams)
{
    ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    guest_udp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 5300, "udp:");
    EXPECT_EQ(a.call(add_request(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":15300,"guest_port":5300})")),
              added(1));
    EXPECT_EQ(host_udp_exchange(a.s.host, 15300, "ping"), "udp:ping");
    EXPECT_EQ(host_udp_exchange(a.s.host, 15300, std::string(1400, 'd')), "udp:" + std::string(1400, 'd'));
    EXPECT_EQ(a.call(remove_request("1")), REMOVED);
    EXPECT_EQ(host_udp_exchange(a.s.host, 15300, "gone", 10), "");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

TEST(ApiE2e, SeveralForwardsAreListedInOrderAndIdsAreNeverReused)
{
    ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_port":80.7,"guest_port":80})")), added(1));
    EXPECT_EQ(a.call(add_request(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":53,"guest_addr":"10.0.2.15","guest_port":5353})")),
              added(2));
    // Refused by libslirp (the port is taken by forward 1): no id used.
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_port":80,"guest_port":81})")),
              R"({"error":{"desc":"bad request: add_hostfwd: slirp_add_hostfwd failed"}})");
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":65535,"guest_port":1})")),
              added(3));
    EXPECT_EQ(a.call(LIST_REQUEST),
              R"({"entries":[)"
              R"({"id":1,"proto":"tcp","host_addr":"0.0.0.0","host_port":80,"guest_addr":"10.0.2.100","guest_port":80},)"
              R"({"id":2,"proto":"udp","host_addr":"127.0.0.1","host_port":53,"guest_addr":"10.0.2.15","guest_port":5353},)"
              R"({"id":3,"proto":"tcp","host_addr":"127.0.0.1","host_port":65535,"guest_addr":"10.0.2.100","guest_port":1}]})");
    EXPECT_EQ(a.call(remove_request("1.9")), REMOVED);
    EXPECT_EQ(a.call(add_request(R"({"proto":"tcp","host_port":8081,"guest_port":80})")), added(4));
    EXPECT_EQ(a.call(remove_request("1")), R"({"error":{"desc":"bad request: remove_hostfwd: bad arguments.id"}})");
    EXPECT_EQ(a.call(LIST_REQUEST),
              R"({"entries":[)"
              R"({"id":2,"proto":"udp","host_addr":"127.0.0.1","host_port":53,"guest_addr":"10.0.2.15","guest_port":5353},)"
              R"({"id":3,"proto":"tcp","host_addr":"127.0.0.1","host_port":65535,"guest_addr":"10.0.2.100","guest_port":1},)"
              R"({"id":4,"proto":"tcp","host_addr":"0.0.0.0","host_port":8081,"guest_addr":"10.0.2.100","guest_port":80}]})");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

struct Row {
    const char *what;
    std::string request;
    std::string reply;
};

// Every kind of refusal through the real program, with the lines it logs.
TEST(ApiE2e, RefusalsGiveTheirExactReplies)
{
    ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    const std::string port_args = R"("host_port":9000,"guest_port":9000)";
    const std::vector<Row> rows = {
        {"4095 bytes", LIST_REQUEST + std::string(4095 - LIST_REQUEST.size(), ' '), R"({"entries":[]})"},
        {"empty", "", R"({"error":{"desc":"bad request: cannot parse JSON"}})"},
        {"byte-order mark", "\xEF\xBB\xBF" + LIST_REQUEST, R"({"entries":[]})"},
        {"trailing text", LIST_REQUEST + "}{ junk", R"({"entries":[]})"},
        {"array", "[1]", R"({"error":{"desc":"bad request: json_object() failed"}})"},
        {"no execute", "{}", R"({"error":{"desc":"bad request: no execute found"}})"},
        {"numeric execute", R"({"execute":1})", R"({"error":{"desc":"bad request: no execute found"}})"},
        {"case", R"({"execute":"List_hostfwd"})", R"({"error":{"desc":"bad request: unknown execute"}})"},
        {"no proto", add_request("{" + port_args + "}"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.proto"}})"},
        {"order: host_addr before host_port",
         add_request(R"({"proto":"udp","host_addr":"1.2.3.4.5","host_port":0,"guest_port":0})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_addr"}})"},
        {"host_port 0.4", add_request(R"({"proto":"tcp","host_port":0.4,"guest_port":1})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_port"}})"},
        {"host_port -1", add_request(R"({"proto":"tcp","host_port":-1,"guest_port":1})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_port"}})"},
        {"host_port 65536", add_request(R"({"proto":"tcp","host_port":65536,"guest_port":1})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_port"}})"},
        {"host_port 70000", add_request(R"({"proto":"tcp","host_port":70000,"guest_port":1})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_port"}})"},
        {"guest_addr", add_request(R"({"proto":"tcp","host_port":1,"guest_addr":"a.b.c.d","guest_port":0})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.guest_addr"}})"},
        {"guest_port 70000", add_request(R"({"proto":"tcp","host_port":1,"guest_port":70000})"),
         R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.guest_port"}})"},
        {"id as text", remove_request("\"1\""), R"({"error":{"desc":"bad request: remove_hostfwd: bad arguments.id"}})"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(a.call(row.request), row.reply) << row.what;
    // The too-large request is refused and the loop reports the result.
    EXPECT_EQ(a.call(LIST_REQUEST + std::string(4096 - LIST_REQUEST.size(), ' ')),
              R"({"error":{"desc":"bad request: too large message"}})");
    ASSERT_TRUE(a.s.tw->wait_err("api_handler: rc=-1\n"));
    EXPECT_EQ(a.s.tw->stop(), 0);
    const std::string err = a.s.tw->err();
    EXPECT_NE(err.find("apifd event\napi_handler: got request: {}\n"), std::string::npos) << err;
    EXPECT_NE(err.find("apifd event\napi_handler: too large message (>= 4096 bytes)\napi_handler: rc=-1\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("api_handler: got request: " + LIST_REQUEST + std::string(4096 - LIST_REQUEST.size(), ' ')),
              std::string::npos);
}

// A client that connects and then says nothing (and never closes) is given
// up at the connection bound; the namespace's traffic and later requests go on.
TEST(ApiE2e, SilentClientDoesNotStopTraffic)
{
    ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 8000, "echo:");
    ASSERT_EQ(a.call(add_request(R"({"proto":"tcp","host_port":18000,"guest_port":8000})")), added(1));
    ASSERT_EQ(host_tcp_exchange(a.s.host, 18000, "before"), "echo:before");

    std::vector<int> silent;
    for (int round = 0; round < 3; round++) {
        int fd = api_connect(a.path);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);  // held open, never written to
        std::string msg = "during " + std::to_string(round);
        EXPECT_EQ(host_tcp_exchange(a.s.host, 18000, msg), "echo:" + msg);
        EXPECT_EQ(a.call(LIST_REQUEST).substr(0, 19), R"({"entries":[{"id":1)");
    }
    // Each silent client was closed without a reply.
    for (int fd : silent) {
        EXPECT_EQ(e2e::read_all(fd, 5s), "");
        close(fd);
    }
    EXPECT_NE(a.s.tw->err().find("api_handler: read: Resource temporarily unavailable\napi_handler: rc=-1\n"),
              std::string::npos);
    EXPECT_EQ(a.s.tw->stop(), 0);
}

TEST(ApiE2e, SocketFileAtStartAndEnd)
{
    // A regular file at the path is neither removed nor replaced.
    {
        e2e::HostNetns host;
        e2e::Guest guest;
        std::string path = socket_path("file");
        { std::ofstream(path) << "keep me"; }
        e2e::Tapwarden tw(host, {"--api-socket=" + path, std::to_string(guest.pid()), "tap0"});
        EXPECT_EQ(tw.wait_exit(20s), 1);
        EXPECT_NE(tw.err().find("api_bindlisten: bind: Address already in use\ndo_slirp is exiting\n"),
                  std::string::npos)
            << tw.err();
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), "keep me");
        unlink(path.c_str());
    }
    // A stale socket is replaced, and the path is gone after a normal end.
    {
        std::string path = socket_path("stale");
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.data(), path.size());
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(stale);
        {
            Served s({"--api-socket=" + path});
            ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
            EXPECT_EQ(api_call(path, LIST_REQUEST), R"({"entries":[]})");
            EXPECT_EQ(s.tw->stop(), 0);
        }
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0);
        unlink(path.c_str());
    }
}

// A long run of requests of every kind leaves the engine's descriptors and
// memory where they were, and traffic still flows afterwards.
TEST(ApiE2e, SoakKeepsDescriptorsAndMemoryFlat)
{
    ApiServed a;
    ASSERT_TRUE(a.s.tw->wait_ready()) << a.s.tw->err();
    guest_tcp_echo(a.s.guest, a.s.tw->exit_pipe(), "0.0.0.0", 8000, "echo:");
    const pid_t pid = a.s.tw->pid();
    const std::vector<std::string> malformed = {
        "", "{", "[]", R"({"execute":"nope"})", R"({"execute":"add_hostfwd","arguments":{"proto":"tcp"}})",
        remove_request("99999"), "\xEF\xBB\xBF{\"execute\":\"list_hostfwd\"} tail",
        LIST_REQUEST + std::string(5000, ' '),
    };
    int requests = 0;
    int next_id = 1;
    int fds_warm = -1;
    long rss_warm = -1;
    const int cycles = 2000;  // 5 requests each: 10,000 in all
    for (int c = 0; c < cycles; c++) {
        const bool udp = c % 2 == 1;
        std::string args = std::string(R"({"proto":")") + (udp ? "udp" : "tcp") +
                           R"(","host_addr":"127.0.0.1","host_port":)" + std::to_string(20000 + c % 50) +
                           R"(,"guest_port":8000})";
        ASSERT_EQ(a.call(add_request(args)), added(next_id)) << "cycle " << c;
        ASSERT_EQ(a.call(LIST_REQUEST).substr(0, 19 + std::to_string(next_id).size()),
                  R"({"entries":[{"id":)" + std::to_string(next_id) + ",")
            << "cycle " << c;
        a.call(malformed[static_cast<size_t>(c) % malformed.size()]);
        a.call(malformed[static_cast<size_t>(c + 3) % malformed.size()]);
        ASSERT_EQ(a.call(remove_request(std::to_string(next_id))), REMOVED) << "cycle " << c;
        next_id++;
        requests += 5;
        if (c == 200) {
            fds_warm = settled_fd_count(pid);
            rss_warm = vm_rss_kb(pid);
        }
    }
    const int fds_end = settled_fd_count(pid);
    const long rss_end = vm_rss_kb(pid);
    RecordProperty("requests", requests);
    std::printf("soak: %d requests; descriptors %d -> %d; VmRSS %ld kB -> %ld kB\n", requests, fds_warm, fds_end,
                rss_warm, rss_end);
    EXPECT_GE(requests, 10000);
    ASSERT_GT(fds_warm, 0);
    EXPECT_LE(fds_end, fds_warm);
    // Under AddressSanitizer freed memory sits in its quarantine and RSS
    // grows by design; there the leak check at the program's exit (a
    // non-zero status from stop() below) stands in for this figure.
    if (!ADDRESS_SANITIZER) {
        EXPECT_LT(rss_end - rss_warm, 1024) << "VmRSS grew from " << rss_warm << " kB to " << rss_end << " kB";
    }
    ASSERT_EQ(a.call(add_request(R"({"proto":"tcp","host_port":18000,"guest_port":8000})")), added(next_id));
    EXPECT_EQ(host_tcp_exchange(a.s.host, 18000, "after"), "echo:after");
    EXPECT_EQ(a.s.tw->stop(), 0);
}

}  // namespace

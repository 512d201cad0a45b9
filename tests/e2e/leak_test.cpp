// A leak check of the real program over a whole run under valgrind's
// memcheck: start-up, traffic both ways (TCP through the gateway over IPv4
// and IPv6, UDP, a port forward into the guest), every kind of control
// request, and the normal end through the exit descriptor. No definite leak
// and no memory error may be reported, and nothing is suppressed for the
// libslirp instance: the engine releases it (valgrind.supp is empty).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quality_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quality::Rig;

constexpr int ECHO_PORT = 8080;
constexpr int UDP_PORT = 8081;
constexpr int FORWARD_PORT = 9090;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Answers every datagram on fd with the same bytes, until killed.
int udp_echo(int fd)
{
    char buf[65536];
    for (;;) {
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &len);
        if (n >= 0)
            sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&peer), len);
    }
}

TEST(Leak, WholeRunUnderValgrindHasNoDefiniteLeaksOrErrors)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer; the normal build runs this test";
#endif
    if (e2e::run({"valgrind", "--version"}, 10s).status != 0)
        GTEST_SKIP() << "valgrind is not installed";
    std::string logs = quality::unique_path("valgrind");
    std::filesystem::create_directories(logs);
    e2e::TapwardenSetup setup;
    // One log per process: the attaching child is forked, and valgrind
    // checks it at its exit as well.
    setup.wrapper = {"valgrind", "--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                     "--error-exitcode=99", "--suppressions=" TW_SOURCE_DIR "/tests/e2e/valgrind.supp",
                     "--log-file=" + logs + "/%p.log"};
    Rig rig({"-6"}, setup);
    ASSERT_TRUE(rig.tw->wait_ready(120s)) << rig.tw->err();

    rig.spawn_host([](std::string &) {
        int fd = e2e::tcp_listen("127.0.0.1", ECHO_PORT);
        return fd < 0 ? 2 : quality::echo_server(fd);
    });
    rig.spawn_host([](std::string &) {
        int fd = e2e::tcp_listen("::1", ECHO_PORT);
        return fd < 0 ? 2 : quality::echo_server(fd);
    });
    rig.spawn_host([](std::string &) {
        int fd = e2e::udp_socket("127.0.0.1", UDP_PORT);
        return fd < 0 ? 2 : udp_echo(fd);
    });
    rig.guest.run({"ip", "-6", "addr", "add", "fd00::100/64", "dev", "tap0", "nodad"});

    // Traffic from the guest: TCP through both gateways, UDP datagrams.
    auto traffic = rig.guest.run_fn(
        [](std::string &out) {
            for (const char *gw : {"10.0.2.2", "fd00::2"}) {
                bool ok = false;
                for (int attempt = 0; attempt < 50 && !ok; attempt++) {
                    std::string ignored;
                    ok = quality::echo_roundtrip(gw, ECHO_PORT, 1 << 20, ignored) == 0;
                    if (!ok)
                        std::this_thread::sleep_for(200ms);
                }
                if (!ok) {
                    out += std::string("no echo through ") + gw;
                    return 1;
                }
            }
            int u = e2e::udp_socket("0.0.0.0", 0);
            sockaddr_in gw{};
            gw.sin_family = AF_INET;
            gw.sin_port = htons(UDP_PORT);
            inet_pton(AF_INET, "10.0.2.2", &gw.sin_addr);
            int answered = 0;
            for (int i = 0; i < 20; i++) {
                sendto(u, "datagram", 8, 0, reinterpret_cast<sockaddr *>(&gw), sizeof gw);
                pollfd p{u, POLLIN, 0};
                char buf[64];
                if (poll(&p, 1, 1000) == 1 && recv(u, buf, sizeof buf, 0) == 8)
                    answered++;
            }
            close(u);
            if (answered < 10) {
                out += "udp echo answered " + std::to_string(answered) + "/20";
                return 1;
            }
            return 0;
        },
        180s);
    EXPECT_EQ(traffic.status, 0) << traffic.out;

    // A forward into the guest, used from the host side, then every request kind.
    EXPECT_EQ(quality::api_call(rig.api,
                                R"({"execute":"add_hostfwd","arguments":{"proto":"tcp","host_addr":"127.0.0.1",)"
                                R"("host_port":9090,"guest_port":9090}})",
                                20s),
              R"({"return":{"id":1}})");
    rig.spawn_guest([](std::string &) {
        int fd = e2e::tcp_listen("0.0.0.0", FORWARD_PORT);
        return fd < 0 ? 2 : quality::echo_server(fd);
    });
    auto forwarded = rig.host.run_fn(
        [](std::string &out) {
            return quality::echo_roundtrip_when_up("127.0.0.1", FORWARD_PORT, 65536, 50, 200ms, out);
        },
        60s);
    EXPECT_EQ(forwarded.status, 0) << forwarded.out;
    const std::string requests[] = {
        R"({"execute":"add_hostfwd","arguments":{"proto":"udp","host_port":9091,"guest_port":9091}})",
        quality::LIST_REQUEST,
        R"({"execute":"remove_hostfwd","arguments":{"id":2}})",
        R"({"execute":"remove_hostfwd","arguments":{"id":77}})",
        R"({"execute":"add_hostfwd","arguments":{"proto":"sctp"}})",
        R"({"execute":"nothing"})",
        R"([1,2,{"a":[true,false,null,"x\u00e9"]}])",
        "{\"execute\":",
        std::string(5000, '{'),
        "",
    };
    for (const std::string &req : requests)
        EXPECT_NE(quality::api_call(rig.api, req, 20s), "<no connection>") << req;
    EXPECT_EQ(quality::api_call(rig.api, quality::LIST_REQUEST, 20s),
              R"({"entries":[{"id":1,"proto":"tcp","host_addr":"127.0.0.1","host_port":9090,)"
              R"("guest_addr":"10.0.2.100","guest_port":9090}]})");

    // The normal end: the exit descriptor hangs up.
    int status = rig.tw->stop(120s);
    std::string report;
    for (const auto &entry : std::filesystem::directory_iterator(logs)) {
        std::string text = slurp(entry.path());
        report += "==== " + entry.path().filename().string() + "\n" + text;
        EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
        // Either everything was freed, or nothing was definitely lost.
        bool clean = text.find("All heap blocks were freed") != std::string::npos ||
                     text.find("definitely lost: 0 bytes") != std::string::npos;
        EXPECT_TRUE(clean) << text;
    }
    EXPECT_EQ(status, 0) << rig.tw->err().substr(0, 4000) << report;
    EXPECT_FALSE(report.empty()) << "valgrind wrote no log";
    if (getenv("TW_SHOW_VALGRIND"))
        printf("%s", report.c_str());
    std::filesystem::remove_all(logs);
}

}  // namespace

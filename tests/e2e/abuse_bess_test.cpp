// What a BESS peer can throw at the engine. In BESS mode the peer hands the
// engine whole SOCK_SEQPACKET messages, so it can send what no TAP device
// delivers; the engine must keep running and keep answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "quality_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quality::Bytes;
using quality::pick;
using quality::random_bytes;
using quality::Rng;

// In BESS mode the peer hands the engine whole messages, so it can send what
// no TAP device delivers: empty frames, frames shorter than an Ethernet
// header, and messages larger than the frame buffer. After each batch the
// engine must still answer an ARP request for the gateway.
TEST(AbuseBess, ShortEmptyAndHugeMessagesFromThePeer)
{
    signal(SIGPIPE, SIG_IGN);
    e2e::HostNetns host;
    std::string dir = quality::unique_path("bess");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string path = dir + "/bess.sock";
    e2e::Tapwarden tw(host, {"--target-type=bess", path});
    ASSERT_TRUE(tw.wait_err("Waiting for connection to " + path + "\n")) << tw.err();
    int peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_TRUE(tw.wait_ready()) << tw.err();
    int sndbuf = 1 << 20;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    const Bytes mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x64};
    // who-has 10.0.2.2 tell 10.0.2.100
    Bytes arp = quality::ether(mac, 0x0806);
    const uint8_t body[] = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x64, 10, 0, 2, 100, 0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
    arp.resize(14 + sizeof body);
    memcpy(arp.data() + 14, body, sizeof body);
    auto answers_arp = [&] {
        for (int attempt = 0; attempt < 20; attempt++) {
            if (send(peer, arp.data(), arp.size(), 0) != static_cast<ssize_t>(arp.size()))
                return false;
            for (;;) {  // skip whatever else the engine sends
                pollfd p{peer, POLLIN, 0};
                if (poll(&p, 1, 250) != 1)
                    break;
                uint8_t buf[2048];
                ssize_t n = recv(peer, buf, sizeof buf, 0);
                if (n >= 42 && buf[12] == 0x08 && buf[13] == 0x06 && buf[21] == 2)
                    return true;
                if (n <= 0)
                    return false;
            }
        }
        return false;
    };
    ASSERT_TRUE(answers_arp()) << tw.err();

    struct Batch {
        const char *label;
        std::function<Bytes(Rng &, int)> make;
    };
    const Batch batches[] = {
        {"empty messages", [](Rng &, int) { return Bytes{}; }},
        {"1 to 13 bytes", [](Rng &r, int) { return random_bytes(r, pick(r, 1, 13)); }},
        {"Ethernet headers with 1 to 20 bytes of IPv4 or IPv6",
         [&mac](Rng &r, int i) {
             Bytes f = quality::ether(mac, i % 2 ? 0x0800 : 0x86dd);
             size_t tail = pick(r, 1, 20);
             for (size_t k = 0; k < tail; k++)
                 f.push_back(static_cast<uint8_t>(r()));
             if (i % 4 == 1)
                 f[14] = 0x45;
             return f;
         }},
        {"65536 to 65600 bytes", [](Rng &r, int) { return random_bytes(r, pick(r, 65536, 65600)); }},
        {"200000 bytes", [](Rng &r, int) { return random_bytes(r, 200000); }},
    };
    Rng rng(7);
    for (const Batch &b : batches) {
        SCOPED_TRACE(b.label);
        int sent = 0;
        for (int i = 0; i < 400; i++) {
            Bytes m = b.make(rng, i);
            pollfd p{peer, POLLOUT, 0};
            if (poll(&p, 1, 5000) == 1 && send(peer, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size()))
                sent++;
        }
        EXPECT_GT(sent, 0);
        EXPECT_TRUE(tw.running()) << tw.err().substr(0, 4000);
        EXPECT_TRUE(answers_arp()) << "after " << b.label;
    }
    close(peer);
    EXPECT_EQ(tw.stop(), 0) << tw.err().substr(0, 4000);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace

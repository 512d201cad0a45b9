// Multi-queue TAP devices (--queues) against real targets: the guest's
// device has the queues asked for, all of one kind (the offload probe is
// made once), the parent holds one descriptor per queue and the engine
// starts on them; one queue is the single-queue device of earlier versions.
// A later queue that refuses a setting the first one took fails the child,
// and one that refuses the UDP offload the parent adds fails the parent.
//
// Only the device and the hand-over are asserted here (the device, its
// queues, the ready byte, a clean end on the exit descriptor); traffic
// over every queue, served by the main thread and the queues' workers, is
// tested in queues_traffic_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Guest;
using e2e::HostNetns;
using e2e::NOBODY;
using e2e::Tapwarden;

// What `ip -d -j link` says of the guest's tap0.
struct TapInfo {
    bool found = false;
    bool multi_queue = false;
    bool vnet_hdr = false;
    int numqueues = -1;      // attached queues; -1 when not shown (single-queue device)
    int num_rx_queues = -1;  // queues the device was made with room for
    std::string json;
};

TapInfo tap_info(const Guest &guest)
{
    TapInfo info;
    e2e::RunResult r = guest.run({"ip", "-d", "-j", "link", "show", "dev", "tap0"});
    info.json = r.out;
    if (r.status != 0)
        return info;
    info.found = true;
    std::smatch m;
    info.multi_queue = std::regex_search(r.out, std::regex("\"multi_queue\":true"));
    info.vnet_hdr = std::regex_search(r.out, std::regex("\"vnet_hdr\":true"));
    if (std::regex_search(r.out, m, std::regex("\"numqueues\":([0-9]+)")))
        info.numqueues = std::stoi(m[1].str());
    if (std::regex_search(r.out, m, std::regex("\"num_rx_queues\":([0-9]+)")))
        info.num_rx_queues = std::stoi(m[1].str());
    return info;
}

bool has_tap0(const Guest &guest)
{
    return guest.run({"ip", "link", "show", "dev", "tap0"}).status == 0;
}

// The descriptors of pid that are open on /dev/net/tun.
int tun_descriptors(pid_t pid)
{
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; fd++) {
        char buf[64];
        ssize_t len = readlink((dir + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1);
        if (len > 0 && std::string(buf, static_cast<size_t>(len)) == "/dev/net/tun")
            n++;
    }
    return n;
}

// The hand-over lines of n descriptors; the numbers sent and received are
// submatches 1 and 2.
std::regex handover(int n)
{
    std::string list = "([0-9]+" + (n > 1 ? "(?:,[0-9]+){" + std::to_string(n - 1) + "}" : std::string()) + ")";
    return std::regex("^sent tapfd=" + list + " for tap0\nreceived tapfd=" + list + "\n");
}

std::set<std::string> numbers(const std::string &list)
{
    std::set<std::string> out;
    std::regex number("[0-9]+");
    for (std::sregex_iterator it(list.begin(), list.end(), number), end; it != end; ++it)
        out.insert(it->str());
    return out;
}

// Hooks on the program's TUNSETOFFLOAD requests (tests/preload/).
enum class Offloads { granted, refused, later_refused, later_udp_refused };

e2e::TapwardenSetup setup_for(std::optional<uid_t> user, Offloads offloads)
{
    e2e::TapwardenSetup setup;
    setup.as_user = user;
    std::string lib, env;
    switch (offloads) {
    case Offloads::granted:
        return setup;
    case Offloads::refused:
        lib = "libno_tap_offload.so";
        break;
    case Offloads::later_refused:
        lib = "liblater_tap_offload.so";
        break;
    case Offloads::later_udp_refused:
        lib = "liblater_tap_offload.so";
        env = "TW_LATER_OFFLOAD=udp ";
        break;
    }
    // The sanitizer runtime is told not to insist on coming first.
    setup.wrapper = {"sh", "-c",
                     "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " + env +
                         "LD_PRELOAD=" + e2e::tool_path(lib) + " exec \"$0\" \"$@\""};
    return setup;
}

const std::string REFUSED_LINE =
    "tap offloads unavailable (ioctl(TUNSETOFFLOAD): Invalid argument); carrying plain frames\n";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(AttachQueues, DeviceHasTheQueuesAskedFor)
{
    struct Case {
        const char *name;
        std::optional<uid_t> user;
        std::vector<std::string> options;  // before "PID tap0"
        Offloads offloads;
        int queues;
        bool vnet_hdr;
    };
    const std::vector<Case> cases = {
        {"four, configured", std::nullopt, {"--queues=4", "-c"}, Offloads::granted, 4, true},
        {"four, configured, as nobody", NOBODY, {"--queues=4", "-c"}, Offloads::granted, 4, true},
        {"two, not configured", std::nullopt, {"--queues", "2"}, Offloads::granted, 2, true},
        {"the most", std::nullopt, {"--queues=64", "-c"}, Offloads::granted, 64, true},
        {"one", std::nullopt, {"--queues=1", "-c"}, Offloads::granted, 1, true},
        {"one by default, as nobody", NOBODY, {"-c"}, Offloads::granted, 1, true},
        // The probe is made once: one line, and every queue without offloads.
        {"four, offloads refused", std::nullopt, {"--queues=4", "-c"}, Offloads::refused, 4, false},
        {"one, offloads refused", std::nullopt, {"-c"}, Offloads::refused, 1, false},
        // One queue makes one request of each kind.
        {"one, later requests refused", std::nullopt, {"-c"}, Offloads::later_refused, 1, true},
        {"one, later UDP requests refused", std::nullopt, {"-c"}, Offloads::later_udp_refused, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Guest guest(c.user);
        HostNetns host;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {std::to_string(guest.pid()), "tap0"});
        Tapwarden tw(host, args, setup_for(c.user, c.offloads));
        ASSERT_TRUE(tw.wait_ready()) << tw.err();

        TapInfo info = tap_info(guest);
        ASSERT_TRUE(info.found);
        EXPECT_EQ(info.vnet_hdr, c.vnet_hdr) << info.json;
        if (c.queues > 1) {
            EXPECT_TRUE(info.multi_queue) << info.json;
            EXPECT_EQ(info.numqueues, c.queues) << info.json;
        } else {
            // Not a multi-queue device at all: made with room for one queue.
            EXPECT_FALSE(info.multi_queue) << info.json;
            EXPECT_EQ(info.num_rx_queues, 1) << info.json;
        }
        // The parent holds every queue, each received once.
        EXPECT_EQ(tun_descriptors(tw.pid()), c.queues);
        std::string err = tw.err();
        if (c.offloads == Offloads::refused) {
            EXPECT_EQ(count_of(err, REFUSED_LINE), 1u) << err;
            err = err.substr(err.find(REFUSED_LINE) == 0 ? REFUSED_LINE.size() : 0);
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, handover(c.queues))) << err;
        EXPECT_EQ(numbers(m[1].str()).size(), static_cast<size_t>(c.queues)) << err;
        EXPECT_EQ(numbers(m[2].str()).size(), static_cast<size_t>(c.queues)) << err;
        if (std::find(c.options.begin(), c.options.end(), "-c") != c.options.end()) {
            e2e::RunResult addr = guest.run({"ip", "-4", "-o", "addr", "show", "dev", "tap0"});
            EXPECT_NE(addr.out.find("inet 10.0.2.100/24"), std::string::npos) << addr.out;
        }

        EXPECT_EQ(tw.stop(), 0);
        err = tw.err();
        EXPECT_EQ(err.find("failed"), std::string::npos) << err;
        // The last queue closed takes the device with it.
        EXPECT_TRUE(e2e::wait_until([&] { return !has_tap0(guest); }, 5s));
    }
}

// A queue after the first that refuses an offload setting the first one
// took: the child fails with that request's message (nothing is
// configured, nothing handed over), and the queues it made go with it. The
// UDP offload is the parent's: a later queue refusing it fails the parent.
TEST(AttachQueues, LaterQueueRefusingASetting)
{
    const std::string child_err = "ioctl(TUNSETOFFLOAD): Invalid argument\nchild failed(1)\n";
    struct Case {
        const char *name;
        std::optional<uid_t> user;
        std::vector<std::string> options;
        Offloads offloads;
        bool in_child;
    };
    const std::vector<Case> cases = {
        {"second of two", std::nullopt, {"--queues=2"}, Offloads::later_refused, true},
        {"second of four, configured", std::nullopt, {"--queues=4", "-c"}, Offloads::later_refused, true},
        {"second of four, as nobody", NOBODY, {"--queues=4", "-c"}, Offloads::later_refused, true},
        {"UDP offload on the second of four", std::nullopt, {"--queues=4", "-c"}, Offloads::later_udp_refused,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Guest guest(c.user);
        HostNetns host;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {std::to_string(guest.pid()), "tap0"});
        Tapwarden tw(host, args, setup_for(c.user, c.offloads));
        EXPECT_EQ(tw.wait_exit(), 1);
        std::string err = tw.err();
        if (c.in_child) {
            EXPECT_EQ(err, child_err);
            EXPECT_EQ(tw.out(), "");
        } else {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(err, m, handover(4))) << err;
            EXPECT_EQ(m.suffix().str(), "ioctl(TUNSETOFFLOAD): Invalid argument\nparent failed\n");
            EXPECT_EQ(tw.out().rfind("Starting slirp\n", 0), 0u) << tw.out();
        }
        EXPECT_EQ(tw.ready_bytes(), "");
        EXPECT_TRUE(e2e::wait_until([&] { return !has_tap0(guest); }, 5s));
    }
}

}  // namespace

// The network plan, seen through the startup report of the real program
// attached to a real guest, and the plans that are refused before any
// process is started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Builds the startup text that a test expects on stdout, to be compared byte for byte, so the
// padding after each label counts. The fixed part is nine lines, and extra is put behind the last
// newline, so whatever a caller passes there has to bring its own line ends.
std::string report(const std::string &net, const std::string &mask, const std::string &gw, const std::string &dns,
                   const std::string &dhcp_begin, const std::string &dhcp_end, const std::string &ip,
                   const std::string &extra = "", const std::string &mtu = "1500")
{
    return "Starting slirp\n"
           "* MTU:             " + mtu + "\n"
           "* Network:         " + net + "\n"
           "* Netmask:         " + mask + "\n"
           "* Gateway:         " + gw + "\n"
           "* DNS:             " + dns + "\n"
           "* DHCP begin:      " + dhcp_begin + "\n"
           "* DHCP end:        " + dhcp_end + "\n"
           "* Recommended IP:  " + ip + "\n" + extra;
}

std::string loopback_warning(const std::string &gw)
{
    return "WARNING: 127.0.0.1:* on the host is accessible as " + gw +
           " (set --disable-host-loopback to prohibit connecting to 127.0.0.1:*)\n";
}

const std::string DEFAULT_REPORT = report("10.0.2.0", "255.255.255.0", "10.0.2.2", "10.0.2.3", "10.0.2.15",
                                          "10.0.2.30", "10.0.2.100");

struct ReportCase {
    const char *name;
    std::vector<std::string> args;  // before the PID and the TAP name
    std::string out;                // warnings and the whole report
};

// Starts the program against a fresh guest and returns once it is ready.
struct Attached {
    // Members are destroyed in reverse order, so the program goes first, then the guest, then the
    // host side. Keep tw declared last.
    e2e::HostNetns host;
    e2e::Guest guest;
    // Optional because the command line needs the guest's PID, which is known only once guest is
    // constructed; the constructor body fills it in.
    std::optional<e2e::Tapwarden> tw;

    // Takes args by value, so the two positional arguments can be appended without changing the
    // caller's table. The PID has to come before the TAP name, and both after the options. Tests
    // call wait_ready() on tw before they look at its output.
    explicit Attached(std::vector<std::string> args, const std::string &tap = "tap0")
    {
        args.push_back(std::to_string(guest.pid()));
        args.push_back(tap);
        tw.emplace(host, args);
    }
};

TEST(Plan, StartupReport)
{
    const std::string api = "/tmp/tw-plan-" + std::to_string(getpid()) + ".sock";
    // In the expected text, warnings about experimental options come before the report, lines for
    // optional settings directly after it, and the loopback warning last. A MAC address is shown
    // in lower case and filled up with zero bytes: 2B becomes 2b, and de:ad becomes
    // de:ad:00:00:00:00.
    const std::vector<ReportCase> cases = {
        {"default", {}, DEFAULT_REPORT + loopback_warning("10.0.2.2")},
        {"no loopback warning: nine lines", {"--disable-host-loopback"}, DEFAULT_REPORT},
        {"/25 network",
         {"--cidr=192.168.0.128/25", "--mtu=65521"},
         report("192.168.0.128", "255.255.255.128", "192.168.0.130", "192.168.0.131", "192.168.0.143",
                "192.168.0.158", "192.168.0.228", "", "65521") +
             loopback_warning("192.168.0.130")},
        {"/8 network",
         {"--cidr=10.0.0.0/8", "--disable-host-loopback"},
         report("10.0.0.0", "255.0.0.0", "10.0.0.2", "10.0.0.3", "10.0.0.15", "10.0.0.30", "10.0.0.100")},
        {"api socket", {"-a", api, "--disable-host-loopback"}, DEFAULT_REPORT + "* API Socket:      " + api + "\n"},
        {"outbound by interface name",
         {"--outbound-addr=lo", "--outbound-addr6=lo", "--disable-host-loopback"},
         "WARNING: Support for --outbound-addr is experimental\n"
         "WARNING: Support for --outbound-addr6 is experimental\n" +
             DEFAULT_REPORT + "* Outbound IPv4:    127.0.0.1\n* Outbound IPv6:    ::1\n"},
        {"outbound by address",
         {"--outbound-addr=127.0.0.1", "--outbound-addr6=::1"},
         "WARNING: Support for --outbound-addr is experimental\n"
         "WARNING: Support for --outbound-addr6 is experimental\n" +
             DEFAULT_REPORT + "* Outbound IPv4:    127.0.0.1\n* Outbound IPv6:    ::1\n" +
             loopback_warning("10.0.2.2")},
        {"mac six groups",
         {"-c", "--macaddress=02:1a:2B:3c:4d:ff", "--disable-host-loopback"},
         DEFAULT_REPORT + "* MAC address:     02:1a:2b:3c:4d:ff\n"},
        {"mac two groups", {"-c", "--macaddress=de:ad", "--disable-host-loopback"},
         DEFAULT_REPORT + "* MAC address:     de:ad:00:00:00:00\n"},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host side, guest and program for each case, torn down at the end of the iteration,
        // so no case sees the state of the one before.
        Attached a(c.args);
        // A failed ASSERT leaves the whole test function, so the cases after it are not run.
        ASSERT_TRUE(a.tw->wait_ready()) << a.tw->err();
        // The whole report is out while the engine runs, not only at exit.
        EXPECT_EQ(a.tw->out(), c.out);
        // The descriptor numbers can differ between runs, hence a pattern. regex_match has to
        // cover the entire text, so one additional line on stderr fails the case.
        EXPECT_TRUE(std::regex_match(a.tw->err(), std::regex("sent tapfd=[0-9]+ for tap0\nreceived tapfd=[0-9]+\n")))
            << a.tw->err();
        EXPECT_EQ(a.tw->stop(), 0);
        // Nothing of it is written a second time on the way out.
        EXPECT_EQ(a.tw->out(), c.out);
    }
    unlink(api.c_str());
}

// The MAC address of the plan is the one the device really gets.
TEST(Plan, MacAddressOnTheDevice)
{
    for (auto [given, shown] : std::vector<std::pair<std::string, std::string>>{
             {"de:ad", "de:ad:00:00:00:00"}, {"02:00:5e:10:20:3f", "02:00:5e:10:20:3f"}}) {
        SCOPED_TRACE(given);
        Attached a({"-c", "--macaddress=" + given});
        ASSERT_TRUE(a.tw->wait_ready()) << a.tw->err();
        e2e::RunResult link = a.guest.run({"ip", "-o", "link", "show", "dev", "tap0"});
        // The spaces on both sides make the search match the complete address and not just the
        // start of a longer string.
        EXPECT_NE(link.out.find(" link/ether " + shown + " "), std::string::npos) << link.out;
    }
}

// One refused command line. Here out holds only warnings printed before the refusal, and err is
// the complete stderr.
struct RejectCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

// A refused plan ends the process before the socket pair and the child
// exist: no usage text, no child message, status 1.
TEST(Plan, Rejected)
{
    // Has no newline at its end, unlike the CIDR messages, and the exact comparison below depends
    // on that.
    const std::string mac_hint =
        "macaddress has to be a valid MAC address (hex string, 6 bytes, each byte separated by a ':').";
    // A /25 has offsets 0 to 127, which leaves room for the recommended IP at +100; a /26 ends at
    // 63.
    const std::string range = "prefix length needs to be 1-25\n";
    const std::vector<RejectCase> cases = {
        {"host address", {"--cidr=10.0.2.100/24"}, "",
         "CIDR needs to be a network address like 10.0.2.0/24, not like 10.0.2.100/24\n"},
        {"prefix 0", {"--cidr=10.0.2.0/0"}, "", range},
        {"prefix 26", {"--cidr=10.0.2.0/26"}, "", range},
        {"prefix 99", {"--cidr=10.0.2.0/99"}, "", range},
        {"octet above 255", {"--cidr=300.0.0.0/8"}, "", "invalid network address: 300.0.0.0\n"},
        {"leading zeros", {"--cidr=010.0.2.0/24"}, "", "invalid network address: 010.0.2.0\n"},
        {"no prefix", {"--cidr=10.0.2.0"}, "", "invalid CIDR: 10.0.2.0\n"},
        {"three prefix digits", {"--cidr=10.0.2.0/024"}, "", "invalid CIDR: 10.0.2.0/024\n"},
        {"blank", {"--cidr=10.0.2.0 /24"}, "", "invalid CIDR: 10.0.2.0 /24\n"},
        {"ipv6", {"--cidr=fd00::/64"}, "", "invalid CIDR: fd00::/64\n"},
        {"mac seven groups", {"-c", "--macaddress=01:02:03:04:05:06:07"}, "",
         "\"01:02:03:04:05:06:07\" is an invalid MAC address.  Is it too long?\n" + mac_hint},
        {"mac trailing colon", {"-c", "--macaddress=01:02:03:04:05:06:"}, "",
         "\"01:02:03:04:05:06:\" is an invalid MAC address.  Is it too long?\n" + mac_hint},
        {"mac 1ff", {"-c", "--macaddress=1ff"}, "", "\"1ff\" is an invalid MAC address.\n" + mac_hint},
        {"mac zz", {"-c", "--macaddress=de:zz"}, "", "\"de:zz\" is an invalid MAC address.\n" + mac_hint},
        {"mac empty group", {"-c", "--macaddress=de::ad"}, "", "\"de::ad\" is an invalid MAC address.\n" + mac_hint},
        {"outbound no such interface", {"--outbound-addr=nosuchif0"},
         "WARNING: Support for --outbound-addr is experimental\n",
         "outbound-addr has to be valid ipv4 address or interface name."},
        {"outbound6 no such interface", {"--outbound-addr6=nosuchif0"},
         "WARNING: Support for --outbound-addr6 is experimental\n",
         "outbound-addr has to be valid ipv4 address or iterface name."},
        {"outbound6 given an ipv4 address", {"--outbound-addr6=127.0.0.1"},
         "WARNING: Support for --outbound-addr6 is experimental\n",
         "outbound-addr has to be valid ipv4 address or iterface name."},
    };
    for (const RejectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The PID appended below is far above the highest one Linux hands out, so it cannot belong
        // to a running process.
        std::vector<std::string> args = c.args;
        // Would the plan be accepted, the child would fail on this PID.
        args.insert(args.end(), {"2147483647", "tap0"});
        e2e::RunResult r = e2e::run_tapwarden(args, 10s);
        EXPECT_EQ(r.out, c.out);
        // Exact equality also shows that no usage text or child message was added.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// An interface that has no address of the asked family is refused: lo of a
// namespace where IPv6 is switched off has only 127.0.0.1.
TEST(Plan, OutboundInterfaceWithoutIpv6)
{
    e2e::HostNetns host;
    // The setting is per network namespace, so only this private lo loses ::1. Without it the
    // address would still be found and the refusal below could not be seen, hence ASSERT.
    ASSERT_EQ(host.run({"sysctl", "-q", "-w", "net.ipv6.conf.lo.disable_ipv6=1"}).status, 0);
    // Run through host, since lo has to be looked up in the namespace changed above.
    e2e::RunResult r = host.run({e2e::tapwarden_binary(), "--outbound-addr6=lo", "2147483647", "tap0"});
    EXPECT_EQ(r.out, "WARNING: Support for --outbound-addr6 is experimental\n");
    EXPECT_EQ(r.err, "outbound-addr has to be valid ipv4 address or iterface name.");
    EXPECT_EQ(r.status, 1);

    // The IPv4 address of the same interface is still found.
    r = host.run({e2e::tapwarden_binary(), "--outbound-addr=lo", "2147483647", "tap0"});
    // This error comes from opening the namespace of the impossible PID, a step reached only after
    // the plan was accepted, so it proves that lo gave an IPv4 address.
    EXPECT_EQ(r.err, "/proc/2147483647/ns/net: No such file or directory\nchild failed(1)\n");
}

}  // namespace

// Unit tests of configure_network, each run in a forked child that has its
// own new network namespace (needs root) with a fresh TAP device in it; the
// results are read back with the kernel's own queries.
#include "attach/configure.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "plan/network_plan.hpp"

namespace {

network_config plan(const char *network, const char *mask, uint32_t mtu)
{
    network_config cfg = {};
    cfg.mtu = mtu;
    inet_pton(AF_INET, network, &cfg.network);
    inet_pton(AF_INET, mask, &cfg.netmask);
    uint32_t n = ntohl(cfg.network.s_addr);
    cfg.gateway.s_addr = htonl(n + 2);
    cfg.recommended_ip.s_addr = htonl(n + 100);
    return cfg;
}

// Result of a child run: exit status and its standard error.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs body in a forked child inside a new network namespace in which a TAP
// device named tapname exists; body's result is the child's exit status.
Outcome in_private_netns(const char *tapname, const std::function<int()> &body)
{
    // The memory file is shared across the fork and has no reader to wait for, so the child can
    // write its messages and exit before the parent reads them.
    int err_fd = memfd_create("configure-err", 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_fd, 2);
        // A body that hangs is killed by SIGALRM after 30 seconds, which comes back as status 128
        // + 14 = 142 instead of blocking waitpid.
        alarm(30);
        // The new namespace starts with lo down and no TAP device or routes, so cases can reuse a
        // device name and the host's network stays untouched. Statuses 90 and 91 mark a failed
        // setup, apart from the 0, 1 and 2 the bodies return.
        if (unshare(CLONE_NEWNET) < 0)
            _exit(90);
        // tun stays open while body runs: the device is not persistent and would vanish with its
        // last descriptor.
        int tun = open("/dev/net/tun", O_RDWR);
        struct ifreq ifr = {};
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
        strncpy(ifr.ifr_name, tapname, IFNAMSIZ - 1);
        if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) < 0)
            _exit(91);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed a second time.
        _exit(body());
    }
    Outcome o;
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    char buf[4096];
    // The child's standard error shares its file offset with err_fd, so the offset now stands
    // after the last message; a plain read would return nothing, hence pread from 0.
    ssize_t n = pread(err_fd, buf, sizeof buf, 0);
    if (n > 0)
        o.err.assign(buf, n);
    close(err_fd);
    return o;
}

std::string ipv4_of(int sock, const char *dev, unsigned long request)
{
    // Address and netmask replies share one union in ifreq, so reading ifr_addr serves SIOCGIFADDR
    // and SIOCGIFNETMASK alike. The text "error" equals no expected address, so a failed query
    // fails the check.
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
    if (ioctl(sock, request, &ifr) < 0)
        return "error";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr, text,
              sizeof text);
    return text;
}

// "<dev> <gateway hex>" of the default route from /proc/net/route, or "".
std::string default_route()
{
    FILE *f = fopen("/proc/net/route", "r");
    if (f == nullptr)
        return "";
    char line[256];
    std::string found;
    while (fgets(line, sizeof line, f) != nullptr) {
        char dev[32], dst[16], gw[16];
        unsigned flags;
        // The heading line is dropped because its second word is not 00000000. A third word holds
        // the two low flag bits, RTF_UP (1) and RTF_GATEWAY (2), so a usable gateway route ends in
        // " 3". With several default routes the last one wins.
        if (sscanf(line, "%31s %15s %15s %x", dev, dst, gw, &flags) == 4 &&
            strcmp(dst, "00000000") == 0)
            found = std::string(dev) + " " + gw + " " + std::to_string(flags & 3);
    }
    fclose(f);
    return found;
}

// An IPv6 address of dev as /proc/net/if_inet6 lists it: 32 hexadecimal
// digits, prefix length, scope (0 global, 0x20 link) and IFA_F_* flags.
struct Address6 {
    std::string hex;
    unsigned prefix_len;
    unsigned scope;
    unsigned flags;
};

std::vector<Address6> addresses6(const char *dev)
{
    std::vector<Address6> found;
    FILE *f = fopen("/proc/net/if_inet6", "r");
    if (f == nullptr)
        return found;
    char hex[33], name[32];
    unsigned index, prefix_len, scope, flags;
    while (fscanf(f, "%32s %x %x %x %x %31s", hex, &index, &prefix_len, &scope, &flags, name) == 6)
        if (strcmp(name, dev) == 0)
            found.push_back({hex, prefix_len, scope, flags});
    fclose(f);
    return found;
}

// The IPv6 default routes (::/0) of dev from /proc/net/ipv6_route, each as
// "<gateway hex> <metric hex> <flags hex>".
std::vector<std::string> default_routes6(const char *dev)
{
    std::vector<std::string> found;
    FILE *f = fopen("/proc/net/ipv6_route", "r");
    if (f == nullptr)
        return found;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        char dst[33], src[33], gw[33], name[32];
        unsigned dst_len, src_len, metric, refs, use, flags;
        if (sscanf(line, "%32s %x %32s %x %32s %x %x %x %x %31s", dst, &dst_len, src, &src_len, gw, &metric,
                   &refs, &use, &flags, name) == 10 &&
            dst_len == 0 && strcmp(name, dev) == 0) {
            char text[96];
            snprintf(text, sizeof text, "%s %08x %08x", gw, metric, flags);
            found.push_back(text);
        }
    }
    fclose(f);
    return found;
}

// The global addresses of a device's list.
std::vector<Address6> global_only(const std::vector<Address6> &all)
{
    std::vector<Address6> global;
    for (const Address6 &a : all)
        if (a.scope == 0)
            global.push_back(a);
    return global;
}

constexpr unsigned IFA_NODAD = 0x02, IFA_TENTATIVE = 0x40;

TEST(ConfigureNetwork, SetsUpLoopbackDeviceAddressAndRoute)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    struct Case {
        const char *name;
        const char *network;
        const char *mask;
        uint32_t mtu;
        const char *mac;  // null: no MAC given
        const char *want_ip;
        const char *want_gw_hex;  // gateway as /proc/net/route prints it
        // The device created for the case and the name passed in differ only in the last case: 18
        // characters are given, and the address, MTU and route must all land on the 15-character
        // device.
        const char *device = "twcfg0";
        const char *given = "twcfg0";  // the name given to configure_network
    };
    const Case cases[] = {
        {"default plan", "10.0.2.0", "255.255.255.0", 1500, nullptr, "10.0.2.100", "0202000A"},
        {"large MTU and MAC", "10.0.2.0", "255.255.255.0", 65520, "\xde\xad\xbe\xef\x00\x01",
         "10.0.2.100", "0202000A"},
        {"other network", "192.168.0.128", "255.255.255.128", 9000, nullptr, "192.168.0.228",
         "8200A8C0"},
        // The interface requests carry the first 15 characters of the name.
        {"name longer than 15", "10.0.2.0", "255.255.255.0", 1500, nullptr, "10.0.2.100",
         "0202000A", "twcfg0123456789", "twcfg0123456789xyz"},
    };
    for (const Case &c : cases) {
        network_config cfg = plan(c.network, c.mask, c.mtu);
        if (c.mac != nullptr) {
            cfg.macaddress.sa_family = 1;
            // The sample MAC contains a zero byte, so exactly 6 bytes are copied and no string
            // function is used.
            memcpy(cfg.macaddress.sa_data, c.mac, 6);
            cfg.macaddress_len = 6;
        }
        Outcome o = in_private_netns(c.device, [&] {
            unsigned char before[6] = {};
            // A socket belongs to the namespace it is created in, so this one must be opened here
            // in the child, after unshare, for its queries to see the TAP device.
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            struct ifreq q = {};
            strcpy(q.ifr_name, c.device);
            ioctl(s, SIOCGIFHWADDR, &q);
            // Kept so that a case without a MAC can prove that configuration left the kernel's own
            // hardware address alone.
            memcpy(before, q.ifr_hwaddr.sa_data, 6);
            if (configure_network(c.given, &cfg) != 0)
                return 1;
            int fails = 0;
            // A failed check is counted and named on standard error without stopping, so one run
            // reports every wrong setting.
            auto check = [&](bool ok, const char *what) {
                if (!ok) {
                    fprintf(stderr, "%s wrong\n", what);
                    fails++;
                }
            };
            check(ipv4_of(s, c.device, SIOCGIFADDR) == c.want_ip, "address");
            check(ipv4_of(s, c.device, SIOCGIFNETMASK) == c.mask, "netmask");
            memset(&q.ifr_ifru, 0, sizeof q.ifr_ifru);
            ioctl(s, SIOCGIFMTU, &q);
            check(q.ifr_mtu == static_cast<int>(c.mtu), "mtu");
            ioctl(s, SIOCGIFHWADDR, &q);
            check(memcmp(q.ifr_hwaddr.sa_data, c.mac != nullptr ? c.mac : (const char *)before,
                         6) == 0,
                  "hardware address");
            ioctl(s, SIOCGIFFLAGS, &q);
            check((q.ifr_flags & IFF_UP) != 0, "tap up");
            struct ifreq lo = {};
            strcpy(lo.ifr_name, "lo");
            ioctl(s, SIOCGIFFLAGS, &lo);
            check((lo.ifr_flags & IFF_UP) != 0, "lo up");
            check(default_route() == std::string(c.device) + " " + c.want_gw_hex + " 3", "route");
            return fails == 0 ? 0 : 2;
        });
        EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
        // Success must also be silent: a stray message fails the case even with status 0.
        EXPECT_EQ(o.err, "") << c.name;
    }
}

// With IPv6 on, the device also has, on return, the address SLAAC forms
// from its hardware address in fd00::/64, never tentative, and one default
// route through libslirp's router fe80::2 flagged as learnt from it, so
// that the router's advertisement takes it over instead of adding its own.
// Without IPv6, or below the MTU IPv6 runs on, there is neither.
TEST(ConfigureNetwork, Ipv6AddressAndDefaultRoute)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    struct Case {
        const char *name;
        bool ipv6;
        uint32_t mtu;
        const char *mac;       // null: the kernel's random one stays
        const char *want_hex;  // null: the kernel's link-local identifier in fd00::/64; "": no address
        const char *device = "twcfg6";
        const char *given = "twcfg6";
        bool disabled = false;  // the device's disable_ipv6 set first
    };
    const Case cases[] = {
        {"kernel's MAC", true, 1500, nullptr, nullptr},
        {"given MAC, local bit set", true, 65520, "\xde\xad\xbe\xef\x00\x01", "fd00000000000000dcadbefffeef0001"},
        {"given MAC, local bit clear", true, 1500, "\x02\x00\x00\x00\x00\x01", "fd00000000000000000000fffe000001"},
        {"smallest IPv6 MTU", true, 1280, nullptr, nullptr},
        {"MTU below IPv6's", true, 1279, nullptr, ""},
        {"IPv6 off", false, 1500, nullptr, ""},
        {"name longer than 15", true, 1500, nullptr, nullptr, "twcfg6123456789", "twcfg6123456789xyz"},
        // A namespace with IPv6 disabled keeps working without it.
        {"IPv6 disabled on the device", true, 1500, nullptr, "", "twcfg6", "twcfg6", true},
    };
    for (const Case &c : cases) {
        network_config cfg = plan("10.0.2.0", "255.255.255.0", c.mtu);
        cfg.enable_ipv6 = c.ipv6;
        if (c.mac != nullptr) {
            cfg.macaddress.sa_family = 1;
            memcpy(cfg.macaddress.sa_data, c.mac, 6);
            cfg.macaddress_len = 6;
        }
        Outcome o = in_private_netns(c.device, [&] {
            if (c.disabled) {
                const std::string knob = std::string("/proc/sys/net/ipv6/conf/") + c.device + "/disable_ipv6";
                FILE *f = fopen(knob.c_str(), "w");
                if (f == nullptr || fputs("1", f) < 0 || fclose(f) != 0)
                    return 3;
            }
            if (configure_network(c.given, &cfg) != 0)
                return 1;
            int fails = 0;
            auto check = [&](bool ok, const std::string &what) {
                if (!ok) {
                    fprintf(stderr, "%s wrong\n", what.c_str());
                    fails++;
                }
            };
            const std::vector<Address6> all = addresses6(c.device);
            const std::vector<Address6> global = global_only(all);
            const std::vector<std::string> routes = default_routes6(c.device);
            check(default_route() == std::string(c.device) + " 0202000A 3", "IPv4 route");
            if (c.want_hex != nullptr && *c.want_hex == '\0') {
                check(global.empty(), "no global address");
                check(routes.empty(), "no default route");
                return fails == 0 ? 0 : 2;
            }
            // Without a MAC address given, the kernel formed its link-local
            // address from the same hardware address when the device came up.
            std::string want = c.want_hex != nullptr ? c.want_hex : "";
            if (c.want_hex == nullptr)
                for (const Address6 &a : all)
                    if (a.scope == 0x20)
                        want = "fd00000000000000" + a.hex.substr(16);
            check(global.size() == 1, "one global address");
            if (global.size() == 1) {
                check(global[0].hex == want, "address " + global[0].hex + " for " + want);
                check(global[0].prefix_len == 64, "prefix length");
                check((global[0].flags & IFA_NODAD) != 0, "no duplicate detection");
                check((global[0].flags & IFA_TENTATIVE) == 0, "not tentative");
            }
            // RTF_UP | RTF_GATEWAY | RTF_DEFAULT | RTF_ADDRCONF, metric 1024,
            // no expiry until an advertisement gives it one.
            check(routes == std::vector<std::string>{"fe800000000000000000000000000002 00000400 00050003"},
                  "default route" + (routes.empty() ? std::string(" missing") : " " + routes[0]));
            return fails == 0 ? 0 : 2;
        });
        EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
        EXPECT_EQ(o.err, "") << c.name;
    }
}

TEST(ConfigureNetwork, FirstFailingStepIsReportedAndEndsTheConfiguration)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    struct Case {
        const char *name;
        const char *configured;  // the device name given to configure_network
        uint32_t mtu;
        const char *want_err;
        bool ipv6 = false;
        const char *set_first = nullptr;  // a file under /proc/sys written "1" first
    };
    const Case cases[] = {
        {"no such device", "twnodev0", 1500, "cannot set device up: No such device\n"},
        {"MTU out of range", "twcfg1", 70000, "cannot set MTU: Invalid argument\n"},
    };
    for (const Case &c : cases) {
        network_config cfg = plan("10.0.2.0", "255.255.255.0", c.mtu);
        cfg.enable_ipv6 = c.ipv6;
        Outcome o = in_private_netns("twcfg1", [&] {
            if (c.set_first != nullptr) {
                FILE *f = fopen(c.set_first, "w");
                if (f == nullptr || fputs("1", f) < 0 || fclose(f) != 0)
                    return 3;
            }
            if (configure_network(c.configured, &cfg) != -1)
                return 1;
            return c.ipv6 && default_route() != std::string(c.configured) + " 0202000A 3" ? 2 : 0;
        });
        EXPECT_EQ(o.status, 0) << c.name;
        EXPECT_EQ(o.err, c.want_err) << c.name;
    }
}

}  // namespace

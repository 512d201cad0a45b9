// Attachment to real targets: PID and path semantics, --userns-path, the TAP
// device in the target after the hand-over, name truncation, failing
// targets and the child's exit status, and the rootless case as nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Guest;
using e2e::HostNetns;
using e2e::NOBODY;
using e2e::Tapwarden;

bool has_link(const Guest &guest, const std::string &name)
{
    return guest.run({"ip", "link", "show", "dev", name}).status == 0;
}

std::string pid_of(const Guest &g)
{
    return std::to_string(g.pid());
}

std::string ns_link(const std::string &path)
{
    char buf[128];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The "Uid:" line of /proc/<pid>/status: real, effective, saved, fs.
std::string uid_line(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Uid:", 0) == 0)
            return line;
    return "";
}

// A file with a guest's network namespace bind-mounted on it, as tools that
// name their namespaces keep them.
struct BoundNsFile {
    std::string path;
    explicit BoundNsFile(const std::string &ns)
        : path("/tmp/tw-attach-ns-" + std::to_string(getpid()))
    {
        std::ofstream(path).put('\0');
        ok = e2e::run({"mount", "--bind", ns, path}).status == 0;
    }
    ~BoundNsFile()
    {
        e2e::run({"umount", path});
        unlink(path.c_str());
    }
    bool ok = false;
};

e2e::TapwardenSetup as(std::optional<uid_t> user)
{
    e2e::TapwardenSetup setup;
    setup.as_user = user;
    return setup;
}

const std::regex HANDOVER("sent tapfd=[0-9]+ for ([^\n]+)\nreceived tapfd=[0-9]+\n");

// Each way of naming the target gets the device into the guest, and the
// device lives exactly as long as the program holds it.
TEST(Attach, TargetSemantics)
{
    Guest guest;
    BoundNsFile bound(guest.netns_path());
    ASSERT_TRUE(bound.ok);
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"pid", {pid_of(guest), "tap0"}},
        {"pid with --netns-type=pid", {"--netns-type=pid", pid_of(guest), "tap0"}},
        {"pid with --userns-path", {"--userns-path=" + guest.userns_path(), pid_of(guest), "tap0"}},
        {"proc namespace file", {"--netns-type=path", guest.netns_path(), "tap0"}},
        {"bind-mounted namespace file", {"--netns-type=path", bound.path, "tap0"}},
        {"path with --userns-path",
         {"--netns-type=path", "--userns-path=" + guest.userns_path(), bound.path, "tap0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostNetns host;
        ASSERT_FALSE(has_link(guest, "tap0"));
        Tapwarden tw(host, c.args);
        ASSERT_TRUE(tw.wait_ready()) << tw.err();
        EXPECT_TRUE(has_link(guest, "tap0"));
        // Not created in the namespace the program runs in.
        EXPECT_NE(host.run({"ip", "link", "show", "dev", "tap0"}).status, 0);
        std::smatch m;
        std::string err = tw.err();
        ASSERT_TRUE(std::regex_match(err, m, HANDOVER)) << err;
        EXPECT_EQ(m[1].str(), "tap0");
        EXPECT_EQ(tw.stop(), 0);
        EXPECT_TRUE(e2e::wait_until([&] { return !has_link(guest, "tap0"); }, 5s));
    }
}

TEST(Attach, LongNameIsCutToFifteen)
{
    HostNetns host;
    Guest guest;
    Tapwarden tw(host, {pid_of(guest), "abcdefghijklmnop"});
    ASSERT_TRUE(tw.wait_ready()) << tw.err();
    EXPECT_TRUE(has_link(guest, "abcdefghijklmno"));
    std::smatch m;
    std::string err = tw.err();
    ASSERT_TRUE(std::regex_match(err, m, HANDOVER)) << err;
    EXPECT_EQ(m[1].str(), "abcdefghijklmnop");
}

// A target that cannot be entered or a device that cannot be made: the
// child's own message, "child failed(1)" and status 1, and nothing else.
TEST(Attach, FailingChild)
{
    std::optional<Guest> gone;
    gone.emplace();
    const std::string gone_pid = pid_of(*gone);
    gone.reset();
    Guest guest;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"target gone", {gone_pid, "tap0"}, "/proc/" + gone_pid + "/ns/net: No such file or directory\n"},
        // Joining our own user namespace is refused silently; only the
        // network namespace's refusal is reported.
        {"refused userns then refused netns",
         {"--netns-type=path", "--userns-path=/proc/self/ns/user", "/dev/null", "tap0"},
         "setns(CLONE_NEWNET): Invalid argument\n"},
        {"name of an existing device", {pid_of(guest), "lo"}, "ioctl(TUNSETIFF): Invalid argument\n"},
        // The device was made but not configured: it goes with the child.
        {"configuration refused",
         {"-c", "--macaddress=01:00:00:00:00:00", pid_of(guest), "tap0"},
         "cannot set MAC address: Cannot assign requested address\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostNetns host;
        Tapwarden tw(host, c.args);
        EXPECT_EQ(tw.wait_exit(), 1);
        EXPECT_EQ(tw.err(), c.err + "child failed(1)\n");
        EXPECT_EQ(tw.out(), "");
        EXPECT_EQ(tw.ready_bytes(), "");
        EXPECT_FALSE(has_link(guest, "tap0"));
    }
}

// A child that dies by a signal: the raw wait status, status 1. The BESS
// child waits for its peer, which gives the test the time to kill it.
TEST(Attach, ChildKilledBySignal)
{
    HostNetns host;
    const std::string sock = "/tmp/tw-attach-bess-" + std::to_string(getpid()) + ".sock";
    Tapwarden tw(host, {"--target-type=bess", sock});
    ASSERT_TRUE(tw.wait_err("Waiting for connection to " + sock + "\n"));
    std::ifstream children("/proc/" + std::to_string(tw.pid()) + "/task/" + std::to_string(tw.pid()) + "/children");
    pid_t child = 0;
    children >> child;
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(tw.wait_exit(), 1);
    EXPECT_EQ(tw.err(), "Waiting for connection to " + sock + "\nchild failed(wstatus=9, !WIFEXITED)\n");
    EXPECT_EQ(tw.out(), "WARNING: BESS mode is experimental\n");
    EXPECT_EQ(tw.ready_bytes(), "");
    unlink(sock.c_str());
}

// As users run it: nobody creates the guest and runs the program against it.
TEST(Attach, Rootless)
{
    Guest guest(NOBODY);
    ASSERT_GT(guest.pid(), 0);
    EXPECT_EQ(uid_line(guest.pid()), "Uid:\t65534\t65534\t65534\t65534");
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"pid", {pid_of(guest), "tap0"}},
        {"path with --userns-path", {"--netns-type=path", "--userns-path=" + guest.userns_path(), guest.netns_path(), "tap0"}},
        {"configured", {"-c", pid_of(guest), "tap0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostNetns host;
        Tapwarden tw(host, c.args, as(NOBODY));
        ASSERT_TRUE(tw.wait_ready()) << tw.err();
        EXPECT_EQ(uid_line(tw.pid()), "Uid:\t65534\t65534\t65534\t65534");
        EXPECT_TRUE(has_link(guest, "tap0"));
        EXPECT_EQ(tw.stop(), 0);
        EXPECT_TRUE(e2e::wait_until([&] { return !has_link(guest, "tap0"); }, 5s));
    }
}

// Without privilege the user namespace decides: path semantics without
// --userns-path joins no user namespace and is refused the network one;
// with PID semantics a given --userns-path is used instead of the PID's.
TEST(Attach, RootlessUserNamespaceChoice)
{
    Guest guest(NOBODY);
    Guest other(NOBODY);
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"path without --userns-path", {"--netns-type=path", guest.netns_path(), "tap0"}},
        {"--userns-path of another guest", {"--userns-path=" + other.userns_path(), pid_of(guest), "tap0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostNetns host;
        Tapwarden tw(host, c.args, as(NOBODY));
        EXPECT_EQ(tw.wait_exit(), 1);
        EXPECT_EQ(tw.err(), "setns(CLONE_NEWNET): Operation not permitted\nchild failed(1)\n");
        EXPECT_FALSE(has_link(guest, "tap0"));
    }
}

// A sandbox asked for by a non-root user: after the report the parent joins
// the target's user namespace, where it is root, before the engine starts.
// As root it stays where it is.
TEST(Attach, SandboxUserNamespaceSwitch)
{
    for (bool rootless : {false, true}) {
        SCOPED_TRACE(rootless ? "as nobody" : "as root");
        std::optional<uid_t> user;
        if (rootless)
            user = NOBODY;
        Guest guest(user);
        HostNetns host;
        Tapwarden tw(host, {"--enable-sandbox", "--disable-host-loopback", pid_of(guest), "tap0"}, as(user));
        ASSERT_TRUE(tw.wait_ready()) << tw.err();
        std::string own = ns_link("/proc/" + std::to_string(tw.pid()) + "/ns/user");
        if (rootless)
            EXPECT_EQ(own, ns_link(guest.userns_path()));
        else
            EXPECT_EQ(own, ns_link("/proc/self/ns/user"));
        EXPECT_TRUE(has_link(guest, "tap0"));
        EXPECT_EQ(tw.stop(), 0);
    }
}

}  // namespace

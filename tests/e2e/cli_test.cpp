// The command line of the real binary: argument vector -> exact standard
// output, standard error and exit status.
//
// Accepted command lines go on to the child, which is pointed at targets
// that cannot be entered (a PID above any pid_max, or a file that is not a
// namespace), so the child's failure shows that the line was accepted and
// nothing outside the test is ever touched.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using e2e::run;
using e2e::run_tapwarden;
using namespace std::chrono_literals;

// Larger than any possible pid_max: the child's namespace entry fails.
const std::string NOPID = "2147483647";
// Both lines are expected for an accepted command line: the first names the namespace path that
// could not be opened, the second reports the child's status 1. The number is spelled out again
// here and not taken from NOPID, so the two constants must be changed together.
const std::string NOPID_ERR = "/proc/2147483647/ns/net: No such file or directory\nchild failed(1)\n";
// A file that exists but is no namespace: setns refuses it.
const std::string NOT_NS_ERR = "setns(CLONE_NEWNET): Invalid argument\nchild failed(1)\n";

std::string usage()
{
    return "Usage: " + e2e::tapwarden_binary() +
           " [OPTION]... PID|PATH [TAPNAME]\n"
           "User-mode networking for unprivileged network namespaces.\n"
           "\n"
           "-c, --configure          bring up the interface\n"
           "-e, --exit-fd=FD         specify the FD for terminating tapwarden\n"
           "-r, --ready-fd=FD        specify the FD to write to when the network is configured\n"
           "-m, --mtu=MTU            specify MTU (default=1500, max=65521)\n"
           "-6, --enable-ipv6        enable IPv6 (experimental)\n"
           "-a, --api-socket=PATH    specify API socket path\n"
           "--cidr=CIDR              specify network address CIDR (default=10.0.2.0/24)\n"
           "--disable-host-loopback  prohibit connecting to 127.0.0.1:* on the host namespace\n"
           "--netns-type=TYPE \t specify network namespace type ([path|pid], default=pid)\n"
           "--userns-path=PATH\t specify user namespace path\n"
           "--enable-sandbox         create a new mount namespace (and drop all caps except "
           "CAP_NET_BIND_SERVICE if running as the root)\n"
           "--enable-seccomp         enable seccomp to limit syscalls (experimental)\n"
           "--outbound-addr=IPv4     sets outbound ipv4 address to bound to (experimental)\n"
           "--outbound-addr6=IPv6    sets outbound ipv6 address to bound to (experimental)\n"
           "--disable-dns            disables 10.0.2.3 (or configured internal ip) to host dns redirect "
           "(experimental)\n"
           "--enable-slirp-tcp       carry TCP through libslirp's own TCP stack instead of host sockets\n"
           "--enable-slirp-udp       carry UDP through libslirp's own UDP sockets instead of the engine's flows\n"
           "--macaddress=MAC         specify the MAC address of the TAP (only valid with -c)\n"
           "--target-type=TYPE       specify the target type ([netns|bess], default=netns)\n"
           "--queues=N               specify the number of queues of the TAP device (default=1, max=64; "
           "BESS mode keeps one)\n"
           "-h, --help               show this help and exit\n"
           "-v, --version            show version and exit\n";
}

// Placeholder for the usage text in the table; the program name is only
// known at run time.
const std::string USAGE = "<usage>";

// One run of the binary and all it must produce. The tables fill it by position, so the order of
// the fields is part of every entry. An accepted line and a refused one usually both end with
// status 1; what tells them apart is the expected text, NOPID_ERR or NOT_NS_ERR against the usage
// text with or without a message.
struct Case {
    const char *name;
    // Starts at the first real argument, without the program name: an empty list is the run with
    // no arguments at all.
    std::vector<std::string> args;
    // A template that goes through expand(). It may mix literal text and a placeholder, as v6 +
    // USAGE does for a warning followed by the usage text.
    std::string out;
    // Also a template; "<prog>" stands where the option parser puts the program name in front of
    // its own messages. An empty string demands that nothing at all is written to standard error.
    std::string err;
    int status;
};

// Turns an expected text of the tables into the exact bytes to compare; text without a placeholder
// comes back unchanged. Each loop searches again from the start after a replacement, so it ends
// only as long as the inserted text does not itself contain the placeholder being replaced.
std::string expand(const std::string &text)
{
    std::string s = text;
    for (size_t at; (at = s.find(USAGE)) != std::string::npos;)
        s.replace(at, USAGE.size(), usage());
    // The 6 is the length of "<prog>" and must follow any change of that marker. With a binary at
    // /b/tapwarden, "<prog>: unrecognized option" becomes "/b/tapwarden: unrecognized option".
    for (size_t at; (at = s.find("<prog>")) != std::string::npos;)
        s.replace(at, 6, e2e::tapwarden_binary());
    return s;
}

// Runs each case and compares both streams and the status in full. The checks are EXPECT, not
// ASSERT, so a mismatch in one case still lets its other checks and the remaining cases run.
void check_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // All cases fail at the same source lines below, so this name is what identifies the
        // failing one.
        SCOPED_TRACE(c.name);
        e2e::RunResult r = run_tapwarden(c.args, 10s);
        EXPECT_EQ(r.out, expand(c.out));
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_EQ(r.status, c.status);
    }
}

const std::string MTU_ERR = "MTU must be a positive integer (< 65522)\n";
const std::string EXIT_FD_ERR = "exit-fd must be a non-negative integer\n";
const std::string READY_FD_ERR = "ready-fd must be a non-negative integer\n";
const std::string PID_ERR = "PID must be a positive integer\n";
const std::string QUEUES_ERR = "queues must be a positive integer (<= 64)\n";

TEST(Cli, NumericValues)
{
    check_cases({
        {"mtu max", {"-m", "65521", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"mtu min", {"--mtu=1", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"mtu sign and blank", {"--mtu= +1500", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"mtu above max", {"--mtu=65522", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        {"mtu zero", {"--mtu=0", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        {"mtu negative", {"-m", "-1", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        {"mtu trailing letter", {"-m1500a", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        {"mtu empty", {"--mtu=", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        // 2^32 + 1500: would wrap to 1500 in a 32-bit field.
        {"mtu wraps to 1500", {"--mtu=4294968796", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        {"mtu beyond long", {"--mtu=9223372036854775808", NOPID, "tap0"}, USAGE, MTU_ERR, 1},
        {"exit-fd empty is 0", {"--exit-fd=", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"exit-fd largest int", {"-e", "2147483647", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"exit-fd negative", {"--exit-fd=-1", NOPID, "tap0"}, USAGE, EXIT_FD_ERR, 1},
        // 2^32: would wrap to descriptor 0.
        {"exit-fd wraps to 0", {"--exit-fd=4294967296", NOPID, "tap0"}, USAGE, EXIT_FD_ERR, 1},
        {"exit-fd above int", {"-e2147483648", NOPID, "tap0"}, USAGE, EXIT_FD_ERR, 1},
        {"ready-fd trailing letter", {"--ready-fd=3a", NOPID, "tap0"}, USAGE, READY_FD_ERR, 1},
        {"ready-fd wraps to 3", {"-r", "4294967299", NOPID, "tap0"}, USAGE, READY_FD_ERR, 1},
        {"ready-fd beyond long", {"-r", "99999999999999999999", NOPID, "tap0"}, USAGE, READY_FD_ERR, 1},
        // The first invalid value ends the loop: later options are not seen.
        {"invalid before help", {"-m", "0", "--help"}, USAGE, MTU_ERR, 1},
        {"help before invalid", {"--help", "-m", "0"}, USAGE, "", 0},
        {"exit-fd before mtu", {"-e", "x", "-m", "0", NOPID, "tap0"}, USAGE, EXIT_FD_ERR, 1},
        {"queues min", {"--queues=1", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"queues max", {"--queues", "64", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"queues abbreviated", {"--que=8", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"queues zero", {"--queues=0", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
        {"queues above max", {"--queues=65", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
        {"queues negative", {"--queues=-4", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
        {"queues trailing letter", {"--queues=4a", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
        {"queues empty", {"--queues=", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
        // 2^32 + 4: would wrap to 4 in a 32-bit field.
        {"queues wraps to 4", {"--queues=4294967300", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
        {"queues before mtu", {"--queues=0", "-m", "0", NOPID, "tap0"}, USAGE, QUEUES_ERR, 1},
    });
}

// Covers what is left after the options. The negative PID needs the "--" before it, otherwise "-5"
// would be parsed as an option and never reach the PID check. Options are also recognised after
// positionals, which is why --mtu=0 behind the PID is still refused.
TEST(Cli, PositionalArguments)
{
    // Only the word "pid" selects PID semantics; "file" and "word" behave like "path". /dev/null
    // exists and so passes the existence check, then fails in setns, whereas 12345 is looked up as
    // a relative path, so the working directory must not contain an entry of that name.
    check_cases({
        {"pid zero", {"0", "tap0"}, USAGE, PID_ERR, 1},
        {"pid negative", {"-c", "--", "-5", "tap0"}, USAGE, PID_ERR, 1},
        {"pid trailing letter", {"12a", "tap0"}, USAGE, PID_ERR, 1},
        {"pid empty", {"", "tap0"}, USAGE, PID_ERR, 1},
        // 2^32 + 1: would wrap to PID 1, the machine's init.
        {"pid wraps to 1", {"4294967297", "tap0"}, USAGE, PID_ERR, 1},
        {"pid only", {NOPID}, USAGE, "", 1},
        {"nothing", {}, USAGE, "", 1},
        {"three positionals", {NOPID, "tap0", "extra"}, "WARNING: too many arguments\n", NOPID_ERR, 1},
        {"options after positionals", {NOPID, "--mtu=0", "tap0"}, USAGE, MTU_ERR, 1},
        {"netns target type", {"--target-type=netns", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"netns-type pid", {"--netns-type=pid", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"netns-type pid checks pid", {"--netns-type=pid", "/dev/null", "tap0"}, USAGE, PID_ERR, 1},
        {"path semantics", {"--netns-type=path", "/dev/null", "tap0"}, "", NOT_NS_ERR, 1},
        {"any word is path semantics", {"--netns-type=file", "/dev/null", "tap0"}, "", NOT_NS_ERR, 1},
        {"path missing",
         {"--netns-type=path", "/nonexistent/ns", "tap0"},
         USAGE,
         "existing path expected when --netns-type=path: No such file or directory\n",
         1},
        {"path semantics takes no pid",
         {"--netns-type=word", "12345", "tap0"},
         USAGE,
         "existing path expected when --netns-type=path: No such file or directory\n",
         1},
    });
}

TEST(Cli, TargetTypes)
{
    const std::string bess_warn = "WARNING: BESS mode is experimental\n";
    check_cases({
        {"upper-case bess", {"--target-type=BESS", "/tmp/x.sock"}, USAGE,
         "--target-type must be either \"netns\" or \"bess\"\n", 1},
        {"unknown type", {"--target-type=tap", NOPID, "tap0"}, USAGE,
         "--target-type must be either \"netns\" or \"bess\"\n", 1},
        {"bess without path", {"--target-type=bess"}, USAGE, "", 1},
        {"bess two paths", {"--target-type=bess", "/tmp/a", "/tmp/b"}, USAGE, "too many arguments\n", 1},
        {"bess configure", {"--target-type=bess", "-c", "/tmp/a"}, USAGE,
         "--configure conflicts with --target-type=bess\n", 1},
        {"bess netns-type pid", {"--target-type=bess", "--netns-type=pid", "/tmp/a"}, USAGE,
         "--netns-type conflicts with --target-type=bess\n", 1},
        {"bess userns-path", {"--target-type=bess", "--userns-path=/proc/self/ns/user", "/tmp/a"}, USAGE,
         "--userns-path conflicts with --target-type=bess\n", 1},
        {"bess first conflict only",
         {"--target-type=bess", "-c", "--netns-type=path", "--userns-path=/proc/self/ns/user", "/tmp/a"},
         USAGE, "--configure conflicts with --target-type=bess\n", 1},
        {"bess accepted", {"--target-type=bess", "/nonexistent/dir/x.sock"}, bess_warn,
         "child_bess: bind: No such file or directory\nchild failed(1)\n", 1},
        // One connection whatever the queues: no conflict.
        {"bess with queues", {"--target-type=bess", "--queues=4", "/nonexistent/dir/x.sock"}, bess_warn,
         "child_bess: bind: No such file or directory\nchild failed(1)\n", 1},
        {"bess checks queues", {"--queues=65", "--target-type=bess", "/nonexistent/dir/x.sock"}, USAGE,
         QUEUES_ERR, 1},
        {"macaddress without configure",
         {"--macaddress=de:ad:be:ef:00:01", "--target-type=BESS"},
         USAGE,
         "--macaddr cannot be specified when --configure or -c is not specified\n",
         1},
        {"macaddress with configure",
         {"-c", "--macaddress=de:ad:be:ef:00:01", NOPID, "tap0"}, "", NOPID_ERR, 1},
    });
}

// Warnings belong to standard output and do not stop the run. They appear once per occurrence of
// the option, hence v6 + v6 for -6 given together with its long form.
TEST(Cli, WarningsAliasesAndAbbreviations)
{
    const std::string v6 = "WARNING: Support for IPv6 is experimental\n";
    // A long option may be shortened to any unique prefix, so --mt means --mtu and takes the next
    // argument as its value. "--enable" matches five options and is refused with a list of them in
    // a fixed order; a further option starting with --enable changes that expected text.
    check_cases({
        {"ipv6 twice", {"-6", "--enable-ipv6", NOPID, "tap0"}, v6 + v6, NOPID_ERR, 1},
        {"no-host-loopback",
         {"--no-host-loopback", NOPID, "tap0"},
         "WARNING: --no-host-loopback is deprecated and will be removed in future releases, please use "
         "--disable-host-loopback instead.\n",
         NOPID_ERR,
         1},
        {"create-sandbox",
         {"--create-sandbox", NOPID, "tap0"},
         "WARNING: --create-sandbox is deprecated and will be removed in future releases, please use "
         "--enable-sandbox instead.\n",
         NOPID_ERR,
         1},
        {"seccomp and outbound",
         {"--enable-seccomp", "--outbound-addr=127.0.0.1", "--outbound-addr6=::1", NOPID, "tap0"},
         "WARNING: Support for seccomp is experimental\n"
         "WARNING: Support for --outbound-addr is experimental\n"
         "WARNING: Support for --outbound-addr6 is experimental\n",
         NOPID_ERR,
         1},
        {"slirp tcp, no warning", {"--enable-slirp-tcp", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"slirp udp, no warning", {"--enable-slirp-udp", NOPID, "tap0"}, "", NOPID_ERR, 1},
        // The warnings printed before a rejection are followed by the usage text.
        {"warning then rejection", {"-6", "--mtu=0", NOPID, "tap0"}, v6 + USAGE, MTU_ERR, 1},
        {"abbreviated macaddress", {"-c", "--macaddr=02:00:00:00:00:01", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"abbreviated option with next value", {"--mt", "1400", NOPID, "tap0"}, "", NOPID_ERR, 1},
        {"ambiguous prefix",
         {"--enable", NOPID, "tap0"},
         USAGE,
         "<prog>: option '--enable' is ambiguous; possibilities: '--enable-ipv6' '--enable-sandbox' "
         "'--enable-seccomp' '--enable-slirp-tcp' '--enable-slirp-udp'\n",
         1},
        {"unknown option", {"--bogus", NOPID, "tap0"}, USAGE, "<prog>: unrecognized option '--bogus'\n", 1},
        {"missing value", {NOPID, "tap0", "-m"}, USAGE, "<prog>: option requires an argument -- 'm'\n", 1},
        {"value on a flag", {"--configure=yes", NOPID, "tap0"}, USAGE,
         "<prog>: option '--configure' doesn't allow an argument\n", 1},
    });
}

// The existence check refuses the run before any child is started. In the accepted case the path
// is the test's own user namespace, and the failure expected is still the one for the PID's
// network namespace.
TEST(Cli, UsernsPath)
{
    check_cases({
        {"missing", {"--userns-path=/nonexistent/user", NOPID, "tap0"}, USAGE,
         "userns path doesn't exist: /nonexistent/user\n", 1},
        // Checked while the options are read: a later valid value is too late.
        {"missing then existing",
         {"--userns-path=/nonexistent/user", "--userns-path=/proc/self/ns/user", NOPID, "tap0"},
         USAGE,
         "userns path doesn't exist: /nonexistent/user\n",
         1},
        {"existing", {"--userns-path=/proc/self/ns/user", NOPID, "tap0"}, "", NOPID_ERR, 1},
    });
}

TEST(Cli, HelpAndVersion)
{
    e2e::RunResult help = run_tapwarden({"-h"});
    EXPECT_EQ(help.out, usage());
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);

    // The versions to expect are asked from pkg-config at run time, so the test follows the
    // installed libraries. Without these answers the comparisons below would mean nothing, hence
    // the ASSERTs.
    e2e::RunResult slirp = run({"pkg-config", "--modversion", "slirp"});
    e2e::RunResult seccomp = run({"pkg-config", "--modversion", "libseccomp"});
    ASSERT_EQ(slirp.status, 0);
    ASSERT_EQ(seccomp.status, 0);

    // "--vers" is an abbreviation of --version. The invalid --mtu=0 behind each flag proves that
    // the program exits at the version option without reading further.
    for (const char *flag : {"--version", "-v", "--vers"}) {
        SCOPED_TRACE(flag);
        e2e::RunResult r = run_tapwarden({flag, "--mtu=0"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        std::smatch m;
        // regex_match must cover the whole output, so an extra or missing line fails. The groups
        // are 1 the commit, 2 the libslirp version and 3 the libseccomp version; m refers into
        // r.out, which therefore has to stay alive and unchanged while the groups are read.
        ASSERT_TRUE(std::regex_match(r.out, m,
                                     std::regex("tapwarden version 1\\.2\\.0\n"
                                                "commit: ([0-9a-f]{40})\n"
                                                "libslirp: ([^\n]+)\n"
                                                "SLIRP_CONFIG_VERSION_MAX: 4\n"
                                                "libseccomp: ([0-9]+\\.[0-9]+\\.[0-9]+)\n")))
            << r.out;
        // The newline is added because the captured pkg-config output still ends with one.
        EXPECT_EQ(m[2].str() + "\n", slirp.out);
        EXPECT_EQ(m[3].str() + "\n", seccomp.out);
        // The commit is one of this checkout's commits.
        e2e::RunResult known = run({"git", "-C", TW_SOURCE_DIR, "cat-file", "-e", m[1].str() + "^{commit}"});
        // git cat-file -e exits with 0 only if the object exists, and the ^{commit} suffix makes
        // the hash of a file or tree fail as well.
        EXPECT_EQ(known.status, 0) << m[1].str();
    }
}

}  // namespace

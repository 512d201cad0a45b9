// The command line: the option table, the value checks, the checks on the
// combination of options and on the positional arguments, and the usage and
// version texts. Every rejection ends the process here with the usage text
// and status 1; --help and --version end it with status 0.
#include "launcher/options.hpp"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <seccomp.h>
#include <slirp/libslirp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "attach/handover.hpp"
#include "commit_id.hpp"
#include "plan/network_plan.hpp"

namespace {

constexpr const char *VERSION = "1.2.0";
constexpr const char *DEFAULT_NETNS_TYPE = "pid";
constexpr const char *DEFAULT_TARGET_TYPE = "netns";
constexpr int DEFAULT_MTU = 1500;
constexpr long MAX_MTU = 65521;
constexpr int DEFAULT_QUEUES = 1;
// As many queues as one hand-over carries; the rejection's text names it.
constexpr long MAX_QUEUES = static_cast<long>(HANDOVER_MAX_FDS);
static_assert(MAX_QUEUES == 64);

// Codes of the long-only options, outside the character range.
enum long_code {
    OPT_CIDR = 0x100,
    OPT_DISABLE_HOST_LOOPBACK,
    OPT_NO_HOST_LOOPBACK,
    OPT_NETNS_TYPE,
    OPT_USERNS_PATH,
    OPT_ENABLE_SANDBOX,
    OPT_CREATE_SANDBOX,
    OPT_ENABLE_SECCOMP,
    OPT_OUTBOUND_ADDR,
    OPT_OUTBOUND_ADDR6,
    OPT_DISABLE_DNS,
    OPT_ENABLE_SLIRP_TCP,
    OPT_ENABLE_SLIRP_UDP,
    OPT_MACADDRESS,
    OPT_TARGET_TYPE,
    OPT_QUEUES,
};

const struct option LONG_OPTIONS[] = {
    {"configure", no_argument, nullptr, 'c'},
    {"exit-fd", required_argument, nullptr, 'e'},
    {"ready-fd", required_argument, nullptr, 'r'},
    {"mtu", required_argument, nullptr, 'm'},
    {"cidr", required_argument, nullptr, OPT_CIDR},
    {"disable-host-loopback", no_argument, nullptr, OPT_DISABLE_HOST_LOOPBACK},
    {"no-host-loopback", no_argument, nullptr, OPT_NO_HOST_LOOPBACK},
    {"netns-type", required_argument, nullptr, OPT_NETNS_TYPE},
    {"userns-path", required_argument, nullptr, OPT_USERNS_PATH},
    {"api-socket", required_argument, nullptr, 'a'},
    {"enable-ipv6", no_argument, nullptr, '6'},
    {"enable-sandbox", no_argument, nullptr, OPT_ENABLE_SANDBOX},
    {"create-sandbox", no_argument, nullptr, OPT_CREATE_SANDBOX},
    {"enable-seccomp", no_argument, nullptr, OPT_ENABLE_SECCOMP},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"outbound-addr", required_argument, nullptr, OPT_OUTBOUND_ADDR},
    {"outbound-addr6", required_argument, nullptr, OPT_OUTBOUND_ADDR6},
    {"disable-dns", no_argument, nullptr, OPT_DISABLE_DNS},
    {"enable-slirp-tcp", no_argument, nullptr, OPT_ENABLE_SLIRP_TCP},
    {"enable-slirp-udp", no_argument, nullptr, OPT_ENABLE_SLIRP_UDP},
    {"macaddress", required_argument, nullptr, OPT_MACADDRESS},
    {"target-type", required_argument, nullptr, OPT_TARGET_TYPE},
    {"queues", required_argument, nullptr, OPT_QUEUES},
    {nullptr, 0, nullptr, 0},
};

// String values are only remembered while the options are read; the copies
// into the record are made once the loop is done.
struct remembered {
    // These point into argv and are not owned. A repeated option just overwrites the pointer, so
    // the last one wins and nothing leaks.
    const char *cidr;
    const char *netns_type;
    const char *userns_path;
    const char *api_socket;
    const char *outbound_addr;
    const char *outbound_addr6;
    const char *macaddress;
    const char *target_type;
};

// Prints message (if any), the usage text, releases the record, exits 1.
[[noreturn]] void reject(const char *progname, options *opt, const char *message)
{
    // Callers pass null when a diagnostic is already out or the usage text says enough. The
    // message goes to stderr, the usage text to stdout.
    if (message != nullptr)
        fputs(message, stderr);
    print_usage(progname);
    // Works at any stage of parsing, because options_init has made the fields not yet filled null.
    options_release(opt);
    exit(EXIT_FAILURE);
}

// Converts text with strtol and checks it against [min, max] before anything
// is stored, so a value beyond the field's range cannot wrap into it.
// Returns 0 and sets *value, or -1.
int parse_number(const char *text, long min, long max, long *value)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Three separate checks: errno catches what does not fit a long, *end catches trailing text
    // such as "1500x", and the bounds catch the rest, for example 70000 as an MTU. The limits the
    // callers pass make their narrowing casts lossless.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return -1;
    *value = v;
    return 0;
}

// A copy of an option's text, or null for null. Running out of memory this
// early ends the program: an option silently read as "not given" would
// change what the program does.
char *copy(const char *s)
{
    // Passing null through lets parse_options copy each value without asking whether the option
    // was given.
    if (s == nullptr)
        return nullptr;
    char *text = strdup(s);
    if (text == nullptr) {
        perror("cannot copy the command line");
        exit(EXIT_FAILURE);
    }
    return text;
}

}  // namespace

void options_init(options *opt)
{
    memset(opt, 0, sizeof(*opt));
    opt->exit_fd = -1;
    opt->ready_fd = -1;
    opt->mtu = DEFAULT_MTU;
    opt->queues = DEFAULT_QUEUES;
}

void options_release(options *opt)
{
    // Holds the addresses of the fields, not their values, so that the loop can clear them as
    // well. A string field added to the record must be added here or its copy leaks.
    char **fields[] = {&opt->tapname,       &opt->cidr,           &opt->api_socket, &opt->netns_type,
                       &opt->netns_path,    &opt->userns_path,    &opt->outbound_addr,
                       &opt->outbound_addr6, &opt->macaddress,    &opt->target_type,
                       &opt->bess_socket_path};
    for (char **field : fields) {
        // free accepts null, so fields that were not given need no test, and the clearing below
        // makes a second call harmless.
        free(*field);
        *field = nullptr;
    }
}

size_t frame_queue_count(const options *opt)
{
    if (opt->target_type != nullptr && strcmp(opt->target_type, "bess") == 0)
        return 1;
    return opt->queues;
}

void print_usage(const char *progname)
{
    printf("Usage: %s [OPTION]... PID|PATH [TAPNAME]\n", progname);
    printf("User-mode networking for unprivileged network namespaces.\n\n");
    printf("-c, --configure          bring up the interface\n");
    printf("-e, --exit-fd=FD         specify the FD for terminating tapwarden\n");
    printf("-r, --ready-fd=FD        specify the FD to write to when the network is configured\n");
    printf("-m, --mtu=MTU            specify MTU (default=%d, max=65521)\n", DEFAULT_MTU);
    printf("-6, --enable-ipv6        enable IPv6 (experimental)\n");
    printf("-a, --api-socket=PATH    specify API socket path\n");
    printf("--cidr=CIDR              specify network address CIDR (default=%s)\n", DEFAULT_CIDR);
    printf("--disable-host-loopback  prohibit connecting to 127.0.0.1:* on the host namespace\n");
    printf("--netns-type=TYPE \t specify network namespace type ([path|pid], default=%s)\n",
           DEFAULT_NETNS_TYPE);
    printf("--userns-path=PATH\t specify user namespace path\n");
    printf("--enable-sandbox         create a new mount namespace (and drop all caps except "
           "CAP_NET_BIND_SERVICE if running as the root)\n");
    printf("--enable-seccomp         enable seccomp to limit syscalls (experimental)\n");
    printf("--outbound-addr=IPv4     sets outbound ipv4 address to bound to (experimental)\n");
    printf("--outbound-addr6=IPv6    sets outbound ipv6 address to bound to (experimental)\n");
    printf("--disable-dns            disables 10.0.2.3 (or configured internal ip) to host dns "
           "redirect (experimental)\n");
    printf("--enable-slirp-tcp       carry TCP through libslirp's own TCP stack instead of host sockets\n");
    printf("--enable-slirp-udp       carry UDP through libslirp's own UDP sockets instead of the engine's flows\n");
    printf("--macaddress=MAC         specify the MAC address of the TAP (only valid with -c)\n");
    printf("--target-type=TYPE       specify the target type ([netns|bess], default=%s)\n",
           DEFAULT_TARGET_TYPE);
    printf("--queues=N               specify the number of queues of the TAP device (default=%d, max=%ld; "
           "BESS mode keeps one)\n",
           DEFAULT_QUEUES, MAX_QUEUES);
    printf("-h, --help               show this help and exit\n");
    printf("-v, --version            show version and exit\n");
}

void print_version(void)
{
    // The libseccomp and libslirp versions are asked of the libraries at run time, whereas
    // SLIRP_CONFIG_VERSION_MAX is fixed by the header at build time, so the two libslirp lines can
    // describe different releases.
    const struct scmp_version *seccomp = seccomp_version();
    printf("tapwarden version %s\n", VERSION);
    printf("commit: %s\n", TAPWARDEN_COMMIT);
    printf("libslirp: %s\n", slirp_version_string());
    printf("SLIRP_CONFIG_VERSION_MAX: %d\n", SLIRP_CONFIG_VERSION_MAX);
    if (seccomp != nullptr)
        printf("libseccomp: %d.%d.%d\n", seccomp->major, seccomp->minor, seccomp->micro);
}

void parse_options(int argc, char **argv, options *opt)
{
    // An empty argument vector (argc 0) is possible through execve.
    const char *progname = argc > 0 && argv[0] != nullptr ? argv[0] : "tapwarden";
    remembered r = {};
    long value = 0;
    int c;

    while ((c = getopt_long(argc, argv, "ce:r:m:a:6hv", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'c':
            opt->configure = true;
            break;
        case 'e':
            if (parse_number(optarg, 0, INT_MAX, &value) < 0)
                reject(progname, opt, "exit-fd must be a non-negative integer\n");
            opt->exit_fd = static_cast<int>(value);
            break;
        case 'r':
            if (parse_number(optarg, 0, INT_MAX, &value) < 0)
                reject(progname, opt, "ready-fd must be a non-negative integer\n");
            opt->ready_fd = static_cast<int>(value);
            break;
        case 'm':
            if (parse_number(optarg, 1, MAX_MTU, &value) < 0)
                reject(progname, opt, "MTU must be a positive integer (< 65522)\n");
            opt->mtu = static_cast<uint32_t>(value);
            break;
        case OPT_CIDR:
            r.cidr = optarg;
            break;
        case OPT_NO_HOST_LOOPBACK:
            printf("WARNING: --no-host-loopback is deprecated and will be removed in future releases, "
                   "please use --disable-host-loopback instead.\n");
            [[fallthrough]];
        case OPT_DISABLE_HOST_LOOPBACK:
            opt->disable_host_loopback = true;
            break;
        case OPT_NETNS_TYPE:
            r.netns_type = optarg;
            break;
        case OPT_USERNS_PATH:
            r.userns_path = optarg;
            if (access(optarg, F_OK) < 0) {
                fprintf(stderr, "userns path doesn't exist: %s\n", optarg);
                reject(progname, opt, nullptr);
            }
            break;
        case 'a':
            r.api_socket = optarg;
            break;
        case '6':
            opt->enable_ipv6 = true;
            printf("WARNING: Support for IPv6 is experimental\n");
            break;
        case OPT_CREATE_SANDBOX:
            printf("WARNING: --create-sandbox is deprecated and will be removed in future releases, "
                   "please use --enable-sandbox instead.\n");
            [[fallthrough]];
        case OPT_ENABLE_SANDBOX:
            opt->enable_sandbox = true;
            break;
        case OPT_ENABLE_SECCOMP:
            printf("WARNING: Support for seccomp is experimental\n");
            opt->enable_seccomp = true;
            break;
        case 'h':
            print_usage(progname);
            exit(EXIT_SUCCESS);
        case 'v':
            print_version();
            exit(EXIT_SUCCESS);
        case OPT_OUTBOUND_ADDR:
            printf("WARNING: Support for --outbound-addr is experimental\n");
            r.outbound_addr = optarg;
            break;
        case OPT_OUTBOUND_ADDR6:
            printf("WARNING: Support for --outbound-addr6 is experimental\n");
            r.outbound_addr6 = optarg;
            break;
        case OPT_DISABLE_DNS:
            opt->disable_dns = true;
            break;
        case OPT_ENABLE_SLIRP_TCP:
            opt->enable_slirp_tcp = true;
            break;
        case OPT_ENABLE_SLIRP_UDP:
            opt->enable_slirp_udp = true;
            break;
        case OPT_MACADDRESS:
            r.macaddress = optarg;
            break;
        case OPT_TARGET_TYPE:
            r.target_type = optarg;
            break;
        case OPT_QUEUES:
            if (parse_number(optarg, 1, MAX_QUEUES, &value) < 0)
                reject(progname, opt, "queues must be a positive integer (<= 64)\n");
            opt->queues = static_cast<uint32_t>(value);
            break;
        default:
            // getopt_long has printed its own diagnostic.
            reject(progname, opt, nullptr);
        }
    }

    opt->cidr = copy(r.cidr);
    opt->netns_type = copy(r.netns_type);
    opt->userns_path = copy(r.userns_path);
    opt->api_socket = copy(r.api_socket);
    opt->outbound_addr = copy(r.outbound_addr);
    opt->outbound_addr6 = copy(r.outbound_addr6);
    if (r.macaddress != nullptr) {
        if (!opt->configure)
            reject(progname, opt, "--macaddr cannot be specified when --configure or -c is not specified\n");
        opt->macaddress = copy(r.macaddress);
    }
    opt->target_type = copy(r.target_type);

    int npos = argc - optind;
    char **pos = argv + optind;

    if (opt->target_type != nullptr && strcmp(opt->target_type, "bess") == 0) {
        if (npos < 1)
            reject(progname, opt, nullptr);
        if (npos > 1)
            reject(progname, opt, "too many arguments\n");
        opt->bess_socket_path = copy(pos[0]);
        if (opt->configure)
            reject(progname, opt, "--configure conflicts with --target-type=bess\n");
        if (opt->netns_type != nullptr)
            reject(progname, opt, "--netns-type conflicts with --target-type=bess\n");
        if (opt->userns_path != nullptr)
            reject(progname, opt, "--userns-path conflicts with --target-type=bess\n");
        printf("WARNING: BESS mode is experimental\n");
        return;
    }
    if (opt->target_type != nullptr && strcmp(opt->target_type, "netns") != 0)
        reject(progname, opt, "--target-type must be either \"netns\" or \"bess\"\n");

    if (npos < 2)
        reject(progname, opt, nullptr);
    if (npos > 2)
        printf("WARNING: too many arguments\n");
    if (opt->netns_type != nullptr && strcmp(opt->netns_type, "pid") != 0) {
        opt->netns_path = copy(pos[0]);
        if (access(opt->netns_path, F_OK) < 0) {
            perror("existing path expected when --netns-type=path");
            reject(progname, opt, nullptr);
        }
    } else {
        if (parse_number(pos[0], 1, INT_MAX, &value) < 0)
            reject(progname, opt, "PID must be a positive integer\n");
        opt->target_pid = static_cast<pid_t>(value);
    }
    opt->tapname = copy(pos[1]);
}

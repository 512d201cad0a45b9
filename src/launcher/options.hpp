// The parsed command line. Filled once by parse_options before the process
// splits; both processes then hold their own copy and release its strings.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The command line. Every string field is either null (not given) or a
// strdup'ed copy owned by the record; options_release frees them.
struct options {
    char *tapname;          // TAP device name (netns mode, second positional)
    char *cidr;             // --cidr; null means "10.0.2.0/24"
    char *api_socket;       // -a/--api-socket path
    char *netns_type;       // --netns-type
    char *netns_path;       // namespace file (path semantics)
    char *userns_path;      // --userns-path
    char *outbound_addr;    // --outbound-addr
    char *outbound_addr6;   // --outbound-addr6
    pid_t target_pid;       // target process; 0 when none
    int exit_fd;            // -e/--exit-fd; -1 when none
    int ready_fd;           // -r/--ready-fd; -1 when none
    uint32_t mtu;           // -m/--mtu; 1500 by default
    uint32_t queues;        // --queues: queues of the TAP device, 1 to 64; 1 by default
    bool configure;
    bool disable_host_loopback;
    bool enable_ipv6;
    bool enable_sandbox;
    bool enable_seccomp;
    bool disable_dns;
    bool enable_slirp_tcp;  // --enable-slirp-tcp: TCP through libslirp's own stack
    bool enable_slirp_udp;  // --enable-slirp-udp: UDP through libslirp's own sockets
    char *macaddress;       // --macaddress
    char *target_type;      // --target-type; null means netns mode
    char *bess_socket_path; // BESS mode: the positional argument
};

// Sets the record to its defaults: all zero, exit_fd and ready_fd -1, mtu
// 1500, queues 1.
void options_init(options *opt);

// Reads the command line into opt. Returns only when it is accepted; a
// rejection prints its message and the usage text and exits with status 1,
// --help and --version exit with status 0.
void parse_options(int argc, char **argv, options *opt);

// How many frame descriptors the child hands over and the engine serves:
// the queues of the TAP device, and one in BESS mode (one connection),
// whatever --queues says.
size_t frame_queue_count(const options *opt);

// The usage text, on standard output, for the given program name.
void print_usage(const char *progname);

// The version text, on standard output.
void print_version(void);

// Frees every string of the record and clears the field. Safe to call twice.
void options_release(options *opt);

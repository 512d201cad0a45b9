// Fuzz target for the control request handler: each input is one request,
// written by a client to a real listening socket and served by api_handler
// against a real libslirp instance. Every reply must be one JSON object of
// the known shapes, and the registry must keep its invariants (ids distinct,
// increasing, below next_id). Forwards bind real ports, so the target first
// moves itself into a private network namespace with only lo (in a new user
// namespace when it is not root), and it drops
// all forwards once there are many, to keep descriptors bounded.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "fuzz_netns.hpp"
#include "api/connection.hpp"
#include "api/forward.hpp"
#include "api/socket.hpp"
#include "json/reader.hpp"
#include "plan/network_plan.hpp"
#include "plan/test_network.hpp"

namespace {

constexpr size_t LONGEST_INPUT = 6000;   // beyond the 4096-byte limit
constexpr unsigned MAX_FORWARDS = 32;

Slirp *slirp;
api_ctx *ctx;
int listen_fd = -1;
network_config cfg;
std::string path;

ssize_t send_packet(const void *, size_t len, void *) { return static_cast<ssize_t>(len); }
void guest_error(const char *, void *) {}
int64_t clock_ns(void *) { return 0; }
int timer_token;
void *timer_new(SlirpTimerCb, void *, void *) { return &timer_token; }
void timer_free(void *, void *) {}
void timer_mod(void *, int64_t, void *) {}
void fd_noop(int, void *) {}
void notify(void *) {}

const SlirpCb callbacks = {send_packet, guest_error, clock_ns, timer_new, timer_free, timer_mod,
                           fd_noop,     fd_noop,     notify,   nullptr,   nullptr};


bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

void check_reply(const std::string &reply, size_t request_size, int rc)
{
    if (request_size >= API_REQUEST_BUFFER_SIZE) {
        if (rc != -1 || reply != "{\"error\":{\"desc\":\"bad request: too large message\"}}")
            abort();
        return;
    }
    if (rc != static_cast<int>(reply.size()))
        abort();
    if (!starts_with(reply, "{\"error\":{\"desc\":\"") && !starts_with(reply, "{\"return\":{") &&
        !starts_with(reply, "{\"entries\":["))
        abort();
    json_value *doc = json_parse_text(reply.c_str());
    if (!doc || !json_object(doc))
        abort();
    json_free_value(doc);
}

void check_registry()
{
    int last = 0;
    for (GList *l = ctx->forwards; l; l = l->next) {
        const hostfwd_entry *e = static_cast<const hostfwd_entry *>(l->data);
        if (e->id <= last || e->id >= ctx->next_id || e->host_port < 1 || e->host_port > 65535 ||
            e->guest_port < 1 || e->guest_port > 65535 || (e->is_udp != 0 && e->is_udp != 1))
            abort();
        last = e->id;
    }
}

void drop_forwards()
{
    while (ctx->forwards) {
        hostfwd_entry *e = static_cast<hostfwd_entry *>(ctx->forwards->data);
        forward_close(slirp, e, nullptr);
        api_forward_unregister(ctx, e);
    }
}

std::string dir_path;

void remove_socket()
{
    unlink(path.c_str());
    rmdir(dir_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_private_netns("api_handler_fuzz");
    signal(SIGPIPE, SIG_IGN);
    // The handler logs every request; the sanitizers write their reports to
    // descriptor 2 directly and libFuzzer keeps the stream it started with,
    // so only the program's own messages are silenced here.
    stderr = fopen("/dev/null", "w");
    cfg = plan_test::default_network_config();
    // IPv6 guest addresses are accepted only with IPv6 on.
    cfg.enable_ipv6 = true;
    SlirpConfig sc = plan_test::minimal_slirp_config(cfg);
    slirp = slirp_new(&sc, &callbacks, nullptr);
    ctx = api_ctx_alloc(&cfg);
    char dir[] = "/tmp/tw-api-fuzz-XXXXXX";
    if (!slirp || !ctx || !mkdtemp(dir))
        fuzz_die("api_handler_fuzz: set-up");
    dir_path = dir;
    path = dir_path + "/api.sock";
    listen_fd = api_bindlisten(path.c_str());
    if (listen_fd < 0)
        fuzz_die("api_handler_fuzz: api_bindlisten");
    atexit(remove_socket);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > LONGEST_INPUT)
        return -1;
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    if (client < 0)
        fuzz_die("socket");
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    if (connect(client, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        fuzz_die("connect");
    if (size && write(client, data, size) != static_cast<ssize_t>(size))
        fuzz_die("write");
    shutdown(client, SHUT_WR);
    int rc = api_handler(slirp, listen_fd, ctx);
    std::string reply;
    char buf[16384];
    for (ssize_t n; (n = read(client, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    close(client);
    check_reply(reply, size, rc);
    check_registry();
    if (g_list_length(ctx->forwards) > MAX_FORWARDS)
        drop_forwards();
    return 0;
}

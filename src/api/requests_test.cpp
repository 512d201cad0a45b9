// Requests against a real libslirp instance over a real listening socket.
#include "api/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "api/harness_test.hpp"
#include "plan/test_network.hpp"
#include "api/socket.hpp"

namespace {

using api_test::Exchange;
using api_test::Harness;

// These texts are compared byte for byte with what the client receives, so spacing, key order and
// the absence of a trailing newline all count. A changed message in the handler must be changed
// here too.
const std::string TOO_LARGE = R"({"error":{"desc":"bad request: too large message"}})";
const std::string NOT_JSON = R"({"error":{"desc":"bad request: cannot parse JSON"}})";
const std::string NOT_OBJECT = R"({"error":{"desc":"bad request: json_object() failed"}})";
const std::string NO_EXECUTE = R"({"error":{"desc":"bad request: no execute found"}})";
const std::string UNKNOWN = R"({"error":{"desc":"bad request: unknown execute"}})";
const std::string BAD_PROTO = R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.proto"}})";
const std::string BAD_HOST_ADDR = R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_addr"}})";
const std::string BAD_HOST_PORT = R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.host_port"}})";
const std::string BAD_GUEST_ADDR = R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.guest_addr"}})";
const std::string BAD_GUEST_PORT = R"({"error":{"desc":"bad request: add_hostfwd: bad arguments.guest_port"}})";
const std::string ADD_REFUSED = R"({"error":{"desc":"bad request: add_hostfwd: slirp_add_hostfwd failed"}})";
const std::string BAD_ID = R"({"error":{"desc":"bad request: remove_hostfwd: bad arguments.id"}})";
const std::string REMOVED = R"({"return":{}})";
const std::string EMPTY_LIST = R"({"entries":[]})";
// At 26 bytes this is the shortest valid request used here. The size tests pad it with spaces,
// which JSON ignores after the document, to reach an exact length.
const std::string LIST = R"({"execute":"list_hostfwd"})";

// An add request with the given arguments object text.
std::string add(const std::string &args)
{
    // The arguments are spliced in as raw JSON text without quoting or checking, so a caller can
    // also send something that is no object: add("5") gives "arguments":5.
    return R"({"execute":"add_hostfwd","arguments":)" + args + "}";
}

// Takes the id as JSON text rather than as an int, so that the tests can send values an int cannot
// hold: 1.9, 1e10, or "1" with its quotes.
std::string remove_id(const std::string &id)
{
    return R"({"execute":"remove_hostfwd","arguments":{"id":)" + id + "}}";
}

// A TCP connection to 127.0.0.1:port succeeds (someone listens there).
bool tcp_accepts(int port)
{
    // The port is probed with a real connection. On loopback a port without a listener refuses at
    // once, so the blocking connect does not stall the test.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen queue, so this succeeds even though
    // nobody has called accept on the forward yet. The probe needs no running event loop for that
    // reason.
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// One exchange of a table-driven test: the request is sent as it stands and the reply must match
// in full. The first field only labels a failure, which matters because the loops share one EXPECT
// for all rows.
struct Row {
    const char *what;
    std::string request;
    std::string reply;
};

// Requests that leave the registry untouched, with their exact replies.
TEST(ApiHandler, RefusalsAndStatelessRequests)
{
    // The skip returns from the test before anything is set up. The tests bind fixed ports, some
    // below 1024, so they need a network namespace where no other program holds them.
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    const std::vector<Row> rows = {
        {"4095 bytes", LIST + std::string(4095 - LIST.size(), ' '), EMPTY_LIST},
        {"empty", "", NOT_JSON},
        {"not json", "hello", NOT_JSON},
        {"half an object", R"({"execute":)", NOT_JSON},
        {"byte-order mark", "\xEF\xBB\xBF" + LIST, EMPTY_LIST},
        {"trailing text", LIST + "garbage]]", EMPTY_LIST},
        {"array root", R"([{"execute":"list_hostfwd"}])", NOT_OBJECT},
        {"string root", R"("list_hostfwd")", NOT_OBJECT},
        {"no execute", R"({"arguments":{}})", NO_EXECUTE},
        {"numeric execute", R"({"execute":5})", NO_EXECUTE},
        {"null execute", R"({"execute":null})", NO_EXECUTE},
        {"case of the command", R"({"execute":"Add_hostfwd"})", UNKNOWN},
        {"upper case list", R"({"execute":"LIST_HOSTFWD"})", UNKNOWN},
        {"command with a NUL inside", R"({"execute":"list_hostfwd\u0000"})", UNKNOWN},
        {"other command", R"({"execute":"quit"})", UNKNOWN},
        {"add without arguments", R"({"execute":"add_hostfwd"})", BAD_PROTO},
        {"arguments not an object", add("5"), BAD_PROTO},
        {"no proto", add(R"({"host_port":80,"guest_port":80})"), BAD_PROTO},
        {"numeric proto", add(R"({"proto":6,"host_port":80,"guest_port":80})"), BAD_PROTO},
        {"proto in capitals", add(R"({"proto":"TCP","host_port":80,"guest_port":80})"), BAD_PROTO},
        {"proto with a NUL inside", add(R"({"proto":"tcp\u0000x","host_port":80,"guest_port":80})"), BAD_PROTO},
        {"everything bad: proto first",
         add(R"({"proto":"sctp","host_addr":"x","host_port":0,"guest_addr":"y","guest_port":0})"), BAD_PROTO},
        {"then host_addr", add(R"({"proto":"tcp","host_addr":"x","host_port":0,"guest_addr":"y","guest_port":0})"),
         BAD_HOST_ADDR},
        {"then host_port", add(R"({"proto":"tcp","host_port":0,"guest_addr":"y","guest_port":0})"), BAD_HOST_PORT},
        {"then guest_addr", add(R"({"proto":"tcp","host_port":1,"guest_addr":"y","guest_port":0})"), BAD_GUEST_ADDR},
        {"then guest_port", add(R"({"proto":"tcp","host_port":1,"guest_port":0})"), BAD_GUEST_PORT},
        {"malformed IPv6 host_addr", add(R"({"proto":"tcp","host_addr":":::1","host_port":80,"guest_port":80})"),
         BAD_HOST_ADDR},
        {"short host_addr", add(R"({"proto":"udp","host_addr":"1.2.3","host_port":80,"guest_port":80})"),
         BAD_HOST_ADDR},
        {"host_port missing", add(R"({"proto":"tcp","guest_port":80})"), BAD_HOST_PORT},
        {"host_port as text", add(R"({"proto":"tcp","host_port":"80","guest_port":80})"), BAD_HOST_PORT},
        {"host_port 0.4", add(R"({"proto":"tcp","host_port":0.4,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port 0", add(R"({"proto":"tcp","host_port":0,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port -0.9", add(R"({"proto":"tcp","host_port":-0.9,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port -1", add(R"({"proto":"tcp","host_port":-1,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port 65536", add(R"({"proto":"tcp","host_port":65536,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port 70000", add(R"({"proto":"udp","host_port":70000,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port 1e300", add(R"({"proto":"tcp","host_port":1e300,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port -1e300", add(R"({"proto":"tcp","host_port":-1e300,"guest_port":80})"), BAD_HOST_PORT},
        {"host_port 4294967377 (80 in the low bits)",
         add(R"({"proto":"tcp","host_port":4294967377,"guest_port":80})"), BAD_HOST_PORT},
        {"guest_addr as garbage", add(R"({"proto":"tcp","host_port":80,"guest_addr":"10.0.2.300","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr loopback", add(R"({"proto":"tcp","host_port":80,"guest_addr":"127.0.0.1","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr the gateway", add(R"({"proto":"tcp","host_port":80,"guest_addr":"10.0.2.2","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr the DNS address", add(R"({"proto":"udp","host_port":80,"guest_addr":"10.0.2.3","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr unspecified", add(R"({"proto":"tcp","host_port":80,"guest_addr":"0.0.0.0","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr the network address",
         add(R"({"proto":"tcp","host_port":80,"guest_addr":"10.0.2.0","guest_port":80})"), BAD_GUEST_ADDR},
        {"guest_addr the broadcast address",
         add(R"({"proto":"udp","host_port":80,"guest_addr":"10.0.2.255","guest_port":80})"), BAD_GUEST_ADDR},
        {"guest_addr the limited broadcast",
         add(R"({"proto":"udp","host_port":80,"guest_addr":"255.255.255.255","guest_port":80})"), BAD_GUEST_ADDR},
        {"guest_addr multicast", add(R"({"proto":"udp","host_port":80,"guest_addr":"224.0.0.1","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr outside the network",
         add(R"({"proto":"tcp","host_port":80,"guest_addr":"10.0.3.100","guest_port":80})"), BAD_GUEST_ADDR},
        {"guest_addr refused before guest_port is looked at",
         add(R"({"proto":"tcp","host_port":80,"guest_addr":"10.0.2.2","guest_port":0})"), BAD_GUEST_ADDR},
        {"guest_port missing", add(R"({"proto":"tcp","host_port":80})"), BAD_GUEST_PORT},
        {"guest_port 0.4", add(R"({"proto":"tcp","host_port":80,"guest_port":0.4})"), BAD_GUEST_PORT},
        {"guest_port -1", add(R"({"proto":"tcp","host_port":80,"guest_port":-1})"), BAD_GUEST_PORT},
        {"guest_port 65536", add(R"({"proto":"tcp","host_port":80,"guest_port":65536})"), BAD_GUEST_PORT},
        {"guest_port 70000", add(R"({"proto":"tcp","host_port":80,"guest_port":70000})"), BAD_GUEST_PORT},
        {"remove without arguments", R"({"execute":"remove_hostfwd"})", BAD_ID},
        {"remove an id not there", remove_id("1"), BAD_ID},
        {"remove id 1.9 not there", remove_id("1.9"), BAD_ID},
        {"remove id as text", remove_id("\"1\""), BAD_ID},
        {"remove id 0", remove_id("0"), BAD_ID},
        {"remove id 1e10", remove_id("1e10"), BAD_ID},
        {"remove id -1e300", remove_id("-1e300"), BAD_ID},
        {"remove id 2147483648", remove_id("2147483648"), BAD_ID},
    };
    // One instance serves the whole table, so a row that wrongly registered a forward would still
    // be visible in the registry checks after the loop.
    Harness h;
    ASSERT_GE(h.listen_fd, 0);
    for (const Row &row : rows) {
        Exchange ex = h.request(row.request);
        EXPECT_EQ(ex.reply, row.reply) << row.what;
        // The handler returns the number of reply bytes sent, for refusals as well as for results:
        // an empty list gives 14. Only failures such as an oversized request or a timeout give -1.
        EXPECT_EQ(ex.rc, static_cast<int>(row.reply.size())) << row.what;
        EXPECT_EQ(ex.log, "api_handler: got request: " + std::string(row.request.c_str()) + "\n") << row.what;
    }
    // The first id is still unused and the list is still empty, so no refused add consumed an id
    // or left a half-registered entry behind.
    EXPECT_EQ(h.ctx->next_id, 1);
    EXPECT_EQ(h.ctx->forwards, nullptr);
}

TEST(ApiHandler, TooLargeRequestIsRefusedWithoutBeingLogged)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    // 4096 is the smallest size refused, one byte above the 4095 that the previous test sees
    // accepted, and 5000 lies clearly beyond it. The text is otherwise a valid list request, so
    // its length is the only ground for refusal.
    for (size_t size : {size_t{4096}, size_t{5000}}) {
        Exchange ex = h.request(LIST + std::string(size - LIST.size(), ' '));
        // Unlike the other refusals, this one returns -1 although the client does receive a reply.
        // A caller cannot conclude from -1 that nothing was sent.
        EXPECT_EQ(ex.rc, -1) << size;
        EXPECT_EQ(ex.reply, TOO_LARGE) << size;
        EXPECT_EQ(ex.log, "api_handler: too large message (>= 4096 bytes)\n") << size;
    }
}

// Adds, lists and removes with real forwards, checking ids and the document.
TEST(ApiHandler, ForwardsGetIdsAndAreListedAndRemoved)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    const std::vector<Row> steps = {
        {"first add, port 80.7 truncated", add(R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":80.7,"guest_port":8080.2})"),
         R"({"return":{"id":1}})"},
        {"udp at the top of the range, explicit guest",
         add(R"({"proto":"udp","host_addr":"","host_port":65535,"guest_addr":"10.0.2.15","guest_port":65535.9})"),
         R"({"return":{"id":2}})"},
        {"port in use is refused by libslirp", add(R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":80,"guest_port":1})"),
         ADD_REFUSED},
        {"list in order",
         LIST,
         R"({"entries":[{"id":1,"proto":"tcp","host_addr":"127.0.0.1","host_port":80,"guest_addr":"10.0.2.100","guest_port":8080},)"
         R"({"id":2,"proto":"udp","host_addr":"0.0.0.0","host_port":65535,"guest_addr":"10.0.2.15","guest_port":65535}]})"},
        {"remove 1 with 1.9", remove_id("1.9"), REMOVED},
        {"remove 1 again", remove_id("1"), BAD_ID},
        {"the refused add used no id; next is 3",
         add(R"({"proto":"tcp","host_addr":5,"host_port":1,"guest_addr":5,"guest_port":1,"extra":[1,2]})"),
         R"({"return":{"id":3}})"},
        {"list after the remove",
         LIST,
         R"({"entries":[{"id":2,"proto":"udp","host_addr":"0.0.0.0","host_port":65535,"guest_addr":"10.0.2.15","guest_port":65535},)"
         R"({"id":3,"proto":"tcp","host_addr":"0.0.0.0","host_port":1,"guest_addr":"10.0.2.100","guest_port":1}]})"},
        {"remove 2", remove_id("2"), REMOVED},
        {"remove 3", remove_id("3.5"), REMOVED},
        {"empty again", LIST, EMPTY_LIST},
        {"ids are not reused", add(R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":80,"guest_port":80})"),
         R"({"return":{"id":4}})"},
    };
    for (const Row &row : steps) {
        Exchange ex = h.request(row.request);
        EXPECT_EQ(ex.reply, row.reply) << row.what;
        // Holds for the ADD_REFUSED and BAD_ID steps too, since a refusal is an ordinary reply
        // whose length is returned.
        EXPECT_EQ(ex.rc, static_cast<int>(row.reply.size())) << row.what;
    }
}

// The first and last hosts of the network and the ones beside the
// addresses libslirp answers for are guests like any other.
TEST(ApiHandler, EveryUsableHostIsAcceptedAsGuestAddress)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    // Each address borders on a refused one: .1 lies between the network address .0 and the
    // gateway .2, .4 follows the DNS address .3, and .254 precedes the broadcast address .255. An
    // off-by-one in the range check would show here.
    const char *hosts[] = {"10.0.2.1", "10.0.2.4", "10.0.2.15", "10.0.2.254"};
    int id = 1;
    for (const char *guest : hosts) {
        // Every forward gets its own host port, 6001 to 6004. With a shared port the second add
        // would fail on the bind and say nothing about the guest address.
        std::string args = R"({"proto":"udp","host_addr":"127.0.0.1","host_port":)" + std::to_string(6000 + id) +
                           R"(,"guest_addr":")" + guest + R"(","guest_port":7})";
        // The expected id counts up with the loop, so this also shows that each earlier add
        // succeeded and took exactly one id.
        EXPECT_EQ(h.request(add(args)).reply, R"({"return":{"id":)" + std::to_string(id) + "}}") << guest;
        id++;
    }
}

TEST(ApiHandler, ForwardsReallyListenUntilRemoved)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    // Checked before the add, so that the later success can only come from the forward and not
    // from some other listener on 2222.
    EXPECT_FALSE(tcp_accepts(2222));
    EXPECT_EQ(h.request(add(R"({"proto":"tcp","host_addr":"127.0.0.1","host_port":2222,"guest_port":22})")).reply,
              R"({"return":{"id":1}})");
    EXPECT_TRUE(tcp_accepts(2222));
    // Removal takes effect within the request itself: the listening socket must already be closed
    // when the reply arrives, because the port is probed straight afterwards.
    EXPECT_EQ(h.request(remove_id("1")).reply, REMOVED);
    EXPECT_FALSE(tcp_accepts(2222));
}

// IPv6 refusals: the same replies, in the same order, as for IPv4.
TEST(ApiHandler, Ipv6RefusalsLeaveTheRegistryUntouched)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    // A forward across families is relayed; its host socket is the relay's,
    // and a port that is taken refuses it as libslirp refuses its own.
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    // The port stays zero from the initialisation, so the kernel picks a free one. That avoids a
    // clash with the fixed ports in the tables.
    struct sockaddr_in6 held{};
    held.sin6_family = AF_INET6;
    held.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&held), sizeof held), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t held_len = sizeof held;
    // Reads back the address the kernel chose; before this call the struct still holds port 0.
    getsockname(holder, reinterpret_cast<struct sockaddr *>(&held), &held_len);
    const int taken = ntohs(held.sin6_port);
    // Even with IPv6 off for the guest, an IPv6 host address is parsed and accepted; only an IPv6
    // guest address is refused. The table separates two kinds of failure: text that is no usable
    // address gives the host_addr error, while a well-formed address that cannot be bound, such as
    // 2001:db8::1 on this host, gets as far as the bind and gives the slirp_add_hostfwd error.
    const std::vector<Row> without_ipv6 = {
        {"host_addr with a port", add(R"({"proto":"tcp","host_addr":"[::1]:80","host_port":80,"guest_port":80})"),
         BAD_HOST_ADDR},
        {"unclosed bracket", add(R"({"proto":"udp","host_addr":"[::1","host_port":80,"guest_port":80})"), BAD_HOST_ADDR},
        {"bracketed IPv4", add(R"({"proto":"tcp","host_addr":"[127.0.0.1]","host_port":80,"guest_port":80})"),
         BAD_HOST_ADDR},
        {"two gaps", add(R"({"proto":"tcp","host_addr":"1::2::3","host_port":80,"guest_port":80})"), BAD_HOST_ADDR},
        {"scope on a global address", add(R"({"proto":"tcp","host_addr":"::1%lo","host_port":80,"guest_port":80})"),
         BAD_HOST_ADDR},
        {"scope naming no interface",
         add(R"({"proto":"tcp","host_addr":"fe80::1%no-such-if0","host_port":80,"guest_port":80})"), BAD_HOST_ADDR},
        {"bad IPv6 host_addr before host_port", add(R"({"proto":"tcp","host_addr":"::g","host_port":0,"guest_port":0})"),
         BAD_HOST_ADDR},
        {"good IPv6 host_addr, then host_port", add(R"({"proto":"tcp","host_addr":"::1","host_port":0,"guest_port":0})"),
         BAD_HOST_PORT},
        {"IPv6 guest_addr without IPv6",
         add(R"({"proto":"tcp","host_addr":"::1","host_port":80,"guest_addr":"fd00::100","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"bad guest_addr before guest_port",
         add(R"({"proto":"tcp","host_addr":"::","host_port":80,"guest_addr":"fd00::100","guest_port":0})"),
         BAD_GUEST_ADDR},
        {"scoped link-local host_addr that lo does not have",
         add(R"({"proto":"tcp","host_addr":"fe80::1%lo","host_port":80,"guest_addr":"10.0.2.100","guest_port":80})"),
         ADD_REFUSED},
        {"link-local host_addr without a scope cannot be bound",
         add(R"({"proto":"udp","host_addr":"fe80::1","host_port":80,"guest_port":80})"), ADD_REFUSED},
        {"across families, host port in use by the test",
         add(R"({"proto":"tcp","host_addr":"::1","host_port":)" + std::to_string(taken) + R"(,"guest_port":80})"),
         ADD_REFUSED},
        {"IPv6 address the host does not have",
         add(R"({"proto":"tcp","host_addr":"2001:db8::1","host_port":80,"guest_port":80})"), ADD_REFUSED},
    };
    // With IPv6 on, a guest address must still lie in the guest network and carry no scope.
    // fd00:0:0:1::100 differs from the accepted fd00::100 only in its fourth group, which already
    // puts it outside the prefix.
    const std::vector<Row> with_ipv6 = {
        {"guest_addr outside the prefix",
         add(R"({"proto":"tcp","host_addr":"::1","host_port":80,"guest_addr":"fd00:0:0:1::100","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"guest_addr on the host's loopback",
         add(R"({"proto":"tcp","host_addr":"::1","host_port":80,"guest_addr":"::1","guest_port":80})"), BAD_GUEST_ADDR},
        {"scoped guest_addr",
         add(R"({"proto":"tcp","host_addr":"::1","host_port":80,"guest_addr":"fd00::100%lo","guest_port":80})"),
         BAD_GUEST_ADDR},
        {"still the order: host_port first",
         add(R"({"proto":"tcp","host_addr":"::1","host_port":-1,"guest_addr":"2001:db8::1","guest_port":80})"),
         BAD_HOST_PORT},
    };
    Harness h;
    ASSERT_GE(h.listen_fd, 0);
    // Both tables run against the same instance, so the registry checks at the end cover the two
    // together.
    for (const std::vector<Row> *rows : {&without_ipv6, &with_ipv6}) {
        // Comparing the address of the table tells which one is running, so the setting is off for
        // the first and on for the second.
        h.cfg.enable_ipv6 = rows == &with_ipv6;
        for (const Row &row : *rows) {
            Exchange ex = h.request(row.request);
            EXPECT_EQ(ex.reply, row.reply) << row.what;
            EXPECT_EQ(ex.rc, static_cast<int>(row.reply.size())) << row.what;
        }
    }
    // This includes the adds that failed only at the bind: an id is not taken until the forward
    // really exists.
    EXPECT_EQ(h.ctx->next_id, 1);
    EXPECT_EQ(h.ctx->forwards, nullptr);
    // The listener has to stay open until the loops are done, otherwise the row that expects its
    // port to be taken would find it free.
    close(holder);
}

// True when a socket of that type can be bound to [::1]:port (without
// SO_REUSEADDR): nothing holds the port there.
bool v6_loopback_port_free(int type, int port)
{
    int fd = socket(AF_INET6, type, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    // A socket on the wildcard "::" also makes this fail, not just one on ::1, so the probe
    // detects both kinds of forward.
    bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    // Closing gives the port back at once, so probing does not disturb a later add on the same
    // port.
    close(fd);
    return free;
}

// IPv6 forwards next to IPv4 ones: ids in one sequence, the list in
// registration order with each address in its standard form, "::" beside
// "0.0.0.0" on one port, and removal that frees the port at once.
TEST(ApiHandler, Ipv6ForwardsAreListedAndRemovedBesideIpv4Ones)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    // Must be set before the first request: with it off, the fd00::100 steps would be refused for
    // their guest address.
    h.cfg.enable_ipv6 = true;
    const std::vector<Row> steps = {
        {"IPv4 first", add(R"({"proto":"tcp","host_addr":"0.0.0.0","host_port":8080,"guest_port":80})"),
         R"({"return":{"id":1}})"},
        {"\"::\" on the same port is IPv6 only, so both fit",
         add(R"({"proto":"tcp","host_addr":"::","host_port":8080,"guest_addr":"fd00::100","guest_port":80})"),
         R"({"return":{"id":2}})"},
        {"but not twice", add(R"({"proto":"tcp","host_addr":"[::]","host_port":8080,"guest_addr":"fd00::100","guest_port":81})"),
         ADD_REFUSED},
        {"nor ::1 under it", add(R"({"proto":"tcp","host_addr":"::1","host_port":8080,"guest_addr":"fd00::100","guest_port":81})"),
         ADD_REFUSED},
        {"UDP, bracketed, written long",
         add(R"({"proto":"udp","host_addr":"[0:0:0:0:0:0:0:1]","host_port":5353.5,"guest_addr":"[FD00::0:100]","guest_port":53})"),
         R"({"return":{"id":3}})"},
        {"UDP \"::\" beside UDP 0.0.0.0",
         add(R"({"proto":"udp","host_addr":"::","host_port":5354,"guest_addr":"fd00::100","guest_port":53})"),
         R"({"return":{"id":4}})"},
        {"", add(R"({"proto":"udp","host_port":5354,"guest_port":53})"), R"({"return":{"id":5}})"},
        {"an IPv4-mapped host address is IPv4",
         add(R"({"proto":"tcp","host_addr":"::ffff:127.0.0.1","host_port":8081,"guest_port":80})"),
         R"({"return":{"id":6}})"},
        {"list",
         LIST,
         R"({"entries":[{"id":1,"proto":"tcp","host_addr":"0.0.0.0","host_port":8080,"guest_addr":"10.0.2.100","guest_port":80},)"
         R"({"id":2,"proto":"tcp","host_addr":"::","host_port":8080,"guest_addr":"fd00::100","guest_port":80},)"
         R"({"id":3,"proto":"udp","host_addr":"::1","host_port":5353,"guest_addr":"fd00::100","guest_port":53},)"
         R"({"id":4,"proto":"udp","host_addr":"::","host_port":5354,"guest_addr":"fd00::100","guest_port":53},)"
         R"({"id":5,"proto":"udp","host_addr":"0.0.0.0","host_port":5354,"guest_addr":"10.0.2.100","guest_port":53},)"
         R"({"id":6,"proto":"tcp","host_addr":"127.0.0.1","host_port":8081,"guest_addr":"10.0.2.100","guest_port":80}]})"},
        {"remove the IPv6 TCP one", remove_id("2"), REMOVED},
        {"its port is free on IPv6 again", add(R"({"proto":"tcp","host_addr":"::1","host_port":8080,"guest_addr":"fd00::100","guest_port":82})"),
         R"({"return":{"id":7}})"},
        {"remove the IPv4 UDP one on the shared port", remove_id("5"), REMOVED},
        {"the IPv6 one stays, and IPv4 is free again", add(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":5354,"guest_port":54})"),
         R"({"return":{"id":8}})"},
        {"list after",
         LIST,
         R"({"entries":[{"id":1,"proto":"tcp","host_addr":"0.0.0.0","host_port":8080,"guest_addr":"10.0.2.100","guest_port":80},)"
         R"({"id":3,"proto":"udp","host_addr":"::1","host_port":5353,"guest_addr":"fd00::100","guest_port":53},)"
         R"({"id":4,"proto":"udp","host_addr":"::","host_port":5354,"guest_addr":"fd00::100","guest_port":53},)"
         R"({"id":6,"proto":"tcp","host_addr":"127.0.0.1","host_port":8081,"guest_addr":"10.0.2.100","guest_port":80},)"
         R"({"id":7,"proto":"tcp","host_addr":"::1","host_port":8080,"guest_addr":"fd00::100","guest_port":82},)"
         R"({"id":8,"proto":"udp","host_addr":"127.0.0.1","host_port":5354,"guest_addr":"10.0.2.100","guest_port":54}]})"},
    };
    for (const Row &row : steps) {
        Exchange ex = h.request(row.request);
        EXPECT_EQ(ex.reply, row.reply) << row.what;
    }
    // Each removal closes exactly its own socket.
    EXPECT_FALSE(v6_loopback_port_free(SOCK_STREAM, 8080));
    // Port 8080 is now held by forward 7 and 5353 by forward 3. The removals of 2 and 5 must not
    // have closed either.
    EXPECT_FALSE(v6_loopback_port_free(SOCK_DGRAM, 5353));
    // Takes away the remaining IPv6 forwards. The IPv4 ones, 1, 6 and 8, stay registered.
    for (const char *id : {"7", "3", "4"})
        EXPECT_EQ(h.request(remove_id(id)).reply, REMOVED) << id;
    EXPECT_TRUE(v6_loopback_port_free(SOCK_STREAM, 8080));
    EXPECT_TRUE(v6_loopback_port_free(SOCK_DGRAM, 5353));
    EXPECT_TRUE(v6_loopback_port_free(SOCK_DGRAM, 5354));
    EXPECT_TRUE(tcp_accepts(8080));  // forward 1, IPv4, untouched
    // A second removal of the same id is refused like an id that never existed.
    EXPECT_EQ(h.request(remove_id("7")).reply, BAD_ID);
}

// Descriptors the test process holds open.
int open_descriptors()
{
    int n = 0;
    // F_GETFD fails on a number that is not open and changes nothing on one that is. Numbers from
    // 4096 upwards are not looked at, so use the result for comparing two moments rather than as a
    // full count.
    for (int fd = 0; fd < 4096; fd++)
        n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return n;
}

// A forward across families is carried by a relay on the host address and
// a libslirp forward on the loopback: it is listed as asked, holds its host
// port, and its removal closes every socket it opened.
TEST(ApiHandler, ForwardsAcrossFamiliesAreListedAndRemovedWhole)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    h.cfg.enable_ipv6 = true;
    // Taken after the harness is set up, so its own sockets are part of the baseline and only what
    // the forwards open shows up as a difference.
    const int before = open_descriptors();
    // The list must show the addresses that were asked for, never the loopback address used
    // between relay and libslirp. The third step has IPv6 on both sides and is refused only
    // because the relay of forward 1 holds [::1]:8082; it takes no id, so the wildcard forward
    // gets 3.
    const std::vector<Row> steps = {
        {"IPv6 host, the IPv4 default guest", add(R"({"proto":"tcp","host_addr":"::1","host_port":8082,"guest_port":80})"),
         R"({"return":{"id":1}})"},
        {"IPv4 host, IPv6 guest",
         add(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":8083,"guest_addr":"fd00::100","guest_port":80})"),
         R"({"return":{"id":2}})"},
        {"the relay's port is taken", add(R"({"proto":"tcp","host_addr":"[::1]","host_port":8082,"guest_addr":"fd00::100","guest_port":80})"),
         ADD_REFUSED},
        {"IPv6 wildcard, IPv4 guest, beside IPv4 on the port",
         add(R"({"proto":"udp","host_addr":"::","host_port":8083,"guest_addr":"10.0.2.15","guest_port":80})"),
         R"({"return":{"id":3}})"},
        {"list",
         LIST,
         R"({"entries":[{"id":1,"proto":"tcp","host_addr":"::1","host_port":8082,"guest_addr":"10.0.2.100","guest_port":80},)"
         R"({"id":2,"proto":"udp","host_addr":"127.0.0.1","host_port":8083,"guest_addr":"fd00::100","guest_port":80},)"
         R"({"id":3,"proto":"udp","host_addr":"::","host_port":8083,"guest_addr":"10.0.2.15","guest_port":80}]})"},
    };
    for (const Row &row : steps)
        EXPECT_EQ(h.request(row.request).reply, row.reply) << row.what;
    EXPECT_FALSE(v6_loopback_port_free(SOCK_STREAM, 8082));
    EXPECT_FALSE(v6_loopback_port_free(SOCK_DGRAM, 8083));
    // Each holds its host socket and the loopback forward's socket.
    EXPECT_EQ(open_descriptors(), before + 6);
    for (const char *id : {"1", "2", "3"})
        EXPECT_EQ(h.request(remove_id(id)).reply, REMOVED) << id;
    // Back to the baseline: a relay that closed only its host socket would leave one descriptor
    // behind for each forward, 3 in all.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(v6_loopback_port_free(SOCK_STREAM, 8082));
    EXPECT_TRUE(v6_loopback_port_free(SOCK_DGRAM, 8083));
    // The port can be used again for the same kind of forward, and the new one still gets a fresh
    // id.
    EXPECT_EQ(h.request(add(R"({"proto":"tcp","host_addr":"::1","host_port":8082,"guest_port":80})")).reply,
              R"({"return":{"id":4}})");
}

TEST(ApiHandler, IdsStopShortOfWrappingAround)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    // Puts the counter near its end directly, since reaching it through requests would take over
    // two billion adds.
    h.ctx->next_id = INT_MAX - 1;
    // The last id handed out is INT_MAX - 1, that is 2147483646. The counter then stands at
    // INT_MAX, which serves as the stop mark and is never given to a forward, so the increment
    // cannot overflow.
    EXPECT_EQ(h.request(add(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":5000,"guest_port":5000})")).reply,
              R"({"return":{"id":2147483646}})");
    // This error has no "bad request:" prefix, because the arguments are fine and the limit lies
    // with the registry.
    EXPECT_EQ(h.request(add(R"({"proto":"udp","host_addr":"127.0.0.1","host_port":5001,"guest_port":5001})")).reply,
              R"({"error":{"desc":"add_hostfwd: no ids left"}})");
    // Nothing was left listening in libslirp for the refused add: the port is free.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    close(fd);
    EXPECT_EQ(h.request(remove_id("2147483646")).reply, REMOVED);
    // Neither the refused add nor the removal moved the counter. Freeing an id does not make adds
    // possible again.
    EXPECT_EQ(h.ctx->next_id, INT_MAX);
}

// Runs api_handler on a thread; if it has not returned after bound, closes
// client (which lets a blocked read end) and reports that it hung.
bool handler_returns_within(Harness &h, int client, std::chrono::seconds bound, int *rc, std::string *log)
{
    // Capturing starts before the thread does and ends after its result is fetched, so the log
    // holds everything the handler printed and nothing is written while it is collected.
    testing::internal::CaptureStderr();
    // The async policy forces a real thread. A deferred task would not start until get(), and the
    // wait below could never report it as ready.
    auto done = std::async(std::launch::async, [&h] { return api_handler(h.slirp, h.listen_fd, h.ctx); });
    bool in_time = done.wait_for(bound) == std::future_status::ready;
    // Without this, get() would wait forever on a stuck handler. Shutting down rather than closing
    // keeps the descriptor valid for the caller, which still reads from it and closes it.
    if (!in_time)
        shutdown(client, SHUT_RDWR);
    *rc = done.get();
    *log = testing::internal::GetCapturedStderr();
    return in_time;
}

TEST(ApiHandler, SilentClientIsGivenUpAfterTheTimeout)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    Harness h;
    // The client connects before the handler runs; the connection waits in the listen queue until
    // it is accepted. Nothing is ever written to it.
    int client = h.client_connect();
    ASSERT_GE(client, 0);
    int rc = 0;
    std::string log;
    // Ten seconds is only an outer bound for the test. A true result means the handler's own
    // timeout ended the read, without help from the shutdown.
    EXPECT_TRUE(handler_returns_within(h, client, std::chrono::seconds(10), &rc, &log));
    EXPECT_EQ(rc, -1);
    // This is the system text for EAGAIN, which a blocking read returns when the socket's receive
    // timeout expires. An end of input would not produce it.
    EXPECT_EQ(log, "api_handler: read: Resource temporarily unavailable\n");
    char c;
    EXPECT_EQ(read(client, &c, 1), 0);  // closed without a reply
    close(client);
    // The next client is served normally.
    EXPECT_EQ(h.request(LIST).reply, EMPTY_LIST);
}

TEST(ApiHandler, ClientThatNeverReadsALargeReplyIsGivenUp)
{
    if (!api_test::private_netns())
        GTEST_SKIP() << "needs root for a private network namespace";
    // The list reply must outgrow what a Unix stream socket queues for a
    // peer that does not read (the default send buffer, about 208 KiB), so
    // register enough forwards: each is one UDP socket inside libslirp.
    const int count = 2600;
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct rlimit raised = lim;
    // The soft limit has to cover 2600 UDP sockets plus 256 for everything else, 2856 in all.
    // Taking the maximum keeps the hard limit from being lowered; raising it needs privileges.
    raised.rlim_cur = raised.rlim_max = std::max<rlim_t>(lim.rlim_max, count + 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        // The inner block destroys the harness, and with it the thousands of sockets, before the
        // old descriptor limit is put back.
        Harness h;
        for (int i = 0; i < count; i++) {
            // Host ports run from 20000 to 22599, one for each forward, so no add fails because
            // its port is taken.
            std::string args = R"({"proto":"udp","host_addr":"127.0.0.1","host_port":)" + std::to_string(20000 + i) +
                               R"(,"guest_port":1})";
            ASSERT_EQ(h.request(add(args)).reply, R"({"return":{"id":)" + std::to_string(i + 1) + "}}");
        }
        int client = h.client_connect();
        ASSERT_GE(client, 0);
        // The request is queued in the socket before the handler starts, so the handler reads it
        // at once and any waiting happens on the reply. With 2600 entries of up to 109 bytes,
        // comma included, the list comes to about 282,000 bytes, more than the socket queues.
        ASSERT_EQ(write(client, LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
        int rc = 0;
        std::string log;
        EXPECT_TRUE(handler_returns_within(h, client, std::chrono::seconds(10), &rc, &log));
        // Giving up on a slow reader adds no message of its own; only the usual request line is
        // logged.
        EXPECT_EQ(log, "api_handler: got request: " + LIST + "\n");
        std::string got;
        char buf[65536];
        // Bytes already queued stay readable after the handler has closed its end. The loop takes
        // them all and stops when read returns 0.
        for (ssize_t n; (n = read(client, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(client);
        // What went out before the bound is counted: the client gets that prefix.
        // A reader that keeps up gets the whole document.
        Exchange whole = h.request(LIST);
        // A client that does read gets everything, so the same list request now returns the full
        // length. This also shows that the abandoned client did not harm later ones.
        EXPECT_EQ(whole.rc, static_cast<int>(whole.reply.size()));
        EXPECT_EQ(whole.reply.substr(whole.reply.size() - 3), "}]}");
        // A reply that was partly sent returns the bytes that went out, not -1. A caller that
        // wants to detect a cut reply must compare against the full length.
        EXPECT_GT(rc, 0);
        EXPECT_EQ(got.size(), static_cast<size_t>(rc));
        EXPECT_LT(got.size(), whole.reply.size());
        // What arrived is an unbroken start of the document, with nothing skipped or repeated when
        // the write stopped.
        EXPECT_EQ(got, whole.reply.substr(0, got.size()));
    }
    // Limits belong to the whole process, so they are restored for the tests that run after this
    // one.
    setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(ApiSetReply, MissingTextGivesAnErrorReplyInsteadOfAWildRead)
{
    // The fallback is itself a complete JSON reply, so a client still receives something it can
    // parse.
    const std::string err = R"({"error":{"desc":"list_hostfwd: cannot build reply"}})";
    api_reply out = {nullptr, 0};
    EXPECT_EQ(api_set_reply(&out, nullptr), static_cast<int>(err.size()));
    EXPECT_EQ(std::string(out.text, out.len), err);
    // The same reply is set a second time with no release in between: the new text and length
    // replace the old ones, and the return value is the new length.
    EXPECT_EQ(api_set_reply(&out, "{}"), 2);
    EXPECT_EQ(std::string(out.text, out.len), "{}");
    // Releasing clears the pointer, which is what makes the repeated release below find nothing
    // left to free.
    api_reply_release(&out);
    EXPECT_EQ(out.text, nullptr);
    api_reply_release(&out);
}

// The list text is kept between requests: every change of the registry
// must show in the next list.
TEST(ApiList, TheReplyFollowsEveryChangeOfTheRegistry)
{
    // The registry and the list command are called directly here, with no libslirp instance or
    // socket, so this test needs no root.
    network_config cfg = plan_test::default_network_config();
    api_ctx *ctx = api_ctx_alloc(&cfg);
    ASSERT_NE(ctx, nullptr);
    auto list = [ctx] {
        api_reply out = {nullptr, 0};
        api_cmd_list_hostfwd(&out, ctx);
        std::string text = out.text ? std::string(out.text, out.len) : "<none>";
        api_reply_release(&out);
        return text;
    };
    auto entry = [](int port) {
        // The memory is zeroed, and the list shows an entry whose protocol was left at zero as
        // "tcp". The id is not set either: registering assigns it. The test frees no entry itself,
        // so each belongs to the registry once it is registered.
        hostfwd_entry *e = static_cast<hostfwd_entry *>(g_malloc0(sizeof *e));
        e->host_addr.family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &e->host_addr.v4);
        e->host_port = port;
        e->guest_addr.family = AF_INET;
        inet_pton(AF_INET, "10.0.2.100", &e->guest_addr.v4);
        e->guest_port = port;
        return e;
    };
    // Builds the expected text of one entry. The guest port repeats the host port, as in the
    // entries made above.
    auto item = [](int id, int port) {
        return R"({"id":)" + std::to_string(id) + R"(,"proto":"tcp","host_addr":"127.0.0.1","host_port":)" +
               std::to_string(port) + R"(,"guest_addr":"10.0.2.100","guest_port":)" + std::to_string(port) + "}";
    };
    // Asked twice without a change in between: the second answer comes from the kept text and must
    // be the same as the freshly built one.
    EXPECT_EQ(list(), EMPTY_LIST);
    EXPECT_EQ(list(), EMPTY_LIST);
    // The pointer is kept because unregistering takes the entry itself, not its id. It must not be
    // used after that call.
    hostfwd_entry *first = entry(1001);
    api_forward_register(ctx, first);
    EXPECT_EQ(list(), R"({"entries":[)" + item(1, 1001) + "]}");
    api_forward_register(ctx, entry(1002));
    EXPECT_EQ(list(), R"({"entries":[)" + item(1, 1001) + "," + item(2, 1002) + "]}");
    EXPECT_EQ(list(), R"({"entries":[)" + item(1, 1001) + "," + item(2, 1002) + "]}");
    // Removes the entry at the head of the list, so the next list must start with the second one,
    // which keeps its id 2.
    api_forward_unregister(ctx, first);
    EXPECT_EQ(list(), R"({"entries":[)" + item(2, 1002) + "]}");
    // One entry is still registered at this point; releasing the context has to cope with a list
    // that is not empty.
    api_ctx_release(ctx);
}

}  // namespace

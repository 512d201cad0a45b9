// The connection state machine over a socket pair, with the clock in the
// test's hand: when a request in pieces is answered, what a half-close, the
// size limit and the bound do, and a long reply written as the client
// reads it. No libslirp instance is needed: only requests that never reach
// it are sent, and the registry is filled directly.
#include "api/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan/test_network.hpp"

namespace {

const std::string LIST = R"({"execute":"list_hostfwd"})";
const std::string EMPTY_LIST = R"({"entries":[]})";
const std::string NOT_JSON = R"({"error":{"desc":"bad request: cannot parse JSON"}})";
const std::string TOO_LARGE = R"({"error":{"desc":"bad request: too large message"}})";
const std::string NOT_OBJECT = R"({"error":{"desc":"bad request: json_object() failed"}})";
const std::string UNKNOWN = R"({"error":{"desc":"bad request: unknown execute"}})";

// The moment of the script at which the reply must be there.
enum class When {
    AFTER_LAST_PIECE,  // as soon as the last piece has been served
    AT_HALF_CLOSE,     // only once the client has shut down its sending side
    AT_BOUND,          // only once the bound has passed
};

struct Case {
    const char *what;
    std::vector<std::string> pieces;  // written one at a time, each served before the next
    When when;
    std::string reply;                // "" for a connection closed without a reply
    std::string log;
    int rc;
};

// A connection on one end of a socket pair; the test is the client.
struct Pair {
    network_config cfg = plan_test::default_network_config();
    api_ctx *ctx = api_ctx_alloc(&cfg);
    int client = -1;
    api_conn *conn = nullptr;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
            conn = api_conn_open(sv[0], 0);
            client = sv[1];
        }
    }
    ~Pair()
    {
        api_conn_close(conn);
        if (client >= 0)
            close(client);
        api_ctx_release(ctx);
    }
    // One step at now_ms with the log captured; true while the connection goes on.
    bool step(int64_t now_ms, std::string *log)
    {
        testing::internal::CaptureStderr();
        bool more = api_conn_step(conn, nullptr, ctx, now_ms);
        *log += testing::internal::GetCapturedStderr();
        return more;
    }
    // What the client can read now without waiting.
    std::string take()
    {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(client, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
    // Closes the connection and returns its result.
    int close_conn()
    {
        int rc = api_conn_close(conn);
        conn = nullptr;
        return rc;
    }
};

TEST(ApiConn, RequestsInPiecesAreAnsweredOnceReady)
{
    const std::string partial = R"({"execute":)";
    const std::vector<Case> cases = {
        {"one piece", {LIST}, When::AFTER_LAST_PIECE, EMPTY_LIST, "api_handler: got request: " + LIST + "\n", 14},
        {"three pieces", {R"({"execute":)", R"("list_ho)", R"(stfwd"})"}, When::AFTER_LAST_PIECE, EMPTY_LIST,
         "api_handler: got request: " + LIST + "\n", 14},
        {"one byte at a time", [&] {
             std::vector<std::string> bytes;
             for (char c : LIST)
                 bytes.emplace_back(1, c);
             return bytes;
         }(),
         When::AFTER_LAST_PIECE, EMPTY_LIST, "api_handler: got request: " + LIST + "\n", 14},
        {"byte-order mark split", {"\xEF", "\xBB\xBF" + LIST}, When::AFTER_LAST_PIECE, EMPTY_LIST,
         "api_handler: got request: \xEF\xBB\xBF" + LIST + "\n", 14},
        {"text after the request in the same piece", {LIST + "}{ junk"}, When::AFTER_LAST_PIECE, EMPTY_LIST,
         "api_handler: got request: " + LIST + "}{ junk\n", 14},
        {"never valid: answered at once", {"hello"}, When::AFTER_LAST_PIECE, NOT_JSON,
         "api_handler: got request: hello\n", 51},
        {"never valid after a valid start", {R"({"execute")", R"(,)"}, When::AFTER_LAST_PIECE, NOT_JSON,
         "api_handler: got request: {\"execute\",\n", 51},
        {"a NUL ends the text", {std::string(R"({"execute":"x"})") + '\0' + "garbage"}, When::AFTER_LAST_PIECE,
         UNKNOWN, "api_handler: got request: {\"execute\":\"x\"}\n", 49},
        {"ended early: waits for the half-close", {partial}, When::AT_HALF_CLOSE, NOT_JSON,
         "api_handler: got request: " + partial + "\n", 51},
        {"nothing, then the half-close", {}, When::AT_HALF_CLOSE, NOT_JSON, "api_handler: got request: \n", 51},
        {"ended early: answered as it stands at the bound", {partial}, When::AT_BOUND, NOT_JSON,
         "api_handler: got request: " + partial + "\n", 51},
        {"nothing by the bound: closed without a reply", {}, When::AT_BOUND, "",
         "api_handler: read: Resource temporarily unavailable\n", -1},
        {"4095 bytes in two pieces", {"[" + std::string(3000, ' '), std::string(1093, ' ') + "]"},
         When::AFTER_LAST_PIECE, NOT_OBJECT, "api_handler: got request: [" + std::string(4093, ' ') + "]\n", 54},
        {"too large in two pieces", {"[" + std::string(3000, ' '), std::string(1095, ' ')}, When::AFTER_LAST_PIECE,
         TOO_LARGE, "api_handler: too large message (>= 4096 bytes)\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_NE(p.conn, nullptr);
        std::string log;
        bool more = true;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            ASSERT_TRUE(more) << "finished before piece " << i;
            const std::string &piece = c.pieces[i];
            ASSERT_EQ(write(p.client, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            more = p.step(static_cast<int64_t>(i), &log);
            if (i + 1 < c.pieces.size()) {
                ASSERT_TRUE(more) << "finished after piece " << i;
                EXPECT_EQ(p.take(), "") << "a reply before piece " << i + 1;
            }
        }
        if (c.when == When::AFTER_LAST_PIECE) {
            EXPECT_FALSE(more);
        } else {
            ASSERT_TRUE(more) << "answered before the end of its wait";
            EXPECT_TRUE(p.step(API_CONNECTION_BOUND_MS - 1, &log)) << "a connection with nothing new goes on";
            EXPECT_EQ(p.take(), "");
            if (c.when == When::AT_HALF_CLOSE) {
                shutdown(p.client, SHUT_WR);
                EXPECT_FALSE(p.step(API_CONNECTION_BOUND_MS - 1, &log));
            } else {
                EXPECT_FALSE(p.step(API_CONNECTION_BOUND_MS, &log));
            }
        }
        EXPECT_EQ(p.close_conn(), c.rc);
        EXPECT_EQ(p.take(), c.reply);
        EXPECT_EQ(log, c.log);
    }
}

// Fills the registry with count forwards (none of them in libslirp), so
// the list reply grows far past what a socket buffer holds.
void register_forwards(api_ctx *ctx, int count)
{
    for (int i = 0; i < count; i++) {
        hostfwd_entry *e = static_cast<hostfwd_entry *>(g_malloc0(sizeof *e));
        e->is_udp = 1;
        e->host_addr.family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &e->host_addr.v4);
        e->host_port = 20000 + i;
        e->guest_addr.family = AF_INET;
        inet_pton(AF_INET, "10.0.2.100", &e->guest_addr.v4);
        e->guest_port = 1;
        api_forward_register(ctx, e);
    }
}

TEST(ApiConn, LongReplyIsWrittenAsTheClientReadsIt)
{
    Pair p;
    ASSERT_NE(p.conn, nullptr);
    register_forwards(p.ctx, 5000);
    ASSERT_EQ(write(p.client, LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
    std::string log;
    std::string got;
    int steps = 0;
    // The client reads a little now and then; every step writes what fits.
    for (bool more = true; more && steps < 100000; steps++) {
        more = p.step(1, &log);
        EXPECT_EQ(api_conn_events(p.conn), SLIRP_POLL_OUT);
        char buf[4096];
        ssize_t n = read(p.client, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    got += p.take();
    const int rc = p.close_conn();
    got += p.take();
    EXPECT_GT(steps, 10) << "the reply did not have to wait for the reader";
    EXPECT_GT(got.size(), 400000u);
    EXPECT_EQ(rc, static_cast<int>(got.size()));
    const std::string head =
        R"({"entries":[{"id":1,"proto":"udp","host_addr":"127.0.0.1","host_port":20000,"guest_addr":"10.0.2.100",)";
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(got.size() - 3), "}]}");
    EXPECT_EQ(log, "api_handler: got request: " + LIST + "\n");
}

TEST(ApiConn, ReplyNeverReadIsDroppedAtTheBound)
{
    Pair p;
    ASSERT_NE(p.conn, nullptr);
    register_forwards(p.ctx, 5000);
    ASSERT_EQ(write(p.client, LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
    std::string log;
    EXPECT_TRUE(p.step(0, &log));
    EXPECT_EQ(api_conn_events(p.conn), SLIRP_POLL_OUT);
    EXPECT_TRUE(p.step(API_CONNECTION_BOUND_MS - 1, &log));
    EXPECT_FALSE(p.step(API_CONNECTION_BOUND_MS, &log));
    const int rc = p.close_conn();
    const std::string got = p.take();
    // What had gone out is counted, as a short write would be; the client
    // sees that prefix and then the end.
    EXPECT_GT(rc, 0);
    EXPECT_EQ(got.size(), static_cast<size_t>(rc));
    EXPECT_EQ(got.substr(0, 19), R"({"entries":[{"id":1)");
    EXPECT_NE(got.substr(got.size() - 3), "}]}");
}

TEST(ApiConn, ClientGoneBeforeTheReply)
{
    Pair p;
    ASSERT_NE(p.conn, nullptr);
    ASSERT_EQ(write(p.client, LIST.data(), LIST.size()), static_cast<ssize_t>(LIST.size()));
    close(p.client);
    p.client = -1;
    std::string log;
    EXPECT_FALSE(p.step(0, &log));
    EXPECT_EQ(p.close_conn(), -1);
}

TEST(ApiConn, WaitsForReadingThenForWriting)
{
    Pair p;
    ASSERT_NE(p.conn, nullptr);
    EXPECT_EQ(api_conn_deadline(p.conn), API_CONNECTION_BOUND_MS);
    std::string log;
    EXPECT_TRUE(p.step(0, &log));
    EXPECT_EQ(api_conn_events(p.conn), SLIRP_POLL_IN);
    EXPECT_EQ(log, "");
}

}  // namespace

// Allocation failures while a list reply is built: with each allocation
// failed in turn, the client gets either the whole list or the "cannot build
// reply" error (the process goes on), nothing is leaked and the registry
// stays as it was. The C library's allocator is wrapped for this binary
// (json/test_alloc.hpp); under the sanitizers the test is skipped.
#include "api/requests.hpp"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "api/socket.hpp"
#include "json/test_alloc.hpp"
#include "plan/network_plan.hpp"
#include "plan/test_network.hpp"

namespace {

hostfwd_entry *entry(bool udp, const char *host, int host_port, int guest_port)
{
    hostfwd_entry *e = static_cast<hostfwd_entry *>(g_malloc0(sizeof *e));
    e->is_udp = udp ? 1 : 0;
    if (strchr(host, ':') != nullptr) {
        e->host_addr.family = AF_INET6;
        inet_pton(AF_INET6, host, &e->host_addr.v6);
    } else {
        e->host_addr.family = AF_INET;
        inet_pton(AF_INET, host, &e->host_addr.v4);
    }
    e->host_port = host_port;
    e->guest_addr.family = AF_INET;
    inet_pton(AF_INET, "10.0.2.100", &e->guest_addr.v4);
    e->guest_port = guest_port;
    return e;
}

TEST(ApiAllocation, AListReplyThatCannotBeBuiltIsTheErrorReply)
{
    network_config cfg = plan_test::default_network_config();
    api_ctx *ctx = api_ctx_alloc(&cfg);
    ASSERT_NE(ctx, nullptr);
    api_forward_register(ctx, entry(false, "127.0.0.1", 8080, 80));
    api_forward_register(ctx, entry(true, "0.0.0.0", 5353, 53));
    api_forward_register(ctx, entry(false, "::1", 8443, 443));
    const std::string whole =
        R"({"entries":[{"id":1,"proto":"tcp","host_addr":"127.0.0.1","host_port":8080,"guest_addr":"10.0.2.100","guest_port":80},)"
        R"({"id":2,"proto":"udp","host_addr":"0.0.0.0","host_port":5353,"guest_addr":"10.0.2.100","guest_port":53},)"
        R"({"id":3,"proto":"tcp","host_addr":"::1","host_port":8443,"guest_addr":"10.0.2.100","guest_port":443}]})";
    const std::string error = R"({"error":{"desc":"list_hostfwd: cannot build reply"}})";
    // Nothing inside the step may allocate but the list command itself: the
    // reply is compared in place, and the counts are looked at afterwards.
    int other_replies = 0;
    int no_reply = 0;
    test_alloc::fail_each_allocation("list_hostfwd", [&] {
        api_reply out = {nullptr, 0};
        api_cmd_list_hostfwd(&out, ctx);
        bool ok = out.text != nullptr && out.len == whole.size() && memcmp(out.text, whole.data(), out.len) == 0;
        if (out.text == nullptr)
            no_reply++;  // not even the error could be stored
        else if (!ok && !(out.len == error.size() && memcmp(out.text, error.data(), out.len) == 0))
            other_replies++;
        api_reply_release(&out);
        // The text kept for the next list belongs to the registry, not to
        // this reply: dropped here, so that what is left counts as a leak.
        free(ctx->list_text);
        ctx->list_text = nullptr;
        return ok;
    });
    EXPECT_EQ(other_replies, 0) << "a reply that is neither the list nor the error";
    EXPECT_LE(no_reply, 1) << "only a failing copy of the error itself leaves no reply";
    EXPECT_NE(api_forward_find(ctx, 1), nullptr);
    EXPECT_NE(api_forward_find(ctx, 2), nullptr);
    EXPECT_NE(api_forward_find(ctx, 3), nullptr);
    api_ctx_release(ctx);
}

}  // namespace

// Unit tests of the spread of the forwards' connections on the main
// thread's side, without threads: the turns, a full inbox and a gone
// worker, the registry's entries, the route of the guest's segments, and
// the descriptors an inbox still holds at its end.
#include "engine/forward_spread.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/frame_ends.hpp"

namespace {

// A forward's connection from the gateway's port to the guest's 80.
flow_endpoints ends_of(uint16_t remote_port)
{
    flow_endpoints e = {};
    const uint8_t guest[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 2, 100};
    const uint8_t gateway[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 2, 2};
    memcpy(e.guest_addr, guest, 16);
    memcpy(e.remote_addr, gateway, 16);
    e.guest_port = 80;
    e.remote_port = remote_port;
    return e;
}

// The guest's ACK of that connection, as a frame.
std::vector<uint8_t> guest_ack(uint16_t remote_port)
{
    std::vector<uint8_t> f(54, 0);
    f[12] = 0x08;
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t src[4] = {10, 0, 2, 100}, dst[4] = {10, 0, 2, 2};
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    uint8_t *tcp = ip + 20;
    tcp[1] = 80;
    tcp[2] = static_cast<uint8_t>(remote_port >> 8);
    tcp[3] = static_cast<uint8_t>(remote_port);
    tcp[12] = 5 << 4;
    tcp[13] = 0x10;
    return f;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

// One worker's inbox with room for a few connections: the turns alternate
// between the main thread (false: it keeps the connection) and the worker,
// until the inbox is full; from then on the worker's turns are the main
// thread's too, and leave nothing in the registry. A gone worker is given
// nothing. The guest's segments of a handed connection are routed to it,
// unless they come from the owner itself; others are libslirp's. The
// inbox's end closes the descriptors it still holds, and no other.
TEST(ForwardSpread, TurnsAFullInboxAGoneWorkerAndTheRoute)
{
    std::vector<int> handed, kept;
    {
        worker_inbox in;
        ASSERT_EQ(in.ring.open(512), 0);
        in.event.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        ASSERT_TRUE(in.event.valid());
        queue_spread s;
        s.inboxes.push_back(&in);
        frame_ends ends = {nullptr, -1};
        ends.spread = &s;
        const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
        bool full = false;
        for (uint16_t port = 1000; port < 1200 && !full; port++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            bool workers_turn = port % 2 == 1;
            bool given = queue_spread_hand_off(fd, ends_of(port), mac, &ends);
            flow_key k = flow_key_of(ends_of(port));
            if (!workers_turn) {
                EXPECT_FALSE(given) << "queue 0's turn";
            } else if (!given) {
                full = true;
            }
            EXPECT_EQ(s.owners.owner_of(k), given ? 1u : FLOW_OWNER_NONE);
            (given ? handed : kept).push_back(fd);
        }
        ASSERT_TRUE(full) << "the inbox never filled";
        ASSERT_GE(handed.size(), 1u);
        EXPECT_EQ(s.owners.size(), handed.size());
        // The worker's queue is gone: its next turn is the main thread's.
        in.gone.store(true);
        EXPECT_EQ(s.next, 0u);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_FALSE(queue_spread_hand_off(fd, ends_of(2000), mac, &ends));
        EXPECT_FALSE(queue_spread_hand_off(fd, ends_of(2001), mac, &ends));
        EXPECT_EQ(s.owners.owner_of(flow_key_of(ends_of(2001))), FLOW_OWNER_NONE);
        kept.push_back(fd);
        // The route: the first handed connection is queue 1's (the inbox
        // is full: the segment is dropped, as a full device queue drops it).
        std::vector<uint8_t> ack = guest_ack(1001);
        EXPECT_TRUE(queue_spread_route(&s, ack.data(), ack.size(), 0));
        EXPECT_TRUE(queue_spread_route(&s, ack.data(), ack.size(), 2));
        EXPECT_FALSE(queue_spread_route(&s, ack.data(), ack.size(), 1)) << "sent back to its owner";
        std::vector<uint8_t> other = guest_ack(1000);
        EXPECT_FALSE(queue_spread_route(&s, other.data(), other.size(), 0)) << "the main thread's own";
        std::vector<uint8_t> arp(42, 0);
        arp[12] = 0x08;
        arp[13] = 0x06;
        EXPECT_FALSE(queue_spread_route(&s, arp.data(), arp.size(), 0));
        // Raised once for all that was pushed.
        queue_spread_wake(&s);
        uint64_t n = 0;
        EXPECT_EQ(read(in.event.get(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
        EXPECT_EQ(n, 1u);
    }
    for (int fd : handed)
        EXPECT_FALSE(is_open(fd)) << "a handed descriptor left open";
    for (int fd : kept) {
        EXPECT_TRUE(is_open(fd)) << "a kept descriptor closed";
        close(fd);
    }
}

}  // namespace

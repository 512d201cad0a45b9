// The packet pool through the process's own malloc, as libslirp reaches it.
#include "engine/packet_pool.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "engine/slirp_instance.hpp"

namespace {

// The link MTU libslirp gets with the TAP offloads.
const uint32_t MTU = slirp_link_mtu(1500, true);

// Calls through a volatile pointer, so the compiler cannot pair and drop a
// malloc with its free.
void *(*volatile do_malloc)(size_t) = malloc;
void (*volatile do_free)(void *) = free;
void *(*volatile do_realloc)(void *, size_t) = realloc;

class PacketPool : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!packet_pool_enable(MTU))
            GTEST_SKIP() << "no pool in this build (its sanitizer provides malloc)";
    }
};

TEST(PacketPoolEnable, SmallMtuNeedsNoPool)
{
    // With the link MTU of plain frames libslirp's buffers stay in the heap
    // (unless an earlier test of this process enabled the pool).
    if (packet_pool_stats_now().block_size == 0) {
        EXPECT_FALSE(packet_pool_enable(1500));
    }
}

TEST_F(PacketPool, OnlyTheBufferSizeBandComesFromThePool)
{
    struct row {
        size_t size;
        bool pooled;
    };
    // libslirp asks for the MTU plus about 130 bytes of headers.
    const row rows[] = {
        {MTU - 1, false}, {MTU, true}, {MTU + 130, true}, {MTU + 1024, true}, {MTU + 1025, false},
        {64, false},      {65536, false},
    };
    for (const row &r : rows) {
        void *p = do_malloc(r.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(packet_pool_owns(p), r.pooled) << r.size;
        memset(p, 0xa5, r.size);  // all of it is writable
        if (r.pooled) {
            EXPECT_GE(malloc_usable_size(p), r.size);
        }
        do_free(p);
    }
}

TEST_F(PacketPool, TheBlockFreedLastIsUsedFirst)
{
    packet_pool_stats before = packet_pool_stats_now();
    void *a = do_malloc(MTU + 100);
    void *b = do_malloc(MTU + 100);
    ASSERT_TRUE(packet_pool_owns(a) && packet_pool_owns(b));
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
    EXPECT_EQ(packet_pool_stats_now().in_use, before.in_use + 2);
    do_free(a);
    void *c = do_malloc(MTU);
    EXPECT_EQ(c, a);
    do_free(b);
    do_free(c);
    EXPECT_EQ(packet_pool_stats_now().in_use, before.in_use);
}

TEST_F(PacketPool, ReallocKeepsTheContents)
{
    char *p = static_cast<char *>(do_malloc(MTU));
    ASSERT_TRUE(packet_pool_owns(p));
    for (size_t i = 0; i < MTU; i++)
        p[i] = static_cast<char>(i * 7);
    // Within the block: the same block.
    EXPECT_EQ(do_realloc(p, MTU + 200), p);
    // Past the block, as libslirp grows a buffer for a large packet: the heap.
    char *q = static_cast<char *>(do_realloc(p, 65536));
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(packet_pool_owns(q));
    for (size_t i = 0; i < MTU; i++)
        ASSERT_EQ(q[i], static_cast<char>(i * 7)) << i;
    // A heap buffer that shrinks into the band stays in the heap.
    char *r = static_cast<char *>(do_realloc(q, MTU));
    EXPECT_FALSE(packet_pool_owns(r));
    EXPECT_EQ(r[MTU - 1], static_cast<char>((MTU - 1) * 7));
    do_free(r);
    // realloc to 0 frees a block.
    size_t in_use = packet_pool_stats_now().in_use;
    void *s = do_malloc(MTU);
    EXPECT_EQ(do_realloc(s, 0), nullptr);
    EXPECT_EQ(packet_pool_stats_now().in_use, in_use);
}

TEST_F(PacketPool, TrimGivesTheFreeBlocksPagesBack)
{
    // More blocks than one growth step, all touched through their last page.
    std::vector<char *> blocks;
    for (int i = 0; i < 200; i++) {
        char *p = static_cast<char *>(do_malloc(MTU + 100));
        ASSERT_TRUE(packet_pool_owns(p));
        memset(p, 1, MTU + 100);
        blocks.push_back(p);
    }
    char *kept = blocks.back();
    blocks.pop_back();
    for (char *p : blocks)
        do_free(p);
    size_t given = packet_pool_trim();
    EXPECT_GE(given, blocks.size());
    packet_pool_stats s = packet_pool_stats_now();
    EXPECT_EQ(s.trimmed, s.free);
    EXPECT_EQ(packet_pool_trim(), 0u);  // nothing new to give back

    const size_t pages = s.block_size / 4096;
    std::vector<unsigned char> resident(pages);
    for (char *p : blocks) {
        ASSERT_EQ(mincore(p, s.block_size, resident.data()), 0);
        for (size_t i = 0; i < pages; i++)
            ASSERT_EQ(resident[i] & 1, 0) << "page " << i << " of a trimmed block is resident";
    }
    // A block in use is left alone.
    ASSERT_EQ(mincore(kept, s.block_size, resident.data()), 0);
    EXPECT_EQ(resident[0] & 1, 1);
    EXPECT_EQ(kept[MTU + 99], 1);
    // A trimmed block is used again, and reads as zeros.
    char *again = static_cast<char *>(do_malloc(MTU));
    EXPECT_TRUE(packet_pool_owns(again));
    EXPECT_EQ(again[0], 0);
    EXPECT_EQ(again[MTU - 1], 0);
    EXPECT_LT(packet_pool_stats_now().trimmed, s.trimmed + 1);
    do_free(again);
    do_free(kept);
}

}  // namespace

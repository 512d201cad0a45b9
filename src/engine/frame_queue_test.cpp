// Unit tests of the hand-off ring between a queue's worker and the main
// thread: order, the byte bound and its drops, the wrap at the end of the
// ring, and two threads moving frames through it.
#include "engine/frame_queue.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string frame_of(size_t len, uint32_t seed)
{
    std::string f(len, '\0');
    for (size_t i = 0; i < len; i++)
        f[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 8)) & 0xff);
    return f;
}

bool push(frame_queue &q, const std::string &f)
{
    return q.push(reinterpret_cast<const uint8_t *>(f.data()), f.size());
}

// The oldest frame, popped; "<none>" when empty.
std::string take(frame_queue &q)
{
    size_t len = 0;
    const uint8_t *p = q.front(&len);
    if (p == nullptr)
        return "<none>";
    std::string f(reinterpret_cast<const char *>(p), len);
    q.pop();
    return f;
}

TEST(FrameQueue, FramesComeOutInOrderAndWhole)
{
    frame_queue q;
    ASSERT_EQ(q.open(4096), 0);
    EXPECT_EQ(take(q), "<none>");
    const std::vector<std::string> frames = {frame_of(42, 1), frame_of(0, 2), frame_of(1, 3), frame_of(1514, 4),
                                             frame_of(7, 5)};
    for (const std::string &f : frames)
        ASSERT_TRUE(push(q, f));
    for (const std::string &f : frames)
        EXPECT_EQ(take(q), f);
    EXPECT_EQ(take(q), "<none>");
    EXPECT_EQ(q.dropped(), 0u);
}

// A frame that finds no room is dropped and counted, the frames before it
// are kept, and the room a frame let go is taken again.
TEST(FrameQueue, AFullRingDropsAndCountsAndRoomComesBack)
{
    frame_queue q;
    ASSERT_EQ(q.open(1024), 0);
    ASSERT_EQ(q.capacity(), 1024u);
    const size_t len = 100;  // 104 bytes a record: 9 fit, 88 bytes left
    ASSERT_EQ(frame_queue::record_bytes(len), 104u);
    for (uint32_t i = 0; i < 9; i++)
        ASSERT_TRUE(push(q, frame_of(len, i))) << i;
    EXPECT_FALSE(push(q, frame_of(len, 9)));
    EXPECT_FALSE(push(q, frame_of(len, 10)));
    EXPECT_EQ(q.dropped(), 2u);
    // What still fits in the 88 bytes left goes in.
    EXPECT_TRUE(push(q, frame_of(84, 11)));
    EXPECT_FALSE(push(q, frame_of(1, 12)));
    EXPECT_EQ(q.dropped(), 3u);
    // A frame larger than the ring never fits.
    frame_queue big;
    ASSERT_EQ(big.open(1024), 0);
    EXPECT_FALSE(push(big, frame_of(1021, 13)));
    EXPECT_TRUE(push(big, frame_of(1020, 14)));
    EXPECT_EQ(big.dropped(), 1u);
    // One frame taken: room for one again, in order behind the others.
    EXPECT_EQ(take(q), frame_of(len, 0));
    EXPECT_TRUE(push(q, frame_of(len, 15)));
    for (uint32_t i = 1; i < 9; i++)
        EXPECT_EQ(take(q), frame_of(len, i));
    EXPECT_EQ(take(q), frame_of(84, 11));
    EXPECT_EQ(take(q), frame_of(len, 15));
    EXPECT_EQ(take(q), "<none>");
}

// Records never cross the end of the ring: one that would goes to its
// start, and the bytes skipped count against the room until the head has
// passed them.
TEST(FrameQueue, RecordsWrapAroundTheEndOfTheRing)
{
    frame_queue q;
    ASSERT_EQ(q.open(1024), 0);
    const std::string a = frame_of(300, 1), b = frame_of(300, 2), c = frame_of(300, 3), d = frame_of(300, 4),
                      e = frame_of(300, 5);
    // 304 bytes a record: three fill 912, and the fourth, which needs the
    // 112 bytes at the end as well as 304 at the start, waits for a read.
    ASSERT_TRUE(push(q, a));
    ASSERT_TRUE(push(q, b));
    ASSERT_TRUE(push(q, c));
    EXPECT_FALSE(push(q, d));
    EXPECT_EQ(take(q), a);
    EXPECT_TRUE(push(q, d));  // at offset 0
    // The next one would overwrite b: it waits for b to be read.
    EXPECT_FALSE(push(q, e));
    EXPECT_EQ(take(q), b);
    EXPECT_TRUE(push(q, e));
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_EQ(take(q), c);  // then the wrap mark is stepped over
    EXPECT_EQ(take(q), d);
    EXPECT_EQ(take(q), e);
    EXPECT_EQ(take(q), "<none>");
    // Many laps with lengths that do not divide the ring: the wraps fall at
    // every offset, and every frame comes out as it went in.
    uint32_t pushed = 0, taken = 0;
    std::vector<std::string> inside;
    for (uint32_t i = 0; i < 5000; i++) {
        std::string f = frame_of((i * 37) % 500, i);
        while (!push(q, f)) {
            ASSERT_FALSE(inside.empty()) << "an empty ring refused " << f.size() << " bytes";
            ASSERT_EQ(take(q), inside.front());
            inside.erase(inside.begin());
            taken++;
        }
        inside.push_back(f);
        pushed++;
    }
    for (const std::string &f : inside) {
        EXPECT_EQ(take(q), f);
        taken++;
    }
    EXPECT_EQ(take(q), "<none>");
    EXPECT_EQ(taken, pushed);
}

// One thread pushes 100,000 frames of varied lengths, retrying while the
// ring is full; another takes them as they come. Every frame arrives, in
// order, every byte as it was sent.
TEST(FrameQueue, TwoThreadsMoveEveryFrameIntact)
{
    frame_queue q;
    ASSERT_EQ(q.open(64 * 1024), 0);
    constexpr uint32_t FRAMES = 100000;
    auto len_of = [](uint32_t i) { return static_cast<size_t>((i * 2654435761u) >> 21) % 1600; };
    uint64_t refused = 0;
    std::thread producer([&] {
        for (uint32_t i = 0; i < FRAMES; i++) {
            std::string f = frame_of(len_of(i), i);
            memcpy(&f[0], &i, f.size() >= 4 ? 4 : 0);
            while (!push(q, f)) {
                refused++;
                std::this_thread::yield();
            }
        }
    });
    uint32_t got = 0, bad = 0;
    while (got < FRAMES) {
        size_t len = 0;
        const uint8_t *p = q.front(&len);
        if (p == nullptr) {
            std::this_thread::yield();
            continue;
        }
        std::string want = frame_of(len_of(got), got);
        memcpy(&want[0], &got, want.size() >= 4 ? 4 : 0);
        if (len != want.size() || memcmp(p, want.data(), len) != 0)
            bad++;
        q.pop();
        got++;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    size_t len;
    EXPECT_EQ(q.front(&len), nullptr);
    // Each refusal was counted as a drop (and the frame sent again).
    EXPECT_EQ(q.dropped(), refused);
}

}  // namespace

// Unit tests of the watch set's fills whose order changes from one to the
// next, as libslirp's do when a socket comes or goes ahead of others: what
// each index reports is compared with what poll reports for the same array,
// and the kernel's own list of registrations with the fill.
#include "engine/watch_set.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "engine/test_watch_set.hpp"

namespace {

using watch_test::Fds;
using watch_test::kernel_events;
using watch_test::kernel_watched;

// Fills whose order changes from one to the next (a descriptor new at the
// front, one gone from the middle, one moved behind where it stood, one
// asked for twice where it was asked once and back), each fill asked for
// twice in a row: every index answers as poll does for the same array, and
// the kernel holds exactly the descriptors of the fill with the union of
// their events.
TEST(WatchSetOrder, FillsInAnotherOrderAnswerAsPollDoes)
{
    watch_set ws;
    ASSERT_EQ(ws.open(), 0);
    Fds fds;
    std::vector<int> pool;
    for (int i = 0; i < 5; i++) {
        auto [a, b] = fds.stream_pair();
        if (i % 2 == 1) {
            ASSERT_EQ(write(b, "x", 1), 1);
        }
        pool.push_back(a);
    }
    constexpr short IN = POLLIN, OUT = POLLOUT, BOTH = POLLIN | POLLOUT;
    struct Round {
        const char *name;
        std::vector<std::pair<int, short>> asks;  // (pool index, events)
    };
    const Round rounds[] = {
        {"first", {{1, IN}, {2, IN}, {3, IN}, {4, IN}}},
        {"new at the front", {{0, IN}, {1, IN}, {2, IN}, {3, IN}, {4, IN}}},
        {"gone from the middle", {{0, IN}, {1, IN}, {3, IN}, {4, IN}}},
        {"moved behind", {{1, IN}, {3, IN}, {0, IN}, {4, IN}}},
        {"twice where it stood once", {{1, IN}, {1, OUT}, {0, IN}, {4, IN}}},
        {"twice, first index ahead", {{3, IN}, {1, IN}, {1, BOTH}, {4, IN}}},
        {"once again", {{3, IN}, {1, OUT}, {4, IN}}},
        {"other events, same order", {{3, BOTH}, {1, IN}, {4, OUT}}},
        {"reversed", {{4, OUT}, {1, IN}, {3, BOTH}}},
        {"empty", {}},
    };
    for (const Round &r : rounds) {
        for (int again = 0; again < 2; again++) {
            std::vector<std::pair<int, short>> asks;
            std::vector<pollfd> pfds;
            std::vector<short> want(pool.size(), 0);
            for (auto [i, ev] : r.asks) {
                asks.push_back({pool[static_cast<size_t>(i)], ev});
                pfds.push_back({pool[static_cast<size_t>(i)], ev, 0});
                want[static_cast<size_t>(i)] = static_cast<short>(want[static_cast<size_t>(i)] | ev);
            }
            std::vector<int> idx = watch_test::fill(ws, asks);
            int ready = ws.wait(0);
            ASSERT_GE(poll(pfds.data(), pfds.size(), 0), 0);
            int distinct_ready = 0;
            for (size_t i = 0; i < pool.size(); i++) {
                pollfd p{pool[i], want[i], 0};
                if (want[i] != 0 && poll(&p, 1, 0) == 1)
                    distinct_ready++;
            }
            EXPECT_EQ(ready, distinct_ready) << r.name << " " << again;
            for (size_t i = 0; i < asks.size(); i++)
                EXPECT_EQ(ws.revents(idx[i]), pfds[i].revents) << r.name << " " << again << " index " << i;
            int distinct = 0;
            for (size_t i = 0; i < pool.size(); i++) {
                distinct += want[i] != 0;
                long events = want[i] == 0 ? -1L : static_cast<long>(want[i] | EPOLLERR | EPOLLHUP);
                EXPECT_EQ(kernel_events(ws.epoll_fd(), pool[i]), events)
                    << r.name << " " << again << " descriptor " << i;
            }
            EXPECT_EQ(ws.watched(), static_cast<size_t>(distinct)) << r.name;
            EXPECT_EQ(kernel_watched(ws.epoll_fd()), distinct) << r.name;
        }
    }
}

}  // namespace

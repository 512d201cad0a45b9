// The heap trim's state machine, as the loop drives it: events and frees
// arm it, the timeout it asks for, and when it trims; and libslirp's
// closing of a socket arming it.
#include "engine/heap_trim.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/slirp_instance.hpp"

namespace {

constexpr uint32_t NO_LIMIT = 0xffffffffu;

// One step of a case: what the loop does at at_ms, and what it must see.
struct step {
    enum kind { EVENT, FREED, TIMEOUT, IDLE } what;
    int64_t at_ms;
    uint32_t timeout_in = 0;    // TIMEOUT: the timeout before the trim lowers it
    uint32_t timeout_want = 0;  // TIMEOUT: after
    bool trims = false;         // IDLE: whether heap_trim_if_idle trims
};

step event(int64_t at) { return {step::EVENT, at}; }
step freed(int64_t at) { return {step::FREED, at}; }
step timeout(int64_t at, uint32_t in, uint32_t want) { return {step::TIMEOUT, at, in, want}; }
step idle(int64_t at, bool trims) { return {step::IDLE, at, 0, 0, trims}; }

struct trim_case {
    const char *name;
    std::vector<step> steps;
};

TEST(HeapTrim, StateMachine)
{
    constexpr int64_t Q = HEAP_TRIM_IDLE_MS;
    const trim_case cases[] = {
        {"nothing happened: no limit, no trim",
         {timeout(0, NO_LIMIT, NO_LIMIT), idle(10 * Q, false), timeout(100 * Q, 1000, 1000)}},
        {"an event, then a quiet spell: one trim, then no limit again",
         {event(0), timeout(100, NO_LIMIT, Q - 100), idle(Q - 1, false), idle(Q, true), idle(2 * Q, false),
          timeout(2 * Q, NO_LIMIT, NO_LIMIT)}},
        // libslirp's expiry from its timeouts or its fill, long after the
        // last event and its trim: the free alone brings the next trim.
        {"timer work freed memory, no descriptor event",
         {event(0), idle(Q, true), timeout(Q, 1000, 1000), freed(20000), timeout(20000, 1000, Q),
          idle(20000 + Q - 1, false), idle(20000 + Q, true), timeout(20000 + Q, 1000, 1000),
          idle(30000, false)}},
        {"a free in a fresh engine arms it",
         {freed(7), timeout(7, NO_LIMIT, Q), idle(7 + Q, true)}},
        // The expiry ran in the same iteration as the trim (slirp_pollfds_poll
        // after the wait that timed out): it is not lost.
        {"freed right after a trim in the same iteration",
         {event(0), idle(Q, true), freed(Q), timeout(Q, 1000, Q), idle(2 * Q, true)}},
        {"events keep a busy loop from trimming, frees among them too",
         {event(0), event(Q / 2), freed(Q), event(3 * Q / 2), idle(2 * Q - 1, false), freed(2 * Q),
          idle(3 * Q - 1, false), idle(3 * Q, true)}},
        {"a later free postpones a pending trim",
         {freed(0), freed(Q - 10), timeout(Q - 10, NO_LIMIT, Q), idle(Q, false), idle(2 * Q - 10, true)}},
        {"a shorter timeout stays; an overdue trim asks for none",
         {freed(0), timeout(10, 50, 50), timeout(Q + 300, NO_LIMIT, 0), idle(Q + 300, true)}},
    };
    for (const trim_case &c : cases) {
        SCOPED_TRACE(c.name);
        heap_trim t;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at_ms) + " ms");
            switch (s.what) {
            case step::EVENT:
                heap_trim_activity(&t, s.at_ms);
                break;
            case step::FREED:
                heap_trim_freed(&t, s.at_ms);
                break;
            case step::TIMEOUT: {
                uint32_t to = s.timeout_in;
                heap_trim_lower_timeout(&t, s.at_ms, &to);
                EXPECT_EQ(to, s.timeout_want);
                break;
            }
            case step::IDLE:
                EXPECT_EQ(heap_trim_if_idle(&t, s.at_ms), s.trims);
                break;
            }
        }
    }
}

// libslirp gives up a connection or flow by closing its host socket through
// unregister_poll_fd: that arms the trim of the engine's record, whatever
// (no event) came before. Without a trim (a record of the tests) it is only
// forgotten.
TEST(HeapTrim, LibslirpClosingASocketArmsTheTrim)
{
    heap_trim t;
    engine_data data;
    data.trim = &t;
    engine_register_poll_fd(5, &data);
    EXPECT_FALSE(t.pending) << "a new socket frees nothing";
    engine_unregister_poll_fd(5, &data);
    EXPECT_TRUE(t.pending);
    uint32_t to = 1000;
    heap_trim_lower_timeout(&t, t.last_activity_ms, &to);
    EXPECT_EQ(to, static_cast<uint32_t>(HEAP_TRIM_IDLE_MS));

    engine_data bare;
    engine_unregister_poll_fd(5, &bare);
}

}  // namespace

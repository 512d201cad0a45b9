// Unit tests of the libslirp boundary: the poll-flag translations, the timer
// callbacks and the loop's timer scans.
#include "engine/slirp_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "engine/timers.hpp"
#include "engine/watch_set.hpp"

namespace {

TEST(PollTranslation, FlagsMapBothWaysAndOthersAreDropped)
{
    struct Case {
        int slirp;
        short poll;
    };
    const Case cases[] = {
        {SLIRP_POLL_IN, POLLIN},
        {SLIRP_POLL_OUT, POLLOUT},   // 2 becomes 4
        {SLIRP_POLL_PRI, POLLPRI},   // 4 becomes 2
        {SLIRP_POLL_ERR, POLLERR},
        {SLIRP_POLL_HUP, POLLHUP},
        {SLIRP_POLL_IN | SLIRP_POLL_OUT | SLIRP_POLL_PRI, POLLIN | POLLOUT | POLLPRI},
        {0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(slirp_to_poll_events(c.slirp), c.poll) << "slirp mask " << c.slirp;
        EXPECT_EQ(poll_to_slirp_events(c.poll), c.slirp) << "poll mask " << c.poll;
    }
    EXPECT_EQ(slirp_to_poll_events(0xffe0 | SLIRP_POLL_IN), POLLIN);
    EXPECT_EQ(poll_to_slirp_events(POLLNVAL), 0);
    EXPECT_EQ(poll_to_slirp_events(POLLNVAL | POLLHUP), SLIRP_POLL_HUP);
}

// The callbacks libslirp's fill and poll call, over a real watch set: the
// indices are those of the fill (the fixed descriptors take none), the
// events asked for are translated on the way in and the results on the way
// out, and register/unregister forget a descriptor's registration.
TEST(PollTranslation, CallbacksGoThroughTheWatchSet)
{
    watch_set ws;
    ASSERT_EQ(ws.open(), 0);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ws.add_fixed(in[1], POLLOUT);
    ASSERT_EQ(write(in[1], "x", 1), 1);
    ws.begin_fill();
    EXPECT_EQ(engine_add_poll(in[0], SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR, &ws), 0);
    EXPECT_EQ(engine_add_poll(out[1], SLIRP_POLL_OUT, &ws), 1);
    EXPECT_EQ(engine_add_poll(out[0], SLIRP_POLL_IN, &ws), 2);
    ws.end_fill();
    EXPECT_EQ(ws.wait(0), 3);
    EXPECT_EQ(engine_get_revents(0, &ws), SLIRP_POLL_IN);
    EXPECT_EQ(engine_get_revents(1, &ws), SLIRP_POLL_OUT);
    EXPECT_EQ(engine_get_revents(2, &ws), 0);

    engine_data data = {};
    data.watch = &ws;
    EXPECT_EQ(ws.watched(), 4u);
    engine_unregister_poll_fd(out[1], &data);
    EXPECT_EQ(ws.watched(), 3u);
    engine_register_poll_fd(out[0], &data);
    EXPECT_EQ(ws.watched(), 2u);
    data.watch = nullptr;
    engine_unregister_poll_fd(in[0], &data);
    EXPECT_EQ(ws.watched(), 2u);
    for (int fd : {in[0], in[1], out[0], out[1]})
        close(fd);
}

TEST(SlirpLinkMtu, CappedAndNeverAboveTheDeviceForPlainFrames)
{
    struct Case {
        uint32_t mtu;
        bool offloads;
        uint32_t want;
    };
    const Case cases[] = {
        {1500, false, 1500},   {9000, false, 9000},   {16384, false, 16384},
        {16385, false, 16384}, {65520, false, 16384}, {65521, false, 16384},
        {68, false, 68},       {1500, true, 16384},   {65520, true, 16384},
        {576, true, 16384},
    };
    for (const Case &c : cases)
        EXPECT_EQ(slirp_link_mtu(c.mtu, c.offloads), c.want) << c.mtu << " offloads " << c.offloads;
    // libslirp segments at most 32768 bytes and keeps its window at 65535:
    // two of its segments must fit in the window, or a window update waits
    // for the persist timer.
    EXPECT_LE(2 * (SLIRP_MTU_CAP - 40), 65535u);
}

struct Fired {
    std::vector<int> order;
    engine_data *data = nullptr;
    slirp_timer *rearm = nullptr;  // re-armed in the past by its own handler
};

struct Arg {
    Fired *fired;
    int id;
};

void record(void *opaque)
{
    Arg *arg = static_cast<Arg *>(opaque);
    arg->fired->order.push_back(arg->id);
    if (arg->fired->rearm != nullptr)
        engine_timer_mod(arg->fired->rearm, 0, arg->fired->data);
}

TEST(Timers, CallbacksKeepCreationOrderAndFree)
{
    engine_data data = {};
    Fired fired;
    Arg a1{&fired, 1}, a2{&fired, 2}, a3{&fired, 3};
    void *t1 = engine_timer_new(record, &a1, &data);
    void *t2 = engine_timer_new(record, &a2, &data);
    void *t3 = engine_timer_new(record, &a3, &data);
    ASSERT_EQ(g_slist_length(data.timer_list), 3u);
    EXPECT_EQ(data.timer_list->data, t1);
    EXPECT_EQ(static_cast<slirp_timer *>(t2)->expires_ms, -1);
    engine_timer_mod(t2, 1234, &data);
    EXPECT_EQ(static_cast<slirp_timer *>(t2)->expires_ms, 1234);
    engine_timer_free(t2, &data);
    ASSERT_EQ(g_slist_length(data.timer_list), 2u);
    EXPECT_EQ(data.timer_list->next->data, t3);
    engine_timer_free(t1, &data);
    engine_timer_free(t3, &data);
    EXPECT_EQ(data.timer_list, nullptr);
}

TEST(Timers, TimeoutIsTheEarliestArmedTimer)
{
    const int64_t now = 100000;
    struct Case {
        const char *name;
        std::vector<int64_t> expiries;
        uint32_t start;
        uint32_t want;
    };
    const Case cases[] = {
        {"no timers", {}, 0xffffffffu, 0xffffffffu},
        {"unarmed only", {-1, -1}, 0xffffffffu, 0xffffffffu},
        {"future", {now + 250}, 0xffffffffu, 250},
        {"earliest wins", {now + 900, -1, now + 40, now + 70}, 0xffffffffu, 40},
        {"libslirp's timeout is lower", {now + 900}, 30, 30},
        {"past counts as due", {now - 5000}, 0xffffffffu, 0},
        {"other negative values are armed", {-2}, 1000, 0},
    };
    for (const Case &c : cases) {
        engine_data data = {};
        for (int64_t e : c.expiries)
            engine_timer_mod(engine_timer_new(record, nullptr, &data), e, &data);
        uint32_t timeout = c.start;
        timers_lower_timeout(data.timer_list, now, &timeout);
        EXPECT_EQ(timeout, c.want) << c.name;
        while (data.timer_list != nullptr)
            engine_timer_free(data.timer_list->data, &data);
    }
}

TEST(Timers, DueTimersFireOnceInListOrderAndMayRearm)
{
    const int64_t now = 5000;
    engine_data data = {};
    Fired fired;
    fired.data = &data;
    Arg args[5] = {{&fired, 0}, {&fired, 1}, {&fired, 2}, {&fired, 3}, {&fired, 4}};
    const int64_t expiries[5] = {now, -1, now + 1, now - 100, 0};
    slirp_timer *timers[5];
    for (int i = 0; i < 5; i++) {
        timers[i] = static_cast<slirp_timer *>(engine_timer_new(record, &args[i], &data));
        engine_timer_mod(timers[i], expiries[i], &data);
    }
    // Timer 0's handler (and every other) re-arms timer 0 in the past: it
    // must not fire a second time in the same scan.
    fired.rearm = timers[0];
    timers_fire(data.timer_list, now);
    EXPECT_EQ(fired.order, (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(timers[0]->expires_ms, 0);   // re-armed by a handler
    EXPECT_EQ(timers[1]->expires_ms, -1);  // never armed, never fired
    EXPECT_EQ(timers[2]->expires_ms, now + 1);
    EXPECT_EQ(timers[3]->expires_ms, -1);  // disarmed when fired
    fired.order.clear();
    fired.rearm = nullptr;
    timers_fire(data.timer_list, now + 1);
    EXPECT_EQ(fired.order, (std::vector<int>{0, 2}));
    while (data.timer_list != nullptr)
        engine_timer_free(data.timer_list->data, &data);
}

}  // namespace

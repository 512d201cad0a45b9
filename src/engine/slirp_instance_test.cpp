// Unit tests of the libslirp boundary: the poll-flag translations, the timer
// callbacks and the loop's timer scans.
#include "engine/slirp_instance.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/timers.hpp"

namespace {

struct PollSet {
    GArray *a = g_array_new(FALSE, FALSE, sizeof(GPollFD));
    ~PollSet() { g_array_free(a, TRUE); }
    GPollFD &at(int i) { return g_array_index(a, GPollFD, i); }
};

TEST(PollTranslation, FlagsMapBothWaysAndOthersAreDropped)
{
    struct Case {
        int slirp;
        gushort glib;
    };
    const Case cases[] = {
        {SLIRP_POLL_IN, G_IO_IN},
        {SLIRP_POLL_OUT, G_IO_OUT},   // 2 becomes 4
        {SLIRP_POLL_PRI, G_IO_PRI},   // 4 becomes 2
        {SLIRP_POLL_ERR, G_IO_ERR},
        {SLIRP_POLL_HUP, G_IO_HUP},
        {SLIRP_POLL_IN | SLIRP_POLL_OUT | SLIRP_POLL_PRI, G_IO_IN | G_IO_OUT | G_IO_PRI},
        {0, 0},
    };
    for (const Case &c : cases) {
        PollSet set;
        int idx = engine_add_poll(7, c.slirp, set.a);
        ASSERT_EQ(idx, 0);
        EXPECT_EQ(set.at(0).fd, 7);
        EXPECT_EQ(set.at(0).events, c.glib) << "slirp mask " << c.slirp;
        EXPECT_EQ(set.at(0).revents, 0);
        set.at(0).revents = c.glib;
        EXPECT_EQ(engine_get_revents(0, set.a), c.slirp) << "glib mask " << c.glib;
    }
    PollSet set;
    engine_add_poll(3, 0xffe0 | SLIRP_POLL_IN, set.a);
    EXPECT_EQ(set.at(0).events, G_IO_IN);
    set.at(0).revents = G_IO_NVAL;
    EXPECT_EQ(engine_get_revents(0, set.a), 0);
    set.at(0).revents = G_IO_NVAL | G_IO_HUP;
    EXPECT_EQ(engine_get_revents(0, set.a), SLIRP_POLL_HUP);
}

TEST(PollTranslation, IndicesCountOverTheWholeSet)
{
    PollSet set;
    GPollFD fixed = {1, G_IO_IN, 0};
    for (int i = 0; i < 3; i++)
        g_array_append_val(set.a, fixed);
    EXPECT_EQ(engine_add_poll(10, SLIRP_POLL_IN, set.a), 3);
    EXPECT_EQ(engine_add_poll(11, SLIRP_POLL_OUT, set.a), 4);
    set.at(4).revents = G_IO_OUT;
    set.at(3).revents = 0;
    EXPECT_EQ(engine_get_revents(4, set.a), SLIRP_POLL_OUT);
    EXPECT_EQ(engine_get_revents(3, set.a), 0);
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
    engine_data data = {-1, nullptr};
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
        engine_data data = {-1, nullptr};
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
    engine_data data = {-1, nullptr};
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

// Timer scans of the event loop; see timers.hpp.
#include "engine/timers.hpp"

#include "engine/slirp_instance.hpp"

int64_t monotonic_now_ms(void)
{
    // The same clock libslirp reads, so its expiry times compare directly.
    return engine_clock_get_ns(nullptr) / 1000000;
}

void timers_lower_timeout(const GSList *timers, int64_t now_ms, uint32_t *timeout)
{
    for (const GSList *l = timers; l != nullptr; l = l->next) {
        const slirp_timer *timer = static_cast<const slirp_timer *>(l->data);
        if (timer->expires_ms == -1)
            continue;
        int64_t remaining = timer->expires_ms - now_ms;
        if (remaining < 0)
            remaining = 0;
        if (remaining < static_cast<int64_t>(*timeout))
            *timeout = static_cast<uint32_t>(remaining);
    }
}

void timers_fire(GSList *timers, int64_t now_ms)
{
    // The successor is read after the handler has returned, so a timer that
    // the handler creates (appended at the end) is seen in this scan, unarmed.
    for (GSList *l = timers; l != nullptr; l = l->next) {
        slirp_timer *timer = static_cast<slirp_timer *>(l->data);
        if (timer->expires_ms == -1 || timer->expires_ms > now_ms)
            continue;
        timer->expires_ms = -1;
        timer->callback(timer->callback_arg);
    }
}

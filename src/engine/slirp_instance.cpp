// The boundary to libslirp: the SlirpConfig built from the network plan, the
// callback table through which libslirp acts on the world (frames to the TAP
// descriptor, guest errors, the clock, timers), and the translations between
// libslirp's SLIRP_POLL_* flags and poll's. Every function here
// runs on the engine's single thread, inside a libslirp call the loop makes
// or inside a timer handler the loop fires, so nothing is locked.
#include "engine/slirp_instance.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include "engine/heap_trim.hpp"
#include "engine/message_budget.hpp"
#include "engine/timers.hpp"
#include "engine/watch_set.hpp"
#include "frame/frame_path.hpp"
#include "plan/network_plan.hpp"

const SlirpCb engine_callbacks = {
    .send_packet = engine_send_packet,
    .guest_error = engine_guest_error,
    .clock_get_ns = engine_clock_get_ns,
    .timer_new = engine_timer_new,
    .timer_free = engine_timer_free,
    .timer_mod = engine_timer_mod,
    .register_poll_fd = engine_register_poll_fd,
    .unregister_poll_fd = engine_unregister_poll_fd,
    .notify = engine_notify,
    .init_completed = nullptr,
    .timer_new_opaque = nullptr,
};

Slirp *create_slirp(engine_data *data, const network_config *cfg, uint32_t link_mtu)
{
    SlirpConfig config = {};
    config.version = 1;
    config.restricted = 0;
    config.in_enabled = true;
    config.vnetwork = cfg->network;
    config.vnetmask = cfg->netmask;
    config.vhost = cfg->gateway;
    config.in6_enabled = cfg->enable_ipv6;
    // The IPv6 addresses are filled in even when IPv6 is off. Converting
    // constant texts cannot fail.
    inet_pton(AF_INET6, GUEST_PREFIX6, &config.vprefix_addr6);
    config.vprefix_len = GUEST_PREFIX6_LEN;
    inet_pton(AF_INET6, GATEWAY6, &config.vhost6);
    config.vdhcp_start = cfg->dhcp_begin;
    config.vnameserver = cfg->dns;
    inet_pton(AF_INET6, DNS6, &config.vnameserver6);
    // The namespace's device and the startup report keep the user's MTU.
    config.if_mtu = link_mtu;
    config.if_mru = config.if_mtu;
    config.disable_host_loopback = cfg->disable_host_loopback;
    config.enable_emu = false;
    // The outbound pointers refer into cfg, which outlives the instance.
    if (cfg->has_outbound_addr) {
        config.version = 2;
        config.outbound_addr = const_cast<struct sockaddr_in *>(&cfg->outbound_addr);
    }
    if (cfg->has_outbound_addr6) {
        config.version = 2;
        config.outbound_addr6 = const_cast<struct sockaddr_in6 *>(&cfg->outbound_addr6);
    }
    if (cfg->disable_dns) {
        config.version = 3;
        config.disable_dns = true;
    }
    Slirp *slirp = slirp_new(&config, &engine_callbacks, data);
    if (slirp == nullptr) {
        fprintf(stderr, "slirp_new failed\n");
        return nullptr;
    }
    return slirp;
}

uint32_t slirp_link_mtu(uint32_t mtu, bool offloads)
{
    if (offloads || mtu > SLIRP_MTU_CAP)
        return SLIRP_MTU_CAP;
    return mtu;
}

ssize_t engine_send_packet(const void *buf, size_t len, void *opaque)
{
    // The instance sends nothing before the loop runs, and the frame path
    // exists by then. A failure is only reported to libslirp; a frame the
    // guest's side has no room for is dropped (the frame path counts it),
    // as a full device queue drops it, and libslirp's TCP sends again: it
    // is not reported, or libslirp would log a line for each.
    ssize_t r = frame_path_to_guest(static_cast<const engine_data *>(opaque)->path, buf, len);
    if (r < 0 && errno == EAGAIN)
        return static_cast<ssize_t>(len);
    return r;
}

void engine_guest_error(const char *msg, void *)
{
    // A guest can trigger these once per frame.
    if (libslirp_message_allowed())
        fprintf(stderr, "libslirp: %s\n", msg);
}

int64_t engine_clock_get_ns(void *)
{
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void *engine_timer_new(SlirpTimerCb cb, void *cb_opaque, void *opaque)
{
    engine_data *data = static_cast<engine_data *>(opaque);
    slirp_timer *timer = static_cast<slirp_timer *>(g_malloc0(sizeof(slirp_timer)));
    timer->callback = cb;
    timer->callback_arg = cb_opaque;
    timer->expires_ms = -1;
    data->timer_list = g_slist_append(data->timer_list, timer);
    return timer;
}

void engine_timer_free(void *timer, void *opaque)
{
    engine_data *data = static_cast<engine_data *>(opaque);
    data->timer_list = g_slist_remove(data->timer_list, timer);
    g_free(timer);
}

void engine_timer_mod(void *timer, int64_t expire_time, void *)
{
    // libslirp passes an absolute CLOCK_MONOTONIC time in milliseconds.
    static_cast<slirp_timer *>(timer)->expires_ms = expire_time;
}

void engine_register_poll_fd(int fd, void *opaque)
{
    const engine_data *data = static_cast<const engine_data *>(opaque);
    if (data->watch != nullptr)
        data->watch->forget(fd);
}

void engine_unregister_poll_fd(int fd, void *opaque)
{
    const engine_data *data = static_cast<const engine_data *>(opaque);
    if (data->watch != nullptr)
        data->watch->forget(fd);
    // The connection or flow is being freed; when its expiry ran from a
    // timeout or a fill, no event would arm the trim.
    if (data->trim != nullptr)
        heap_trim_freed(data->trim, monotonic_now_ms());
}

void engine_notify(void *) {}

int engine_add_poll(int fd, int events, void *opaque)
{
    return static_cast<watch_set *>(opaque)->add(fd, slirp_to_poll_events(events));
}

int engine_get_revents(int idx, void *opaque)
{
    return poll_to_slirp_events(static_cast<const watch_set *>(opaque)->revents(idx));
}

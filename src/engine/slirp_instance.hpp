// The boundary to libslirp: the instance, its callback table, its timers and
// the translations between libslirp's poll flags and the watch set's.
// Everything runs on the engine's single thread.
#pragma once

#include <glib.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <stdint.h>

struct network_config;
struct frame_path;
struct heap_trim;
class watch_set;

// libslirp's opaque record, living in do_slirp's automatic storage.
struct engine_data {
    GSList *timer_list = nullptr;  // of slirp_timer*, in creation order
    frame_path *path = nullptr;    // every frame from libslirp goes through it; set before the first
    watch_set *watch = nullptr;    // forgets the descriptors libslirp creates and closes
    heap_trim *trim = nullptr;     // told when libslirp closes a socket (it freed memory); may be null
};

// The largest MTU/MRU libslirp is given, whatever the namespace's MTU.
// libslirp sizes its TCP segments from its MTU (at most 32768 bytes), offers
// at most a 65535-byte window (no window scaling) and sends a window update
// only once the window has opened by two segments: with segments over a
// quarter of the window that update waits for the 200 ms persist timer
// whenever the host-side reader is slower than the link.
constexpr uint32_t SLIRP_MTU_CAP = 16384;

// The MTU and MRU given to libslirp for a namespace whose device has MTU
// mtu: the cap when frames go out through the TAP offloads (large segments
// are cut by the namespace's kernel), else the smaller of the cap and mtu
// (libslirp sizes its segments from its own MTU and ignores the MSS of a
// SYN from the namespace, so it must never send more than the device takes).
uint32_t slirp_link_mtu(uint32_t mtu, bool offloads);

// One libslirp timer; owned by timer_list until engine_timer_free.
struct slirp_timer {
    SlirpTimerCb callback;
    void *callback_arg;
    int64_t expires_ms;   // CLOCK_MONOTONIC milliseconds; -1 when not armed
};

// The callback table handed to slirp_new.
extern const SlirpCb engine_callbacks;

// Creates the instance from the plan, with link_mtu (slirp_link_mtu) as its
// MTU and MRU. Returns it, or null after "slirp_new failed\n".
Slirp *create_slirp(engine_data *data, const network_config *cfg, uint32_t link_mtu);

// The slots of engine_callbacks; opaque is the engine_data record.
// Hands the frame to the frame path; returns what it returned (the write's
// result), but len for a frame the guest's side had no room for (dropped).
ssize_t engine_send_packet(const void *buf, size_t len, void *opaque);
// Prints "libslirp: <msg>\n" on standard error while the message budget lasts.
void engine_guest_error(const char *msg, void *opaque);
// CLOCK_MONOTONIC in nanoseconds.
int64_t engine_clock_get_ns(void *opaque);
// Appends a new unarmed timer (g_malloc0) to timer_list and returns it.
void *engine_timer_new(SlirpTimerCb cb, void *cb_opaque, void *opaque);
// Unlinks the timer from timer_list and frees it.
void engine_timer_free(void *timer, void *opaque);
// Arms the timer for expire_time (absolute milliseconds).
void engine_timer_mod(void *timer, int64_t expire_time, void *opaque);
// A descriptor libslirp has just created, or is about to close: its number
// is forgotten by the watch set, so that a new descriptor that takes it is
// registered afresh. A close also tells the heap trim (heap_trim_freed):
// libslirp frees the socket's records and buffers with it, often from its
// timeouts with no descriptor event around.
void engine_register_poll_fd(int fd, void *opaque);
void engine_unregister_poll_fd(int fd, void *opaque);
// Does nothing: the loop asks libslirp for its descriptors every iteration.
void engine_notify(void *opaque);

// IN, ERR and HUP have the same bits in both sets of flags, OUT and PRI
// trade places: the translations are a few shifts and masks, no branches.
static_assert(SLIRP_POLL_IN == POLLIN && SLIRP_POLL_ERR == POLLERR && SLIRP_POLL_HUP == POLLHUP);
static_assert(SLIRP_POLL_OUT << 1 == POLLOUT && SLIRP_POLL_PRI >> 1 == POLLPRI);

// The poll events (POLLIN, ...) of a SLIRP_POLL_* mask; other bits are
// dropped. Inline: it runs once per libslirp socket in every iteration.
constexpr short slirp_to_poll_events(int events)
{
    return static_cast<short>((events & (SLIRP_POLL_IN | SLIRP_POLL_ERR | SLIRP_POLL_HUP)) |
                              (events & SLIRP_POLL_OUT) << 1 | (events & SLIRP_POLL_PRI) >> 1);
}

// The SLIRP_POLL_* mask of poll revents; POLLNVAL (an invalid descriptor
// reports nothing to libslirp) and others are dropped.
constexpr int poll_to_slirp_events(short revents)
{
    return (revents & (POLLIN | POLLERR | POLLHUP)) | (revents & POLLOUT) >> 1 | (revents & POLLPRI) << 1;
}

// Asks the watch set (opaque) for fd in the current fill; returns the index.
int engine_add_poll(int fd, int events, void *opaque);

// Returns the SLIRP_POLL_* mask of index idx of the watch set's last wait.
int engine_get_revents(int idx, void *opaque);

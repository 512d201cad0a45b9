// A further queue's worker; see worker.hpp.
//
// Its loop is the main loop's share for one queue, in the same order: wait
// (its queue, its stop eventfd, its inbox's eventfd, its flow paths' host
// sockets), then the queue's frames (serve_frames, up to FRAME_BATCH), the
// connections and segments of its inbox (forward_spread.hpp), the flow
// paths' acknowledgements and datagrams for both, the frames for libslirp
// announced to the main thread once for the batch, the TCP connections held
// back when the queue has room again, the host sockets the wait reported,
// the stop event, then the flow paths' timers. A queue that is gone for
// good is no longer watched (one line says so, as the main loop says it of
// its own), the main thread hands it no more connections, and the worker
// goes on serving its flow paths until it is told to stop.
#include "engine/worker.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "engine/event_loop.hpp"
#include "engine/timers.hpp"

namespace {

constexpr uint32_t NO_TIMEOUT = 0xffffffffu;

// Frames handed to slirp_input for one worker in one iteration of the main
// loop: the main thread's own queue and the other workers' wait no longer.
constexpr size_t FEED_BATCH = 256;

// The queue is gone: the main thread hands it no more connections, and
// no queue places the guest's SYNs here.
void queue_worker_gone(queue_worker *w)
{
    w->inbox.gone.store(true, std::memory_order_release);
    if (w->ends.shared != nullptr)
        w->ends.shared->loads[w->ends.queue].gone.store(true, std::memory_order_relaxed);
}

void worker_loop(queue_worker *w)
{
    for (;;) {
        uint32_t timeout = NO_TIMEOUT;
        // No fill of its own: the fixed entries and the flow paths' sockets
        // are all it watches.
        w->watch.begin_fill();
        w->watch.end_fill();
        bool want_room = w->tcp && w->tcp->held() && w->queue_handle >= 0;
        if (want_room != w->watching_room) {
            w->watch.set_fixed_events(w->queue_handle, static_cast<short>(POLLIN | POLLHUP | (want_room ? POLLOUT : 0)));
            w->watching_room = want_room;
        }
        if (w->tcp)
            w->tcp->lower_timeout(monotonic_now_ms(), &timeout);
        if (w->udp)
            w->udp->lower_timeout(monotonic_now_ms(), &timeout);
        heap_trim_lower_timeout(&w->trim, monotonic_now_ms(), &timeout);
        int polled;
        do {
            polled = w->watch.wait(static_cast<int>(timeout));
        } while (polled < 0 && errno == EINTR);
        if (polled < 0) {
            // Nothing else can be done here: the main thread still serves
            // the other queues, and this one waits to be told to stop.
            perror("do_slirp: queue worker: wait");
            queue_worker_gone(w);
            w->watch.remove_fixed(w->queue_handle);
            w->queue_handle = -1;
            struct pollfd p = {w->stop_event.get(), POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            return;
        }
        if (polled > 0)
            heap_trim_activity(&w->trim, monotonic_now_ms());
        else
            heap_trim_if_idle(&w->trim, monotonic_now_ms());

        short revents = w->queue_handle >= 0 ? w->watch.fixed_revents(w->queue_handle) : 0;
        bool gone = false;
        bool inbox = w->inbox_handle >= 0 && w->watch.fixed_revents(w->inbox_handle) != 0;
        if ((revents & ~POLLOUT) != 0 || inbox) {
            w->ends.now_ms = monotonic_now_ms();
            if ((revents & ~POLLOUT) != 0)
                gone = serve_frames(w->path.get(), w->queue_fd, revents, w->frame_buf, w->frame_buf_size);
            if (gone) {
                fprintf(stderr, "do_slirp: tapfd %d is gone; no longer polling it\n", w->queue_fd);
                // No more connections are given or placed here.
                queue_worker_gone(w);
                w->watch.remove_fixed(w->queue_handle);
                w->queue_handle = -1;
                w->watching_room = false;
            }
            // The forwards' connections the main thread gave it, and the
            // guest's segments of its own that came to another queue.
            if (inbox)
                worker_inbox_serve(&w->inbox, w->tcp.get(), &w->ends);
            if (w->tcp)
                w->tcp->flush(monotonic_now_ms());
            if (w->udp)
                w->udp->flush();
            // One wake-up of the main thread for the batch.
            if (w->ends.handed != 0) {
                w->ends.handed = 0;
                event_raise(w->to_slirp_event.get());
            }
        }
        if (w->tcp && w->tcp->held() && ((revents & POLLOUT) != 0 || gone))
            w->tcp->resume(monotonic_now_ms());
        const std::vector<epoll_event> &tcp_events = w->watch.flow_events(FLOW_PATH_TCP);
        if (w->tcp && !tcp_events.empty())
            w->tcp->serve(monotonic_now_ms(), tcp_events.data(), tcp_events.size());
        const std::vector<epoll_event> &udp_events = w->watch.flow_events(FLOW_PATH_UDP);
        if (w->udp && !udp_events.empty())
            w->udp->serve(monotonic_now_ms(), udp_events.data(), udp_events.size());
        if (w->watch.fixed_revents(w->stop_handle) != 0)
            return;
        if (w->tcp)
            w->tcp->fire(monotonic_now_ms());
        if (w->udp)
            w->udp->fire(monotonic_now_ms());
    }
}

void *worker_main(void *opaque)
{
    queue_worker *w = static_cast<queue_worker *>(opaque);
    // Named by itself, so that no other thread takes the name on (one that
    // a runtime starts beside the first, which would inherit it from the
    // creator), and before the seccomp filter, which refuses prctl: the
    // creator waits for it.
    prctl(PR_SET_NAME, w->name);
    sem_post(&w->named);
    worker_loop(w);
    return nullptr;
}

}  // namespace

queue_worker::~queue_worker()
{
    queue_worker_stop(this);
    sem_destroy(&named);
    // The flow paths' sockets close with them, before their epoll set.
    tcp.reset();
    udp.reset();
    path.reset();
    watch.close();
    free(frame_buf);
    frame_buf = nullptr;
}

int queue_worker_create(queue_worker *w, int queue_fd, const network_config *cfg, const frame_descriptor_kind &kind,
                        uint32_t link_mtu, size_t frame_buf_size, size_t budget_parts, flow_registry *forwards,
                        queue_spread *shared, uint32_t queue)
{
    w->queue_fd = queue_fd;
    if (w->watch.open() < 0)
        return -1;
    if (w->to_slirp.open() < 0) {
        fprintf(stderr, "cannot allocate a queue's frame queue\n");
        return -1;
    }
    w->to_slirp_event.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    w->stop_event.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w->to_slirp_event.valid() || !w->stop_event.valid()) {
        perror("eventfd");
        return -1;
    }
    w->frame_buf_size = frame_buf_size;
    w->frame_buf = static_cast<uint8_t *>(malloc(frame_buf_size));
    if (w->frame_buf == nullptr) {
        fprintf(stderr, "cannot allocate the frame buffer\n");
        return -1;
    }
    w->ends = {nullptr, queue_fd};
    w->ends.watch = &w->watch;
    w->ends.trim = &w->trim;
    w->ends.to_main = &w->to_slirp;
    w->ends.owners = shared != nullptr ? &shared->owners : nullptr;
    w->ends.shared = shared;
    w->ends.queue = queue;
    w->path = frame_path_new(frame_path_plan(cfg, kind.vnet_header, link_mtu, kind.tap, &w->ends));
    if (!w->path) {
        fprintf(stderr, "cannot allocate the frame path\n");
        return -1;
    }
    w->ends.path = w->path.get();
    if (flow_paths_open(&w->ends, cfg, kind, budget_parts, &w->tcp, &w->udp, forwards, false) < 0)
        return -1;
    // Non-blocking, as the main thread's queue (engine_create).
    int fl = fcntl(queue_fd, F_GETFL);
    if (fl >= 0)
        fcntl(queue_fd, F_SETFL, fl | O_NONBLOCK);
    w->queue_handle = w->watch.add_fixed(queue_fd, POLLIN | POLLHUP);
    w->stop_handle = w->watch.add_fixed(w->stop_event.get(), POLLIN);
    if (shared != nullptr && w->tcp) {
        if (w->inbox.open() < 0)
            return -1;
        w->inbox_handle = w->watch.add_fixed(w->inbox.event.get(), POLLIN);
    }
    return 0;
}

int queue_worker_start(queue_worker *w, size_t queue)
{
    // A thread takes its creator's signal mask: every signal is blocked for
    // the creation and the mask put back. The thread names itself, and is
    // waited for until it has.
    snprintf(w->name, sizeof w->name, "%s%zu", QUEUE_THREAD_NAME, queue);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = pthread_create(&w->thread, nullptr, worker_main, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r == 0)
        while (sem_wait(&w->named) < 0 && errno == EINTR) {
        }
    if (r != 0) {
        fprintf(stderr, "cannot start a queue's thread: %s\n", strerror(r));
        return -1;
    }
    w->running = true;
    return 0;
}

void queue_worker_stop(queue_worker *w)
{
    if (!w->running)
        return;
    event_raise(w->stop_event.get());
    pthread_join(w->thread, nullptr);
    w->running = false;
}

size_t queue_worker_feed_slirp(queue_worker *w, frame_ends *main_ends)
{
    // The event first: a frame pushed after the last look below raises it
    // again, so none is left without a wake-up.
    event_take(w->to_slirp_event.get());
    size_t fed = 0;
    size_t len;
    const uint8_t *frame;
    // A segment this worker did not take is not sent back to it.
    main_ends->from_queue = w->ends.queue;
    while (fed < FEED_BATCH && (frame = w->to_slirp.front(&len)) != nullptr) {
        frame_to_slirp(frame, len, main_ends);
        w->to_slirp.pop();
        fed++;
    }
    main_ends->from_queue = 0;
    if (fed == FEED_BATCH && w->to_slirp.front(&len) != nullptr)
        event_raise(w->to_slirp_event.get());
    return fed;
}

// The forwards' connections spread over the queues; see forward_spread.hpp.
//
// An inbox record is a head of INBOX_HEAD bytes, whose first byte is its
// kind, then the kind's body: an adoption (the descriptor, the endpoints,
// the guest's link address) or a frame's bytes, which so start 8-byte
// aligned in the ring as a frame read from a queue does in its buffer.
#include "engine/forward_spread.hpp"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/frame_ends.hpp"
#include "flow/tcp_flows.hpp"

namespace {

// Records served by one call of worker_inbox_serve: the worker's own queue
// and its host sockets wait no longer.
constexpr size_t INBOX_BATCH = 256;

constexpr size_t INBOX_HEAD = 8;
enum inbox_kind : uint8_t { INBOX_ADOPT = 1, INBOX_FRAME = 2 };

// A connection to adopt, as it sits behind its head.
struct inbox_adoption {
    int fd;
    bool mac_known;
    uint8_t mac[6];
    flow_endpoints ends;
};

bool push_adoption(worker_inbox *in, int fd, const flow_endpoints &ends, const uint8_t *guest_mac)
{
    uint8_t rec[INBOX_HEAD + sizeof(inbox_adoption)] = {INBOX_ADOPT};
    inbox_adoption a = {};
    a.fd = fd;
    a.mac_known = guest_mac != nullptr;
    if (guest_mac != nullptr)
        memcpy(a.mac, guest_mac, 6);
    a.ends = ends;
    memcpy(rec + INBOX_HEAD, &a, sizeof a);
    if (!in->ring.push(rec, sizeof rec))
        return false;
    in->wake_owed = true;
    return true;
}

}  // namespace

void event_raise(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void event_take(int fd)
{
    uint64_t n;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
}

worker_inbox::~worker_inbox()
{
    size_t len;
    const uint8_t *rec;
    while ((rec = ring.front(&len)) != nullptr) {
        if (len == INBOX_HEAD + sizeof(inbox_adoption) && rec[0] == INBOX_ADOPT) {
            inbox_adoption a;
            memcpy(&a, rec + INBOX_HEAD, sizeof a);
            ::close(a.fd);
        }
        ring.pop();
    }
}

int worker_inbox::open()
{
    if (ring.open() < 0) {
        fprintf(stderr, "cannot allocate a queue's frame queue\n");
        return -1;
    }
    event.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event.valid()) {
        perror("eventfd");
        return -1;
    }
    return 0;
}

size_t worker_inbox_serve(worker_inbox *in, tcp_flows *tcp, frame_ends *ends)
{
    // The event first: a record pushed after the last look below raises it
    // again, so none is left without a wake-up.
    event_take(in->event.get());
    size_t served = 0;
    size_t len;
    const uint8_t *rec;
    // A SYN among them was placed here already.
    ends->routed = true;
    while (served < INBOX_BATCH && (rec = in->ring.front(&len)) != nullptr) {
        if (len == INBOX_HEAD + sizeof(inbox_adoption) && rec[0] == INBOX_ADOPT) {
            inbox_adoption a;
            memcpy(&a, rec + INBOX_HEAD, sizeof a);
            tcp->adopt(a.fd, a.ends, a.mac_known ? a.mac : nullptr, ends->now_ms);
        } else if (len >= INBOX_HEAD && rec[0] == INBOX_FRAME) {
            const uint8_t *frame = rec + INBOX_HEAD;
            size_t flen = len - INBOX_HEAD;
            // One it no longer holds goes to libslirp, on the main thread,
            // which does not send it back here (queue_spread_route).
            if (!tcp->from_guest(frame, flen, ends->now_ms) && ends->to_main != nullptr &&
                ends->to_main->push(frame, flen))
                ends->handed++;
        }
        in->ring.pop();
        served++;
    }
    ends->routed = false;
    if (served == INBOX_BATCH && in->ring.front(&len) != nullptr)
        event_raise(in->event.get());
    return served;
}

bool queue_spread_hand_off(int fd, const flow_endpoints &ends, const uint8_t *guest_mac, void *opaque)
{
    queue_spread *s = static_cast<frame_ends *>(opaque)->spread;
    size_t queue = s->next;
    s->next = (s->next + 1) % (s->inboxes.size() + 1);
    if (queue == 0)
        return false;
    worker_inbox *in = s->inboxes[queue - 1];
    if (in->gone.load(std::memory_order_acquire))
        return false;
    // Recorded first: the worker may adopt it, and end it, at once.
    flow_key k = flow_key_of(ends);
    s->owners.set(k, static_cast<uint32_t>(queue));
    if (!push_adoption(in, fd, ends, guest_mac)) {
        s->owners.remove(k, static_cast<uint32_t>(queue));
        return false;
    }
    return true;
}

tcp_syn_place queue_spread_place(const flow_key &key, void *opaque)
{
    const frame_ends *e = static_cast<const frame_ends *>(opaque);
    queue_spread *s = e->shared;
    const uint32_t here = e->queue;
    uint32_t want = FLOW_OWNER_NONE;
    // A SYN sent on to this queue was placed where it came.
    if (!e->routed && e->from_queue == 0) {
        uint32_t least = here;
        uint32_t fewest = s->loads[here].connections.load(std::memory_order_relaxed);
        for (size_t i = 0; i < s->queues; i++) {
            if (s->loads[i].gone.load(std::memory_order_relaxed))
                continue;
            uint32_t n = s->loads[i].connections.load(std::memory_order_relaxed);
            if (n < fewest) {
                fewest = n;
                least = static_cast<uint32_t>(i);
            }
        }
        if (least != here)
            want = least;
    }
    // A SYN the registry knows (a retransmission, or one placed here) goes
    // to its queue.
    uint32_t owner = s->owners.claim(key, want);
    if (owner == FLOW_OWNER_NONE)
        return TCP_SYN_HERE;
    return owner == here ? TCP_SYN_OURS : TCP_SYN_ELSEWHERE;
}

bool queue_spread_route(queue_spread *s, const uint8_t *frame, size_t len, uint32_t from_queue)
{
    flow_key k;
    if (!tcp_flows::segment_key(frame, len, &k))
        return false;
    // The main thread's table was asked first: what it did not take of a
    // connection of queue 0's is libslirp's.
    uint32_t queue = s->owners.owner_of(k);
    if (queue == FLOW_OWNER_NONE || queue == 0 || queue == from_queue || queue > s->inboxes.size())
        return false;
    worker_inbox *in = s->inboxes[queue - 1];
    const uint8_t head[INBOX_HEAD] = {INBOX_FRAME};
    if (in->ring.push(head, sizeof head, frame, len))
        in->wake_owed = true;
    return true;
}

void queue_spread_wake(queue_spread *s)
{
    for (worker_inbox *in : s->inboxes) {
        if (in->wake_owed) {
            in->wake_owed = false;
            event_raise(in->event.get());
        }
    }
}

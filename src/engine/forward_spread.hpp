// The TCP connections spread over the queues of a multi-queue TAP device:
// the forwards' connections given to the queues in turn, the guest's own
// placed on the least loaded queue, and the hand-off from the main thread
// to each queue's worker that carries them.
//
// Theory of operation
//
// The device sends the guest's frames of a flow to the queue that last
// wrote a frame of it, and those of a flow it has no record of (or has
// forgotten, a few seconds after the last write) to a queue that its hash
// picks, keyed by a secret of the kernel's. So the queue that writes a
// connection's first frame, the SYN of a forward's connection or the
// SYN-ACK of the guest's own, is the one the guest's answers come to: the
// engine picks the queue, and the device follows it.
//   1. The main thread owns the forwards' listening sockets and accepts
//      (flow/tcp_flows.hpp). Each connection accepted is offered to
//      queue_spread_hand_off, which gives the connections to the queues in
//      turn, queue 0 included. Queue 0's turn stays with the main thread's
//      table. For another queue, the connection is recorded in the owners'
//      registry (flow_owners) under that queue's number, and its
//      descriptor, endpoints and the guest's link address (when the main
//      thread knows it: the worker may have seen no frame of the guest's
//      yet) go to the queue's worker through its inbox: a frame_queue from
//      the main thread to the worker, with an eventfd the worker watches.
//      An inbox that is full, or a worker whose queue is gone, leaves the
//      connection with the main thread.
//   2. The worker's table adopts it (tcp_flows::adopt) as if it had
//      accepted it: its SYN leaves on the worker's queue, and the guest's
//      answers come there.
//   3. The guest's own SYNs come to the queues by the hash, so a few
//      connections often fall on one queue while another has none. Each
//      queue's table counts its connections (guest-opened and adopted) in
//      the shared counts (queue_load, each written by its own thread only
//      and read by all, relaxed: a hint). A SYN of a connection that no
//      table holds is placed (queue_spread_place) before it opens one: a
//      key the registry names another queue for (a retransmitted SYN) goes
//      to that queue; else, when this queue's count exceeds the least
//      count of a queue that is not gone, the connection is that queue's
//      (the lowest number on ties), recorded in the registry, and the SYN
//      is given back. It reaches the main thread as any frame a table does
//      not take (a worker's through its hand-off, worker.hpp), whose own
//      table takes it for queue 0 (and opens the connection there), and
//      whose route (step 4) pushes it onto the owner's inbox otherwise; the
//      owner's table opens the connection as if the SYN had come on its
//      own queue, and its SYN-ACK leaves there. Else the connection stays
//      where its SYN came, with nothing recorded, as with one queue. A SYN
//      sent on to a queue (from an inbox, or from a worker to the main
//      thread) is not placed again. The owner's table removes the entry
//      when the connection ends, and at once when its SYN opens nothing (a
//      connect that fails at once, a SYN refused at the bound).
//   4. The guest's answer to the SYN (or the SYN-ACK) itself comes to a
//      queue by the hash (the device records the queue of a frame written
//      to it only once the guest's stack has taken the frame, and the
//      stack answers within that), and so do its segments after a pause in
//      the engine's writes longer than the device remembers (a few
//      seconds); in between, the owner's writes keep them on its queue. A
//      worker whose table does not hold them hands them to the main
//      thread (worker.hpp), as it hands libslirp's frames, and the main
//      thread's own queue may get them too. The main thread's own table
//      takes those of its connections; before libslirp, the main thread
//      looks the segment's connection up in the registry and pushes the
//      segment onto the owner's inbox (queue_spread_route); the owner's
//      table takes it, and the owner's answer brings the device to the
//      owner's queue. A segment that came from the owner itself (its table
//      no longer holds the connection) goes to libslirp, as any segment of
//      no connection does. The guest's connections that stayed where their
//      SYN came need no entry: the hash brings their segments back there.
//   5. The registry is written when a connection is handed over or placed
//      and when it ends (the owner's table removes it), under its lock; it
//      is read for the guest's SYNs of connections no table holds and for
//      the guest's TCP segments that no table took, never for those of a
//      connection that the queue they came to holds.
// The main thread raises each inbox's eventfd once for what it pushed in a
// step (queue_spread_wake). The spread, its counts and the inboxes with
// their eventfds are made with the workers, before confinement. A worker's
// inbox that still holds connections when the worker is released closes
// their descriptors. With one queue there is no spread, no count and no
// inbox: the main thread's table carries every connection, and asks
// nothing before it opens one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/frame_queue.hpp"
#include "flow/flow_common.hpp"
#include "flow/tcp_flows.hpp"
#include "plan/owned_fd.hpp"

struct frame_ends;
class tcp_flows;

// Raises an eventfd by one, and takes its count (EINTR retried, errors
// ignored: a non-blocking eventfd that is full or empty has been raised,
// or has nothing to take).
void event_raise(int fd);
void event_take(int fd);

// The main thread's hand-off to one worker.
struct worker_inbox {
    worker_inbox() = default;
    worker_inbox(const worker_inbox &) = delete;
    worker_inbox &operator=(const worker_inbox &) = delete;
    // Closes the descriptors of the connections still in the ring.
    // REQUIRES: neither thread uses it any more.
    ~worker_inbox();

    frame_queue ring;              // connections to adopt and the guest's segments, in order
    owned_fd event;                // eventfd: ring has gained records
    std::atomic<bool> gone{false};  // the worker no longer serves its queue: hand it nothing more
    bool wake_owed = false;        // the main thread's: pushed since the last wake

    // The ring and the eventfd. Returns 0, or -1 after the message.
    int open();
};

// The worker's part: takes the inbox's signal, then adopts the connections
// in it into tcp and gives the segments to tcp (with ends->now_ms, which
// the caller has set); a segment tcp does not take goes on to the main
// thread through ends->to_main (counted in ends->handed). At most a bound
// a call; when more are left, the event is raised again for the next
// wait. Returns how many records were served.
size_t worker_inbox_serve(worker_inbox *in, tcp_flows *tcp, frame_ends *ends);

// One queue's part of the counts that the guest's SYNs are placed by,
// each written by the queue's own thread only, read by all (relaxed: a
// hint).
struct queue_load {
    std::atomic<uint32_t> connections{0};  // its TCP table's connections (tcp_flows_config::load)
    std::atomic<bool> gone{false};          // its queue is gone: place nothing there
};

// The spread: the registry and the counts, which every queue's table
// shares, and the workers' inboxes, the main thread's.
struct queue_spread {
    // queues: the count of queues whose connections are counted (0: none).
    explicit queue_spread(size_t queues = 0) : loads(new queue_load[queues]), queues(queues) {}

    flow_owners owners;                  // the connections handed or placed on another queue, by queue
    std::unique_ptr<queue_load[]> loads;  // queue i's at i
    size_t queues;
    std::vector<worker_inbox *> inboxes;  // queue i's at i - 1 (not owned); the main thread's
    size_t next = 0;                     // the queue whose turn is next; 0 is the main thread's
};

// The main thread's table's hand_off (tcp_flows_config), with the main
// thread's frame_ends (whose spread is set) as opaque: false on queue 0's
// turn and when the turn's worker cannot take the connection; else true,
// the connection recorded and pushed onto that worker's inbox.
bool queue_spread_hand_off(int fd, const flow_endpoints &ends, const uint8_t *guest_mac, void *opaque);

// Every queue's table's place (tcp_flows_config), with the queue's
// frame_ends (whose shared spread is set) as opaque: where the guest's SYN
// of key goes. The queue the registry names for key, if any; else, for a
// SYN that came to this queue itself (not routed here), the least loaded
// queue (the lowest number on ties) when this queue's count exceeds its
// count, recorded in the registry for it; else this queue, with nothing
// recorded.
tcp_syn_place queue_spread_place(const flow_key &key, void *opaque);

// A frame from the guest that no table of the main thread's took, from
// queue from_queue (0: the main thread's own): true when it is a segment
// of a connection a worker other than from_queue holds (or is to hold: a
// SYN placed there), and was pushed onto that worker's inbox (or dropped,
// when it is full, as a full device queue drops it); false when it is
// libslirp's.
bool queue_spread_route(queue_spread *s, const uint8_t *frame, size_t len, uint32_t from_queue);

// Raises the eventfd of every inbox pushed to since the last call.
void queue_spread_wake(queue_spread *s);

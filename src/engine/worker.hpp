// The worker of one further queue of a multi-queue TAP device: a thread of
// its own that reads the queue's frames into a frame path of its own, gives
// them to TCP and UDP flow paths of its own (their host sockets in its own
// epoll set), and writes what they send to the guest to its own queue. It
// shares nothing with the main thread but three hand-offs and the spread's
// registry and counts, none locked on the path of the frames its tables
// take: the frames its flow paths do not take go to the main thread
// through a frame_queue and an eventfd that the main loop watches; the
// forwards' connections the main thread gives it, the guest's SYNs placed
// on this queue, and the guest's segments of them that came to another
// queue, come through its inbox (forward_spread.hpp), a frame_queue and an
// eventfd of its own; and an eventfd of the main thread's tells it to
// stop.
//
// Why the guest's flows stay with their worker: a multi-queue TAP device
// sends a flow's frames from the guest to the queue that last wrote frames
// of that flow (and a flow it has not seen, by its hash), so a flow that
// this worker's paths answer on this queue stays on it, with its state in
// this thread alone. IPv4 and IPv6 fragments hash without ports and so
// come to one queue together, where the frame path reassembles them.
//
// The forwards: the main thread owns their sockets and accepts, and gives
// their TCP connections to the queues in turn, this one among them; the
// worker's table adopts the ones it is given, and its SYN to the guest
// brings the guest's answers to this queue. The device keeps them here
// for a while after each write; what comes to another queue after that
// reaches the main thread (a worker's through the hand-off,
// queue_worker_feed_slirp), which looks the connection up and sends the
// segment on to this worker's inbox. A UDP forward's flows stay on the
// main thread (one host socket serves all its peers): a worker's UDP path
// declines the guest's datagrams of them, which so reach the main thread.
//
// The guest's own connections: the table counts them in the spread's
// counts, and a SYN of a new connection that comes here while this queue
// holds more than the least loaded one goes to that queue instead (placed
// in the registry, then handed to the main thread as a frame the table
// does not take, which sends it on); a SYN placed here comes through the
// inbox, and the table opens it as its own.
//
// What stays on the main thread: libslirp and its frames (which leave on
// queue 0), the control socket, the forwards' sockets, the timers, the
// exit descriptor and the signals. A flow libslirp carries (ICMP, DNS to
// its address, all of TCP or UDP with --enable-slirp-tcp or
// --enable-slirp-udp) moves to queue 0 with libslirp's first frame of it,
// and comes there directly from then on.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "engine/frame_ends.hpp"
#include "engine/forward_spread.hpp"
#include "engine/frame_queue.hpp"
#include "engine/heap_trim.hpp"
#include "engine/watch_set.hpp"
#include "flow/tcp_flows.hpp"
#include "flow/udp_flows.hpp"
#include "frame/frame_path.hpp"
#include "plan/owned_fd.hpp"

struct network_config;
struct frame_descriptor_kind;

struct queue_worker {
    queue_worker() { sem_init(&named, 0, 0); }
    queue_worker(const queue_worker &) = delete;
    queue_worker &operator=(const queue_worker &) = delete;
    // Stops and joins the thread if it still runs, then releases the rest.
    ~queue_worker();

    int queue_fd = -1;             // not owned
    watch_set watch;               // the queue, the stop eventfd and the flow paths' sockets
    frame_ends ends = {nullptr, -1};
    frame_path_ptr path;
    std::unique_ptr<tcp_flows> tcp;  // null with --enable-slirp-tcp
    std::unique_ptr<udp_flows> udp;  // null with --enable-slirp-udp
    uint8_t *frame_buf = nullptr;
    size_t frame_buf_size = 0;
    heap_trim trim;
    frame_queue to_slirp;          // frames for libslirp, read by the main thread
    owned_fd to_slirp_event;       // eventfd: to_slirp has gained frames
    owned_fd stop_event;           // eventfd: the main thread says stop
    worker_inbox inbox;            // from the main thread; open with the TCP flow path only
    int queue_handle = -1;         // in watch
    int stop_handle = -1;
    int inbox_handle = -1;         // of inbox.event; -1 without it
    bool watching_room = false;
    int main_handle = -1;          // of to_slirp_event in the main thread's watch set
    pthread_t thread = {};
    bool running = false;
    char name[16] = {};            // the thread's (QUEUE_THREAD_NAME and the queue)
    sem_t named;                   // posted once the thread has named itself
};

// Everything of a worker for queue_fd but its thread, made on the calling
// thread (before the sandbox hides the file system: the UDP path reads the
// resolver configuration): link_mtu and frame_buf_size as the main
// thread's, budget_parts the number of queues, forwards the main thread's
// record of the forwards' UDP flows (which the worker's UDP path declines;
// it must outlive the worker), shared the spread of the TCP connections
// over the queues (its registry and counts; null: none, as with
// --enable-slirp-tcp; else the inbox is opened; it must outlive the
// worker), queue the queue's number (1 on). Returns 0, or -1 after the
// failure's message.
int queue_worker_create(queue_worker *w, int queue_fd, const network_config *cfg, const frame_descriptor_kind &kind,
                        uint32_t link_mtu, size_t frame_buf_size, size_t budget_parts, flow_registry *forwards,
                        queue_spread *shared, uint32_t queue);

// The name of a queue's thread, followed by the queue's number (1 on).
constexpr const char *QUEUE_THREAD_NAME = "tw-queue-";

// Starts the thread of queue number queue, named for it, with every signal
// blocked in it (the process's signals are the main thread's). Returns 0,
// or -1 after the message.
int queue_worker_start(queue_worker *w, size_t queue);

// Tells the thread to stop and waits for it to end; nothing when it does
// not run. Safe to call again.
void queue_worker_stop(queue_worker *w);

// The main thread's part: takes the signal of to_slirp_event, then hands
// the frames in to_slirp to the main thread's stack sink (frame_to_slirp
// with main_ends, whose now_ms the caller has set): its flow paths first,
// which hold the forwards' connections and flows and learn the guest's
// link address from any frame, then the spread (a segment of a connection
// another worker holds goes to it), then slirp_input. At most a bound a call;
// when more are left, the event is raised again for the next wait. Returns
// how many frames were handed.
//
// The device steers a flow's frames to the queue that last wrote frames of
// it only for a while (the kernel forgets a flow a few seconds after its
// last write), and by its hash after that: a forward's connection whose
// guest side speaks after such a pause comes to a worker, whose flow paths
// do not hold it. And the main thread may have read no frame of the guest's
// on its own queue yet when a forward's first connection comes in.
size_t queue_worker_feed_slirp(queue_worker *w, frame_ends *main_ends);

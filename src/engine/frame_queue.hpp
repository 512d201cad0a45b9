// The hand-off of frames from one queue's worker to the main thread, which
// owns libslirp: a ring of bytes allocated once, with one producer thread
// and one consumer thread, and nothing locked. Each frame is a record of
// its length (4 bytes) and its bytes, padded to 8 bytes, and never split:
// a record that does not fit before the end of the ring is preceded by a
// wrap mark and goes at its start. The producer alone moves the tail, the
// consumer alone the head; each publishes its index with a release store
// and reads the other's with an acquire load, so the bytes of a record are
// visible before its tail is, and are not overwritten before its head has
// passed them. A frame that finds no room is dropped and counted, as a
// full device queue drops it.
//
// The consumer reads a frame in place (front) and lets it go (pop) when it
// is done with it: nothing is copied on its side.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

class frame_queue {
  public:
    // The ring's usual size: a burst of a thousand or so frames of 1 KiB
    // (the frames that come here are libslirp's: ARP, NDP, DHCP, ICMP, and
    // TCP and UDP when libslirp carries them).
    static constexpr size_t DEFAULT_BYTES = 1 << 20;

    frame_queue() = default;
    ~frame_queue();
    frame_queue(const frame_queue &) = delete;
    frame_queue &operator=(const frame_queue &) = delete;

    // Allocates the ring: bytes rounded up to 8, at least 64. Returns 0, or
    // -1 when the memory cannot be had. Before either thread uses it.
    int open(size_t bytes = DEFAULT_BYTES);

    // Producer: appends a copy of the frame. False when there is no room
    // for it now, or it could never fit (then it is dropped and counted).
    bool push(const uint8_t *frame, size_t len) { return push(nullptr, 0, frame, len); }
    // The same for one record of two parts: head_len bytes at head, then
    // the frame's (front returns them as one).
    bool push(const uint8_t *head, size_t head_len, const uint8_t *frame, size_t len);
    // Frames push has dropped (any thread; a count, not a synchronisation).
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Consumer: the oldest frame, left in place until pop; null when the
    // queue is empty. *len is set when a frame is returned.
    const uint8_t *front(size_t *len);
    // Consumer: lets the frame front returned go. REQUIRES: front returned one.
    void pop();

    // The ring's size in bytes; a frame takes its length plus 4, rounded
    // up to 8.
    size_t capacity() const { return size_; }
    // The room a frame of len bytes takes in the ring.
    static constexpr size_t record_bytes(size_t len) { return (len + HEADER + 7) & ~static_cast<size_t>(7); }

  private:
    static constexpr size_t HEADER = 4;
    static constexpr uint32_t WRAP = 0xffffffffu;  // the rest of the ring is unused

    uint8_t *ring_ = nullptr;
    size_t size_ = 0;
    // Positions as running byte counts (the offset is the count modulo
    // size_); each on its own cache line, with the other side's copy beside
    // it.
    alignas(64) std::atomic<size_t> tail_{0};  // written by the producer
    size_t head_seen_ = 0;                     // the producer's last look at head_
    alignas(64) std::atomic<size_t> head_{0};  // written by the consumer
    size_t tail_seen_ = 0;                     // the consumer's last look at tail_
    size_t front_bytes_ = 0;                   // the consumer's: bytes of the frame front returned
    alignas(64) std::atomic<uint64_t> dropped_{0};
};

// The bounded hand-off between two threads; see frame_queue.hpp.
#include "engine/frame_queue.hpp"

#include <stdlib.h>
#include <string.h>

frame_queue::~frame_queue()
{
    free(ring_);
}

int frame_queue::open(size_t bytes)
{
    size_t size = ((bytes < 64 ? 64 : bytes) + 7) & ~static_cast<size_t>(7);
    // The lengths are written as aligned 4-byte words.
    ring_ = static_cast<uint8_t *>(aligned_alloc(64, (size + 63) & ~static_cast<size_t>(63)));
    if (ring_ == nullptr)
        return -1;
    size_ = size;
    return 0;
}

bool frame_queue::push(const uint8_t *head, size_t head_len, const uint8_t *frame, size_t len)
{
    len += head_len;
    size_t need = record_bytes(len);
    if (need > size_ || len >= WRAP) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t off = tail % size_;
    // A record that would cross the end takes the rest of the ring as well.
    size_t skip = off + need > size_ ? size_ - off : 0;
    if (tail + skip + need - head_seen_ > size_) {
        head_seen_ = head_.load(std::memory_order_acquire);
        if (tail + skip + need - head_seen_ > size_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    if (skip != 0) {
        uint32_t mark = WRAP;
        memcpy(ring_ + off, &mark, HEADER);
        off = 0;
    }
    uint32_t n = static_cast<uint32_t>(len);
    memcpy(ring_ + off, &n, HEADER);
    if (head_len != 0)
        memcpy(ring_ + off + HEADER, head, head_len);
    if (len != head_len)
        memcpy(ring_ + off + HEADER + head_len, frame, len - head_len);
    tail_.store(tail + skip + need, std::memory_order_release);
    return true;
}

const uint8_t *frame_queue::front(size_t *len)
{
    size_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
        if (head == tail_seen_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (head == tail_seen_)
                return nullptr;
        }
        size_t off = head % size_;
        uint32_t n;
        memcpy(&n, ring_ + off, HEADER);
        if (n == WRAP) {
            // Only the producer's own bytes before the record are skipped;
            // the head moves with them so that the room counts again.
            head += size_ - off;
            head_.store(head, std::memory_order_release);
            continue;
        }
        front_bytes_ = record_bytes(n);
        *len = n;
        return ring_ + off + HEADER;
    }
}

void frame_queue::pop()
{
    head_.store(head_.load(std::memory_order_relaxed) + front_bytes_, std::memory_order_release);
    front_bytes_ = 0;
}

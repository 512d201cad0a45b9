// The TCP flow path, the batch buffer: the guest's in-order data of a
// batch of frames is written to each host socket once, at the batch's end.
//
// Written segment by segment, a socket whose peer reads it gets a write
// per segment of the guest's, and every write finds that peer asleep again
// and wakes it: with many connections served by one thread, the wake-ups
// of the host side's readers become most of that thread's work. So an
// in-order segment of an established connection is copied into the batch
// buffer (deferrable, defer), and flush writes each connection's bytes of
// the batch with one sendmsg (drain) before its acknowledgement.
//
// 1. While one connection alone has had data in the batch, its segments
//    are written as they come, straight from the frames: a batch of one
//    connection's segments is already written in a row, and costs no copy.
//    Once a second connection's data comes, every connection's is held.
// 2. What is held is not acknowledged: rcv_nxt stays where the socket took
//    the guest's data up to, and the connection's deferred counts the bytes
//    behind it. The next segment is held too only when it starts exactly
//    behind them.
// 3. Everything else the connection does comes after its held bytes: any
//    other segment of it (out of order, a FIN, a reset, a probe) is
//    processed only after drain, and so is every segment sent to the guest
//    (send_ctl, send_data drain first), so that each acknowledgement the
//    guest sees counts exactly what the socket took, as without the buffer.
// 4. What the socket does not take of the held bytes is dropped and not
//    acknowledged, as a segment the socket does not take is: the guest
//    sends it again. A write that fails for good leaves write_error, and
//    the connection is reset where a failed write resets it (flush, or the
//    connection's next segment).
// 5. A buffer full (DEFER_BYTES, or DEFER_PIECES pieces) is written out
//    whole (drain_all) before more is held.
// 6. The buffer is mapped when first needed and given back once nothing has
//    been held for DEFER_KEEP_MS: an idle engine holds no memory for it.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "flow/tcp_flows_impl.hpp"

bool tcp_flows_impl::deferrable(const tcp_flow *f, const tcp_seg &s) const
{
    return f->state == tcp_state::ESTABLISHED && s.payload_len > 0 &&
           (s.flags & (TCPF_SYN | TCPF_FIN | TCPF_RST | TCPF_ACK)) == TCPF_ACK && !f->guest_fin &&
           f->write_error == 0 && s.seq == f->rcv_nxt + f->deferred;
}

// Holds the payload of s, which deferrable allowed, behind the connection's
// held bytes. Returns false when it is not held (the buffer could not be
// had, or writing the full buffer out left the segment no longer in order):
// the caller writes it as ever.
bool tcp_flows_impl::defer(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    if (s.payload_len > DEFER_BYTES)
        return false;
    if (!batch_mixed) {
        if (batch_gen == 0) {
            batch_slot = f->slot;
            batch_gen = f->gen;
            return false;
        }
        if (batch_slot == f->slot && batch_gen == f->gen)
            return false;
        batch_mixed = true;
    }
    if (deferred_buf == nullptr) {
        void *m = mmap(nullptr, DEFER_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return false;
        deferred_buf = static_cast<uint8_t *>(m);
    }
    if (deferred_used + s.payload_len > DEFER_BYTES || pieces.size() == DEFER_PIECES) {
        drain_all();
        if (!deferrable(f, s))
            return false;
    }
    memcpy(deferred_buf + deferred_used, s.payload, s.payload_len);
    pieces.push_back({f->slot, f->gen, static_cast<uint32_t>(deferred_used), static_cast<uint32_t>(s.payload_len)});
    deferred_used += s.payload_len;
    deferred_total += s.payload_len;
    f->deferred += static_cast<uint32_t>(s.payload_len);
    deferred_last = now;
    if (!f->ack_pending) {
        f->ack_pending = true;
        pending.push_back(f->slot);
    }
    return true;
}

// Writes the connection's held bytes to its socket with one call, in the
// order they came, and takes what the socket took as received.
void tcp_flows_impl::drain(tcp_flow *f)
{
    if (f->deferred == 0)
        return;
    iovec iov[DEFER_PIECES];
    size_t n = 0;
    for (tcp_deferred_piece &p : pieces) {
        if (p.len != 0 && p.slot == f->slot && p.gen == f->gen) {
            iov[n].iov_base = deferred_buf + p.off;
            iov[n].iov_len = p.len;
            n++;
            p.len = 0;
        }
    }
    msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = n;
    ssize_t r = sendmsg(f->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
            f->write_error = errno;
        r = 0;
    }
    size_t written = static_cast<size_t>(r);
    f->rcv_nxt += static_cast<uint32_t>(written);
    f->written_since += static_cast<uint32_t>(written);
    if (written < f->deferred && f->write_error == 0) {
        // The socket is full: what it did not take is not acknowledged.
        f->want_room = true;
        watch(f);
    }
    forget_deferred(f);
}

void tcp_flows_impl::drain_all()
{
    for (size_t i = 0; i < pieces.size() && deferred_total != 0; i++) {
        const tcp_deferred_piece &p = pieces[i];
        if (p.len == 0)
            continue;
        tcp_flow *f = p.slot < slots.size() ? slots[p.slot] : nullptr;
        if (f != nullptr && f->gen == p.gen)
            drain(f);
    }
}

// Drops the connection's held bytes (written, or not wanted any more).
void tcp_flows_impl::forget_deferred(tcp_flow *f)
{
    if (f->deferred == 0)
        return;
    for (tcp_deferred_piece &p : pieces)
        if (p.slot == f->slot && p.gen == f->gen)
            p.len = 0;
    deferred_total -= f->deferred;
    f->deferred = 0;
    if (deferred_total == 0) {
        deferred_used = 0;
        pieces.clear();
    }
}

void tcp_flows_impl::release_deferred(int64_t now, bool always)
{
    if (deferred_buf == nullptr || (!always && (deferred_total != 0 || now - deferred_last < DEFER_KEEP_MS)))
        return;
    munmap(deferred_buf, DEFER_BYTES);
    deferred_buf = nullptr;
}

int64_t tcp_flows_impl::deferred_deadline() const
{
    return deferred_buf == nullptr || deferred_total != 0 ? -1 : deferred_last + DEFER_KEEP_MS;
}

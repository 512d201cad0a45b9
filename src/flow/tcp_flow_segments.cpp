// The TCP flow path, the segments: what the guest's segments do to a
// connection (acknowledgements, data written to the host socket, FIN and
// reset) and the segments sent to the guest (acknowledgements with the
// window, data peeked from the host socket, retransmissions). See
// tcp_flows.hpp for the theory of operation.
#include <errno.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "flow/tcp_flows_impl.hpp"

void tcp_flows_impl::segment(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    // Whatever the segment does comes after the bytes held before it
    // (tcp_flow_deferred.cpp).
    if (f->deferred != 0 && !deferrable(f, s)) {
        drain(f);
        if (f->write_error != 0) {
            send_reset(f);
            close_flow(f, true);
            return;
        }
    }
    if (f->state == tcp_state::SYN_SENT) {
        // A forward's connection: the guest's answer to our SYN.
        bool ours = (s.flags & TCPF_ACK) && s.ack == f->iss + 1;
        if ((s.flags & TCPF_RST) && ours) {
            close_flow(f, true);  // refused: the host side's peer sees a reset
        } else if ((s.flags & (TCPF_SYN | TCPF_ACK | TCPF_RST)) == (TCPF_SYN | TCPF_ACK) && ours) {
            f->irs = s.seq;
            f->rcv_nxt = s.seq + 1;
            size_t hdrs = f->ends.v6 ? 60 : 40;
            uint32_t mtu_mss = cfg.guest_mtu > hdrs ? static_cast<uint32_t>(cfg.guest_mtu - hdrs) : 536;
            f->mss = std::max<uint32_t>(64, s.mss != 0 ? std::min<uint32_t>(s.mss, mtu_mss) : std::min<uint32_t>(536, mtu_mss));
            if (s.wscale >= 0) {
                f->snd_wscale = static_cast<uint8_t>(s.wscale);
            } else {
                f->snd_wscale = 0;
                f->rcv_wscale = 0;
            }
            f->snd_wnd = s.window;
            f->state = tcp_state::ESTABLISHED;
            f->snd_una = f->snd_nxt = f->iss + 1;
            f->retries = 0;
            f->rto_ms = RTO_MIN_MS;
            f->deadline = -1;
            f->more = true;
            f->drained = false;
            send_ack(f);
            push(f, now);
        } else if (s.flags & TCPF_ACK && !(s.flags & TCPF_RST)) {
            send_ctl(f, s.ack, TCPF_RST, false);  // not for our SYN
        }
        return;
    }
    if (s.flags & TCPF_RST) {
        // A reset within the window ends the connection; any other is
        // ignored (the guest only resets its own connections).
        uint32_t wnd = std::max<uint32_t>(1, static_cast<uint32_t>(window_field(f)) << f->rcv_wscale);
        if (f->state == tcp_state::CONNECTING || (seq_le(f->rcv_nxt - 1, s.seq) && seq_lt(s.seq, f->rcv_nxt + wnd)))
            close_flow(f, true);
        return;
    }
    if (f->state == tcp_state::CONNECTING)
        return;  // a repeated SYN while the connect goes on
    if (s.flags & TCPF_SYN) {
        // A repeated SYN: the SYN-ACK again, or, later, where we stand.
        if (f->state == tcp_state::SYN_RCVD && s.seq == f->irs)
            send_syn_ack(f);
        else
            send_ack(f);
        return;
    }
    if (!(s.flags & TCPF_ACK))
        return;
    const uint32_t gen = f->gen;
    const uint32_t slot = f->slot;
    if (f->state == tcp_state::SYN_RCVD) {
        if (s.ack != f->iss + 1) {
            send_ctl(f, s.ack, TCPF_RST, false);
            return;
        }
        f->state = tcp_state::ESTABLISHED;
        f->snd_una = f->snd_nxt = f->iss + 1;
        f->retries = 0;
        f->rto_ms = RTO_MIN_MS;
        f->deadline = -1;
        f->more = true;
        f->drained = false;
        // Whatever the host sent meanwhile waits in the socket.
        on_ack(f, s, now);
        on_data(f, s, now);
        if (!alive(f, slot, gen))
            return;
        push(f, now);
        if (alive(f, slot, gen))
            finish_if_done(f);
        return;
    }
    // Data that arrives on the host socket is reported by the epoll set
    // (watch), with or without bytes in flight; only an acknowledgement or
    // a larger window calls for a read here.
    bool may_send = on_ack(f, s, now);
    on_data(f, s, now);
    if (!alive(f, slot, gen))
        return;
    if (may_send)
        push(f, now);
    if (alive(f, slot, gen))
        finish_if_done(f);
}

// Takes the acknowledgement and window of a segment. Returns true when
// more may be sent now (bytes were acknowledged, or the window grew).
bool tcp_flows_impl::on_ack(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    uint32_t old_wnd = f->snd_wnd;
    f->snd_wnd = static_cast<uint32_t>(s.window) << f->snd_wscale;
    uint32_t a = s.ack;
    if (seq_lt(f->snd_una, a) && seq_le(a, f->snd_nxt)) {
        size_t acked = a - f->snd_una;
        bool fin_acked = f->fin_sent && a == f->snd_nxt;
        size_t data = acked - (fin_acked ? 1 : 0);
        // MSG_TRUNC drops the bytes without copying them; the buffer named
        // is the segment buffer, which the call never writes.
        while (data > 0) {
            ssize_t r = recv(f->fd, buf.data(), std::min(data, buf.size()), MSG_TRUNC | MSG_DONTWAIT);
            if (r <= 0)
                break;
            data -= static_cast<size_t>(r);
        }
        f->snd_una = a;
        f->dupacks = 0;
        f->retries = 0;
        f->rto_ms = RTO_MIN_MS;
        if (f->in_recovery) {
            if (seq_lt(a, f->recover))
                retransmit_first(f);  // a partial acknowledgement: the next hole
            else
                f->in_recovery = false;
        }
        arm_rto(f, now);
        return true;
    }
    if (a == f->snd_una && s.payload_len == 0 && !(s.flags & TCPF_FIN) && f->snd_nxt != f->snd_una &&
        f->snd_wnd == old_wnd) {
        if (++f->dupacks == 3 && !f->in_recovery) {
            f->in_recovery = true;
            f->recover = f->snd_nxt;
            retransmit_first(f);
        }
        return false;
    }
    // A shut window that the guest keeps announcing is no failure: the
    // probes go on, at their longest wait, for as long as it answers.
    if (f->snd_wnd == 0)
        f->retries = 0;
    // Any answer from the guest shows that it is there: window probes start
    // again from the shortest wait.
    if (f->snd_wnd != old_wnd) {
        f->retries = 0;
        f->rto_ms = RTO_MIN_MS;
        arm_rto(f, now);
    }
    return f->snd_wnd > old_wnd;
}

void tcp_flows_impl::on_data(tcp_flow *f, const tcp_seg &s, int64_t now)
{
    // In order behind what is held: held too, written at the batch's end.
    if (deferrable(f, s) && defer(f, s, now))
        return;
    if (f->write_error != 0) {
        send_reset(f);
        close_flow(f, true);
        return;
    }
    bool fin = (s.flags & TCPF_FIN) != 0;
    if (s.payload_len == 0 && !fin) {
        // A window or keep-alive probe (an old sequence number) is answered
        // with where we stand.
        if (seq_lt(s.seq, f->rcv_nxt))
            send_ack(f);
        return;
    }
    if (f->guest_fin) {
        send_ack(f);  // a repeated FIN, or data after it
        return;
    }
    if (seq_lt(f->rcv_nxt, s.seq)) {
        // A hole before it: a duplicate acknowledgement now, for the
        // guest's fast retransmit, with the window of the last one (an
        // acknowledgement that moves the window is not counted as a
        // duplicate). The segment is dropped.
        send_dup_ack(f);
        return;
    }
    size_t skip = f->rcv_nxt - s.seq;
    if (skip > s.payload_len) {
        send_ack(f);  // all of it was taken before (or a keep-alive probe)
        return;
    }
    size_t n = s.payload_len - skip;
    size_t written = 0;
    if (n > 0) {
        ssize_t r = send(f->fd, s.payload + skip, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
                send_reset(f);
                close_flow(f, true);
                return;
            }
            r = 0;
        }
        written = static_cast<size_t>(r);
        f->rcv_nxt += static_cast<uint32_t>(written);
        f->written_since += static_cast<uint32_t>(written);
    }
    if (written < n) {
        // The socket is full: what it did not take is not acknowledged.
        f->want_room = true;
        watch(f);
        send_ack(f);
        return;
    }
    if (fin) {
        shutdown(f->fd, SHUT_WR);
        f->rcv_nxt++;
        f->guest_fin = true;
        send_ack(f);
        return;
    }
    if (!f->ack_pending) {
        f->ack_pending = true;
        pending.push_back(f->slot);
    }
}

void tcp_flows_impl::flush(int64_t now)
{
    (void)now;
    for (size_t i = 0; i < pending.size(); i++) {
        tcp_flow *f = slots[pending[i]];
        if (f == nullptr)
            continue;
        // The batch's bytes first, each connection's with one write, then
        // the acknowledgement of what the socket took.
        bool held = f->deferred != 0;
        drain(f);
        if (f->write_error != 0) {
            send_reset(f);
            close_flow(f, true);
        } else if (f->ack_pending || held) {
            f->ack_pending = false;
            send_ack(f);
        }
    }
    pending.clear();
    batch_gen = 0;
    batch_mixed = false;
}

// The window the guest is offered: what the host socket can still take,
// as its buffer's accounting tells (SO_MEMINFO: the buffer's size and what
// its queued buffers cost, the kernel's overhead per buffer included).
// The kernel takes data while what is queued costs less than the buffer;
// a byte may cost up to twice itself there (small buffers cut for a peer
// with a small window), so half of what is free is what the socket surely
// takes. A write it does not take whole costs the guest a retransmission.
//
// Each byte written since a measurement takes at most one byte of that
// space, and the host side's peer only ever frees more: the space measured
// less what was written since is what the socket surely takes still. That
// is offered without asking the kernel again until it falls below three
// quarters of the measurement (so the window's right edge never moves
// back, and a request of a few bytes costs no call); a measurement is made
// afresh then, and once the socket reports room.
uint16_t tcp_flows_impl::window_field(tcp_flow *f)
{
    if (f->guest_fin)
        return 0;
    if (f->space_known && static_cast<uint64_t>(f->written_since) * 4 < f->space_seen) {
        int64_t est = static_cast<int64_t>(f->space_seen) - f->written_since;
        return static_cast<uint16_t>(std::min<int64_t>(est >> f->rcv_wscale, 65535));
    }
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t l = sizeof mem;
    if (getsockopt(f->fd, SOL_SOCKET, SO_MEMINFO, mem, &l) < 0 || l < sizeof(uint32_t) * (SK_MEMINFO_WMEM_QUEUED + 1))
        return 0;
    int64_t sndbuf = mem[SK_MEMINFO_SNDBUF];
    int64_t queued = mem[SK_MEMINFO_WMEM_QUEUED];
    int64_t space = sndbuf > queued ? (sndbuf - queued) / 2 : 0;
    f->space_seen = static_cast<uint32_t>(std::min<int64_t>(space, UINT32_MAX));
    f->written_since = 0;
    f->space_known = true;
    // A small window is opened again when the socket is writable, which it
    // reports once at most two thirds of its buffer are queued: a window of
    // a sixth of the buffer or more by the reckoning above, more than is
    // small here, so the update that follows never asks again. Asking
    // also lets the kernel grow the buffer, which it does only for a
    // socket that has run out of room.
    bool small = space < sndbuf / 16;
    if (small != f->want_room) {
        f->want_room = small;
        watch(f);
    }
    int64_t field = space >> f->rcv_wscale;
    return static_cast<uint16_t>(std::min<int64_t>(field, 65535));
}

bool tcp_flows_impl::send_ctl(tcp_flow *f, uint32_t seq, uint8_t flags, bool syn_options, bool dup)
{
    // What the guest is told it sent comes after the held bytes are written
    // (a reset ends the connection, which drops them).
    if (!(flags & TCPF_RST))
        drain(f);
    uint8_t frame[TCP_SEG_HEADROOM + 8];
    tcp_seg_out o = {};
    o.seq = seq;
    o.ack = (flags & TCPF_ACK) ? f->rcv_nxt : 0;
    o.flags = flags;
    if (flags & TCPF_RST)
        o.window = 0;
    else if (syn_options)
        // Unscaled in a SYN; a multiple of the scale, so that the scaled
        // window of a duplicate acknowledgement can repeat it exactly.
        o.window = static_cast<uint16_t>(std::min<int>(65535, window_field(f) << f->rcv_wscale) &
                                         ~((1 << f->rcv_wscale) - 1));
    else if (flags == TCPF_ACK && seq == f->snd_nxt && dup)
        o.window = f->wnd_sent;
    else
        o.window = window_field(f);
    o.mss = 0;
    o.wscale = -1;
    if (syn_options) {
        size_t hdrs = f->ends.v6 ? 60 : 40;
        o.mss = static_cast<uint16_t>(std::min<size_t>(cfg.guest_mtu > hdrs ? cfg.guest_mtu - hdrs : 536, 65495));
        if (f->rcv_wscale != 0)
            o.wscale = static_cast<int8_t>(f->rcv_wscale);
    }
    o.ip_id = f->ip_id++;
    size_t len = 0;
    uint8_t *start = tcp_seg_write(f->ends, f->guest_mac, f->remote_mac, o, frame + TCP_SEG_HEADROOM, 0, &len);
    if (!out(f, start, len)) {
        // A reset is not kept: its connection is gone, and the guest's next
        // segment of it goes to libslirp, which answers with a reset. What
        // else the link refused goes when the connection goes on: an
        // acknowledgement, a SYN or SYN-ACK, a FIN (which push sends).
        if (!(flags & TCPF_RST)) {
            if (!(flags & (TCPF_SYN | TCPF_FIN)))
                f->ack_owed = true;
            hold(f);
        }
        return false;
    }
    if (!(flags & TCPF_RST))
        f->wnd_sent = (flags & TCPF_SYN) ? static_cast<uint16_t>(o.window >> f->rcv_wscale) : o.window;
    if (flags & TCPF_ACK)
        f->ack_owed = false;
    return true;
}

void tcp_flows_impl::send_syn_ack(tcp_flow *f)
{
    send_ctl(f, f->iss, TCPF_SYN | TCPF_ACK, true);
}

void tcp_flows_impl::send_ack(tcp_flow *f)
{
    send_ctl(f, f->snd_nxt, TCPF_ACK, false);
}

void tcp_flows_impl::send_dup_ack(tcp_flow *f)
{
    send_ctl(f, f->snd_nxt, TCPF_ACK, false, true);
}

void tcp_flows_impl::send_reset(tcp_flow *f)
{
    send_ctl(f, f->snd_nxt, TCPF_RST | TCPF_ACK, false);
}

// Sends n bytes that sit in the segment slots from slot 0 on, as segments
// from seq, until the link refuses one (the connection is then held).
// Returns the bytes sent.
size_t tcp_flows_impl::send_data(tcp_flow *f, uint32_t seq, size_t n)
{
    drain(f);
    size_t per = seg_payload_max(f);
    uint16_t win = window_field(f);
    size_t done = 0;
    for (size_t i = 0; done < n; i++) {
        size_t m = std::min(per, n - done);
        tcp_seg_out o = {};
        o.seq = seq + static_cast<uint32_t>(done);
        o.ack = f->rcv_nxt;
        o.flags = TCPF_ACK | (done + m == n ? TCPF_PSH : 0);
        o.window = win;
        o.wscale = -1;
        o.ip_id = f->ip_id++;
        size_t len = 0;
        uint8_t *start = tcp_seg_write(f->ends, f->guest_mac, f->remote_mac, o, slot_payload(i), m, &len);
        if (!out(f, start, len)) {
            hold(f);
            break;
        }
        done += m;
    }
    if (done > 0) {
        f->wnd_sent = win;
        f->ack_pending = false;
        f->ack_owed = false;
    }
    return done;
}

void tcp_flows_impl::push(tcp_flow *f, int64_t now)
{
    if (f->state != tcp_state::ESTABLISHED)
        return;
    for (;;) {
        if (link_full) {
            // Nothing is read while the link is full: the data waits in the
            // host socket, and the connection goes on in its turn.
            hold(f);
            break;
        }
        if (f->host_eof) {
            if (!f->fin_sent && send_ctl(f, f->snd_nxt, TCPF_FIN | TCPF_ACK, false)) {
                f->fin_sent = true;
                f->snd_nxt++;
                f->ack_pending = false;
                arm_rto(f, now);
            }
            break;
        }
        size_t in_flight = f->snd_nxt - f->snd_una;
        size_t room = f->snd_wnd > in_flight ? f->snd_wnd - in_flight : 0;
        if (room == 0) {
            arm_rto(f, now);  // a window probe, when nothing is in flight
            break;
        }
        // The last read found the queue empty behind what is in flight,
        // and nothing has arrived since (the edge-triggered watch would
        // have said so): an acknowledgement alone reads nothing. A read
        // that is short says nothing of the end behind the data, which
        // only the next read finds: once the peer has shut its side, each
        // acknowledgement reads.
        if (f->drained && !f->peer_fin)
            break;
        if (room < f->mss && in_flight != 0 && queued_beyond(f) > room) {
            // No sliver of a segment into a window that is nearly shut
            // while more is queued than fits: the acknowledgement of what
            // is in flight opens it (a guest that acknowledges every
            // segment would otherwise be sent one sliver for each).
            f->more = false;
            break;
        }
        size_t per = seg_payload_max(f);
        size_t want = std::min(room, per * nslots);
        iovec iov[MAX_SLOTS];
        size_t k = 0;
        for (size_t left = want; left > 0 && k < nslots; k++) {
            size_t m = std::min(per, left);
            iov[k] = {slot_payload(k), m};
            left -= m;
        }
        msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = k;
        ssize_t r = recvmsg(f->fd, &mh, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                f->more = false;
                f->drained = errno != EINTR;
                break;
            }
            send_reset(f);
            close_flow(f, true);
            return;
        }
        if (r == 0) {
            f->host_eof = true;
            continue;
        }
        bool was_idle = f->snd_nxt == f->snd_una;
        size_t sent = send_data(f, f->snd_nxt, static_cast<size_t>(r));
        f->snd_nxt += static_cast<uint32_t>(sent);
        if (was_idle && sent > 0)
            arm_rto(f, now);
        if (sent < static_cast<size_t>(r)) {
            // The link refused a segment: what was peeked from it on is
            // peeked again when the connection goes on, so nothing is
            // skipped and nothing is sent twice.
            int off = static_cast<int>(data_in_flight(f));
            setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off);
            f->more = true;
            f->drained = false;
            break;
        }
        // A short read took everything that was queued.
        f->more = static_cast<size_t>(r) == want;
        if (!f->more) {
            f->drained = true;
            break;
        }
    }
    grow_buffer(f);
    watch(f);
}

// The bytes queued on the host socket behind those in flight.
size_t tcp_flows_impl::queued_beyond(tcp_flow *f) const
{
    int n = 0;
    if (ioctl(f->fd, SIOCINQ, &n) < 0 || n < 0)
        return SIZE_MAX;
    size_t data = data_in_flight(f);
    return static_cast<size_t>(n) > data ? static_cast<size_t>(n) - data : 0;
}

// Everything in flight to the guest waits in the host socket's receive
// buffer, which the kernel grows by what is taken from the socket in one of
// its round trips, less what is still queued: for a connection among
// several, whose acknowledgements come between those of the others, that
// never shows more than its window, and its buffer stays at the default,
// too small for what is in flight. So the buffer is grown here, to four
// times what is in flight, once that is a quarter of it: SO_RCVLOWAT raises
// a TCP socket's buffer to hold what it asks for (up to the largest the
// kernel grows one to) and leaves the kernel's own growth on; the mark goes
// back to one byte at once.
void tcp_flows_impl::grow_buffer(tcp_flow *f)
{
    size_t in_flight = data_in_flight(f);
    if (in_flight < RCVBUF_GROW_FROM || in_flight * 4 <= f->rcvbuf || f->rcvbuf >= RCVBUF_GROWN_MAX)
        return;
    int want = static_cast<int>(std::min(in_flight * 4, RCVBUF_GROWN_MAX));
    int one = 1, got = 0;
    socklen_t l = sizeof got;
    setsockopt(f->fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
    setsockopt(f->fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    if (getsockopt(f->fd, SOL_SOCKET, SO_RCVBUF, &got, &l) == 0 && got > 0)
        f->rcvbuf = static_cast<size_t>(got);
    // Past the kernel's largest the socket is not asked again.
    if (f->rcvbuf < static_cast<size_t>(want))
        f->rcvbuf = RCVBUF_GROWN_MAX;
}

// Sends the first unacknowledged segment again, and leaves the peek offset
// where it was.
void tcp_flows_impl::retransmit_first(tcp_flow *f)
{
    size_t data = data_in_flight(f);
    if (data == 0) {
        if (f->fin_sent)
            send_ctl(f, f->snd_nxt - 1, TCPF_FIN | TCPF_ACK, false);
        return;
    }
    size_t n = std::min(data, seg_payload_max(f));
    int zero = 0, back = static_cast<int>(data);
    setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
    ssize_t r = recv(f->fd, slot_payload(0), n, MSG_PEEK | MSG_DONTWAIT);
    setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &back, sizeof back);
    if (r > 0)
        send_data(f, f->snd_una, static_cast<size_t>(r));
}

// Everything unacknowledged is to be sent again, from the first byte.
void tcp_flows_impl::rewind(tcp_flow *f)
{
    int zero = 0;
    setsockopt(f->fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero);
    f->snd_nxt = f->snd_una;
    f->drained = false;
    if (f->fin_sent) {
        f->fin_sent = false;
        f->host_eof = false;
    }
    f->in_recovery = false;
    f->dupacks = 0;
}

// Writes one segment of f's to the guest. False when the link has no room
// for it: the sink refused it now, or refused one before and resume has not
// been called since (nothing is written then, so that the connections held
// go on in their order).
bool tcp_flows_impl::out(tcp_flow *f, uint8_t *frame, size_t len)
{
    if (link_full)
        return false;
    if (cfg.to_guest(frame, len, f->mss, cfg.opaque) < 0 && errno == EAGAIN) {
        link_full = true;
        return false;
    }
    // Any other failure (a peer that has gone) loses the segment, as a
    // wire would: the timers send it again.
    return true;
}

// Puts f on the hold list, once.
void tcp_flows_impl::hold(tcp_flow *f)
{
    if (f->held)
        return;
    f->held = true;
    holds.push_back(static_cast<uint64_t>(f->gen) << 32 | f->slot);
}

// The link has room again: the connections held go on in the order they
// were held, until the link refuses a segment again; the one refused goes
// to the back of the list, those not reached stay in front.
void tcp_flows_impl::resume(int64_t now)
{
    link_full = false;
    for (size_t turns = holds.size(); turns > 0 && !link_full && !holds.empty(); turns--) {
        uint64_t h = holds.front();
        holds.pop_front();
        uint32_t slot = static_cast<uint32_t>(h);
        tcp_flow *f = slot < slots.size() ? slots[slot] : nullptr;
        if (f == nullptr || f->gen != static_cast<uint32_t>(h >> 32))
            continue;
        f->held = false;
        go_on(f, now);
    }
}

// A held connection's turn: what the link refused is sent now, and the
// retransmission timer, stopped while it was held, runs again.
void tcp_flows_impl::go_on(tcp_flow *f, int64_t now)
{
    const uint32_t gen = f->gen;
    const uint32_t slot = f->slot;
    switch (f->state) {
    case tcp_state::CONNECTING:
        return;
    case tcp_state::SYN_SENT:
        if (guest_mac_known)
            memcpy(f->guest_mac, guest_mac, 6);
        send_ctl(f, f->iss, TCPF_SYN, true);
        break;
    case tcp_state::SYN_RCVD:
        send_syn_ack(f);
        break;
    case tcp_state::ESTABLISHED:
        push(f, now);
        if (!alive(f, slot, gen))
            return;
        if (f->ack_owed && !f->held)
            send_ack(f);
        break;
    }
    if (f->held || f->deadline >= 0)
        return;
    if (f->state == tcp_state::ESTABLISHED)
        arm_rto(f, now);
    else
        arm(f, now + f->rto_ms);
}

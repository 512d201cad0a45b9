// The UDP flow path, guest to host: the guest's datagrams of one flow in
// the outbox, and the outbox sent at the end of a batch, as one segmented
// send (UDP_SEGMENT) where it can be, else with one sendmmsg. See
// udp_flows.hpp for the theory of operation.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>

#include "flow/udp_flows_impl.hpp"

namespace {

// The most payload one segmented send carries: what one IP datagram holds.
constexpr size_t SEGMENTED_MAX = IPV4_PAYLOAD_MAX;

// Errors a send reports for an ICMP error an earlier datagram drew (the
// socket's pending error, also in its error queue).
bool is_reported_error(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EMSGSIZE:
    case EPROTO:
    case ENOPROTOOPT:
    case EACCES:
        return true;
    default:
        return false;
    }
}

// Errors of a send that the route or a filter of the host's refused at
// once (no ICMP error drew them): the guest is answered as a router would.
bool fails_at_once(int err)
{
    return err == ENETUNREACH || err == EHOSTUNREACH || err == EACCES || err == EPERM;
}

}  // namespace

// Puts the guest's datagram in the outbox, after sending what is there
// first when it is another flow's, is full, or needs another hop limit.
void udp_flows_impl::send_to_host(udp_flow *f, const udp_dgram &d)
{
    uint8_t hops = static_cast<uint8_t>(d.ttl - 1);
    bool rehop = f->fd >= 0 && f->hops != hops;
    if (out.count > 0 &&
        (out.flow != f || rehop || out.count == OUTBOX_MAX || out.used + d.payload_len > OUTBOX_BYTES))
        flush();
    if (rehop) {
        int v = hops;
        if (f->ends.v6)
            setsockopt(f->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
        else
            setsockopt(f->fd, IPPROTO_IP, IP_TTL, &v, sizeof v);
        f->hops = hops;
    }
    if (d.payload_len > OUTBOX_BYTES)
        return;  // no UDP datagram is this large
    memcpy(out.buf + out.used, d.payload, d.payload_len);
    out.iovs[out.count].iov_base = out.buf + out.used;
    out.iovs[out.count].iov_len = d.payload_len;
    out.flow = f;
    out.count++;
    out.used += d.payload_len;
}

// Sends the outbox: several datagrams of one size in one segmented send
// where the kernel and the route take it, anything else with one sendmmsg.
// A datagram the socket cannot take now is dropped, as a full queue drops
// it. An error an earlier datagram drew is in the error queue
// as well (the guest hears of it from there): the send is made again.
void udp_flows_impl::flush()
{
    udp_flow *f = out.flow;
    unsigned n = out.count;
    if (f == nullptr || n == 0)
        return;
    int fd = f->fd;
    sockaddr *name = nullptr;
    socklen_t name_len = 0;
    if (fd < 0) {
        // A forward's flow answers its peer through the forward's socket.
        if (f->listener >= 0 && static_cast<size_t>(f->listener) < listeners.size())
            fd = listeners[static_cast<size_t>(f->listener)].fd;
        name = reinterpret_cast<sockaddr *>(&f->peer);
        name_len = f->peer_len;
    }
    for (unsigned i = 0; i < n; i++) {
        out.msgs[i].msg_hdr.msg_name = name;
        out.msgs[i].msg_hdr.msg_namelen = name_len;
    }
    if (fd >= 0 && !(n > 1 && send_segmented(f, fd)))
        send_each(f, fd, n);
    out.flow = nullptr;
    out.count = 0;
    out.used = 0;
}

// One send of the whole outbox, cut by the kernel into datagrams of the
// first one's size. False when the datagrams are not all of that size (the
// last may be shorter), or the socket or its route does not take a
// segmented send: they are then to be sent one by one.
bool udp_flows_impl::send_segmented(udp_flow *f, int fd)
{
    size_t first = out.iovs[0].iov_len;
    if (!segmentation || f->unsegmented || first == 0 || out.used > SEGMENTED_MAX ||
        out.iovs[out.count - 1].iov_len > first)
        return false;
    for (unsigned i = 1; i + 1 < out.count; i++)
        if (out.iovs[i].iov_len != first)
            return false;
    uint16_t size = static_cast<uint16_t>(first);
    iovec iov = {out.buf, out.used};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof size)] = {};
    msghdr m = {};
    m.msg_name = out.msgs[0].msg_hdr.msg_name;
    m.msg_namelen = out.msgs[0].msg_hdr.msg_namelen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof size);
    memcpy(CMSG_DATA(c), &size, sizeof size);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (sendmsg(fd, &m, MSG_DONTWAIT) >= 0)
            return true;
        switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
            return true;
        case EINVAL:
        case EIO:
        case EOPNOTSUPP:
        case EMSGSIZE:
            // A datagram larger than the route's MTU, or a device that
            // cannot sum: never segmented on this socket again.
            if (attempt == 1 || errno != EMSGSIZE) {
                f->unsegmented = true;
                return false;
            }
            break;
        default:
            if (!is_reported_error(errno))
                return false;
            break;
        }
    }
    return false;
}

// The outbox's n datagrams of f with sendmmsg: one that fails with an
// error an earlier datagram drew is sent again once, one that fails
// otherwise is lost, and a full socket drops the rest. When the route or a
// filter refused one at once, the guest is answered once for the outbox.
void udp_flows_impl::send_each(udp_flow *f, int fd, unsigned n)
{
    bool again = false;
    int refused = 0;
    for (unsigned i = 0; i < n;) {
        int r = sendmmsg(fd, out.msgs + i, n - i, MSG_DONTWAIT);
        if (r > 0) {
            i += static_cast<unsigned>(r);
            again = false;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (r < 0 && is_reported_error(errno) && !again) {
            again = true;
            continue;
        }
        if (r < 0 && fails_at_once(errno))
            refused = errno;
        i++;
        again = false;
    }
    if (refused != 0)
        answer_failure(f, refused);
}

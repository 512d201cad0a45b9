// See frame_path.hpp for the stages and their order.
#include "frame/frame_path.hpp"

#include <errno.h>
#include <netinet/in.h>

#include <new>

#include "frame/checksum.hpp"
#include "frame/ip_packet.hpp"
#include "frame/loopback_guard.hpp"
#include "frame/reassembly.hpp"
#include "frame/offload.hpp"

namespace {

// Returns 0 for a frame shorter than an Ethernet header, which matches neither IP type, so
// classify hands such a frame on without reading past its end.
uint16_t ethertype(const uint8_t *frame, size_t len)
{
    return len < ETH_HEADER ? 0 : static_cast<uint16_t>(frame[12] << 8 | frame[13]);
}

}  // namespace

struct frame_path {
    frame_path_config config;
    std::unique_ptr<reassembler> fragments;
    std::unique_ptr<offload_path> offload;
    int64_t now_ms = 0;            // of the frame from the guest being served
    frame_verdict last = frame_verdict::delivered;  // of its last piece
    uint64_t counts[FRAME_VERDICTS] = {};
    uint64_t refused = 0;          // frames to the guest its side had no room for
};

// Defined here because the header only declares frame_path, and delete needs the complete type to
// run the destructors of its members.
void frame_path_deleter::operator()(frame_path *path) const
{
    delete path;
}

namespace {

void offload_to_stack(uint8_t *frame, size_t len, bool unchecked, void *opaque);
ssize_t offload_to_guest(const struct iovec *iov, int iovcnt, void *opaque);
bool offload_takes_whole(const uint8_t *frame, size_t len, void *opaque);

}  // namespace

frame_path_ptr frame_path_new(const frame_path_config &config)
{
    // From here on each early return releases the half-built path through its deleter.
    frame_path_ptr path(new (std::nothrow) frame_path());
    if (!path)
        return nullptr;
    path->config = config;
    path->fragments = reassembler::create();
    if (!path->fragments)
        return nullptr;
    offload_config oc;
    oc.vnet_header = config.vnet_header;
    oc.fragment = config.fit_guest_mtu;
    oc.guest_mtu = config.guest_mtu;
    oc.stack_mtu = config.stack_mtu;
    oc.gateway = config.gateway;
    oc.to_stack = offload_to_stack;
    oc.to_guest = offload_to_guest;
    // Left at its default when the caller gave no takes_whole, since the wrapper calls the
    // configured pointer without checking it.
    if (config.takes_whole != nullptr)
        oc.takes_whole = offload_takes_whole;
    // The offload stages get the path itself, not the caller's opaque; the callbacks cast it back
    // and pass config.opaque on. The address stays valid when the owning pointer is returned.
    oc.opaque = path.get();
    path->offload = offload_path::create(oc);
    if (!path->offload)
        return nullptr;
    return path;
}

namespace {

// True when frame is a TCP segment that the flow path may act on and its
// checksum is wrong. A SYN without ACK may open a connection of the flow
// path's; any other segment is the flow path's when takes_whole says so,
// else libslirp's, which checks it itself.
bool flow_segment_broken(const frame_path *path, const uint8_t *frame, size_t len)
{
    ip_packet p;
    size_t thl = 0;
    if (!parse_ip_packet(frame, len, &p) || !tcp_header_length(frame, p, &thl))
        return false;
    bool syn = (frame[p.l4 + 13] & (TCP_SYN | TCP_ACK)) == TCP_SYN;
    if (!syn && !path->config.takes_whole(frame, len, path->config.opaque))
        return false;
    return !csum_l4_valid(frame + p.l3, p.v6, frame + p.l4, static_cast<uint32_t>(p.end - p.l4), IPPROTO_TCP);
}

// The last stages: the loopback guard, the flow path's checksums, then the
// stack. unchecked: nothing vouches for the frame's transport checksum.
frame_verdict to_stack(frame_path *path, const uint8_t *frame, size_t len, bool unchecked, frame_verdict passed)
{
    if (path->config.guard_loopback && frame_targets_host_loopback(frame, len))
        return frame_verdict::dropped_loopback;
    if (unchecked && path->config.takes_whole != nullptr && flow_segment_broken(path, frame, len))
        return frame_verdict::dropped_checksum;
    path->config.to_stack(frame, len, path->config.opaque);
    return passed;
}

frame_verdict classify(frame_path *path, uint8_t *frame, size_t len, bool unchecked, int64_t now_ms)
{
    uint16_t type = ethertype(frame, len);
    bool ipv4 = type == ETHERTYPE_IPV4 && reassembler::is_fragment(frame, len);
    bool ipv6 = type == ETHERTYPE_IPV6 && reassembler::is_ipv6_fragment(frame, len);
    if (ipv4 || ipv6) {
        const uint8_t *whole = nullptr;
        size_t whole_len = 0;
        reassembly_result r = ipv4 ? path->fragments->add(frame, len, now_ms, &whole, &whole_len)
                                   : path->fragments->add_ipv6(frame, len, now_ms, &whole, &whole_len);
        switch (r) {
        case reassembly_result::held:
            return frame_verdict::held;
        case reassembly_result::dropped:
            return ipv4 ? frame_verdict::dropped_fragment : frame_verdict::dropped_ipv6_fragment;
        case reassembly_result::complete:
            // Whatever the pieces' header said, the sum of the whole is
            // checked by nobody yet.
            return to_stack(path, whole, whole_len, true, frame_verdict::reassembled);
        }
    }
    // Everything else, down to a zero-length frame, goes on as it came: the
    // stack checks what it takes (the last stages what the flow path does
    // not check).
    return to_stack(path, frame, len, unchecked, frame_verdict::delivered);
}

// Each frame the offload stages hand on (a whole frame, or one piece of a
// cut super-frame) passes the other stages on its own.
void offload_to_stack(uint8_t *frame, size_t len, bool unchecked, void *opaque)
{
    frame_path *path = static_cast<frame_path *>(opaque);
    path->last = classify(path, frame, len, unchecked, path->now_ms);
    path->counts[static_cast<int>(path->last)]++;
}

bool offload_takes_whole(const uint8_t *frame, size_t len, void *opaque)
{
    frame_path *path = static_cast<frame_path *>(opaque);
    return path->config.takes_whole(frame, len, path->config.opaque);
}

ssize_t offload_to_guest(const struct iovec *iov, int iovcnt, void *opaque)
{
    frame_path *path = static_cast<frame_path *>(opaque);
    ssize_t r = path->config.to_guest(iov, iovcnt, path->config.opaque);
    // Dropped, as a full device queue drops a frame; errno is the caller's
    // to see (the TCP flow path holds back on it).
    if (r < 0 && errno == EAGAIN)
        path->refused++;
    return r;
}

}  // namespace

frame_verdict frame_path_from_guest(frame_path *path, uint8_t *frame, size_t len, int64_t now_ms)
{
    path->now_ms = now_ms;
    // Counted here because classify never yields this verdict; the others are counted in
    // offload_to_stack.
    if (path->offload->from_guest(frame, len) == offload_verdict::dropped) {
        path->counts[static_cast<int>(frame_verdict::dropped_vnet_header)]++;
        return frame_verdict::dropped_vnet_header;
    }
    return path->last;
}

ssize_t frame_path_to_guest(frame_path *path, const void *frame, size_t len)
{
    return path->offload->to_guest(static_cast<const uint8_t *>(frame), len);
}

ssize_t frame_path_to_guest_tcp(frame_path *path, uint8_t *frame, size_t len, uint32_t mss)
{
    return path->offload->to_guest_tcp(frame, len, mss);
}

ssize_t frame_path_to_guest_udp(frame_path *path, uint8_t *frame, size_t len, uint32_t gso_size)
{
    return path->offload->to_guest_udp(frame, len, gso_size);
}

const uint64_t *frame_path_counts(const frame_path *path)
{
    return path->counts;
}

uint64_t frame_path_refused(const frame_path *path)
{
    return path->refused;
}

// The IPv6 side of the reassembler (reassembly.hpp): finding the fragment
// header behind the headers that come before it, the first fragment's
// checks, atomic fragments, and the whole packet rebuilt without the
// fragment header.
#include <string.h>

#include "frame/reassembly.hpp"
#include "frame/reassembly_slot.hpp"

using namespace reassembly_detail;

namespace {

constexpr uint8_t NH_HOP_BY_HOP = 0;
constexpr uint8_t NH_ROUTING = 43;
constexpr uint8_t NH_FRAGMENT = 44;
constexpr uint8_t NH_DEST_OPTIONS = 60;
constexpr uint8_t NH_TCP = 6;
constexpr uint8_t NH_UDP = 17;
constexpr uint8_t NH_ICMPV6 = 58;
constexpr size_t FRAGMENT_HEADER = 8;
// Headers looked through before giving up on finding a fragment header.
constexpr int MAX_CHAIN = 8;

// The fragment header's offset from the start of the IPv6 header, when it
// lies whole within the avail bytes behind hop-by-hop, routing and
// destination options headers only; 0 when there is none. *nh_at is then
// the offset of the next-header byte that names it.
size_t fragment_header_at(const uint8_t *ip6, size_t avail, size_t *nh_at)
{
    uint8_t nh = ip6[6];
    size_t at = IPV6_HEADER;
    *nh_at = 6;
    for (int i = 0; i < MAX_CHAIN; i++) {
        if (nh == NH_FRAGMENT)
            return at + FRAGMENT_HEADER <= avail ? at : 0;
        if ((nh != NH_HOP_BY_HOP && nh != NH_ROUTING && nh != NH_DEST_OPTIONS) || at + 2 > avail)
            return 0;
        *nh_at = at;
        nh = ip6[at];
        at += (static_cast<size_t>(ip6[at + 1]) + 1) * 8;
    }
    return 0;
}

// The smallest header of the upper layers the stack takes; 0 for others.
size_t upper_header(uint8_t nh)
{
    switch (nh) {
    case NH_TCP:
        return 20;
    case NH_UDP:
        return 8;
    case NH_ICMPV6:
        return 4;
    default:
        return 0;
    }
}

}  // namespace

bool reassembler::is_ipv6_fragment(const uint8_t *frame, size_t len)
{
    if (len < ETH_HEADER + IPV6_HEADER)
        return false;
    size_t nh_at = 0;
    return fragment_header_at(frame + ETH_HEADER, len - ETH_HEADER, &nh_at) != 0;
}

reassembly_result reassembler::add_ipv6(uint8_t *frame, size_t len, int64_t now_ms, const uint8_t **out,
                                        size_t *out_len)
{
    expire(now_ms);
    if (len < ETH_HEADER + IPV6_HEADER)
        return reassembly_result::dropped;
    uint8_t *ip6 = frame + ETH_HEADER;
    size_t plen = load16(ip6 + 4);
    if ((ip6[0] >> 4) != 6 || IPV6_HEADER + plen > len - ETH_HEADER)
        return reassembly_result::dropped;
    size_t nh_at = 0;
    size_t fh = fragment_header_at(ip6, IPV6_HEADER + plen, &nh_at);
    if (fh == 0 || fh - IPV6_HEADER > IPV6_MAX_UNFRAGMENTABLE)
        return reassembly_result::dropped;
    uint8_t next = ip6[fh];
    uint16_t field = load16(ip6 + fh + 2);
    size_t offset = static_cast<size_t>(field >> 3) * 8;
    bool more = (field & 1) != 0;
    size_t payload = IPV6_HEADER + plen - (fh + FRAGMENT_HEADER);
    // The first fragment carries the whole header chain up to a header the
    // stack takes, or the packet is of no use (and could hide a second
    // fragment header behind the first).
    size_t upper = upper_header(next);
    bool first_unusable = offset == 0 && (upper == 0 || payload < upper);
    if (first_unusable && !more)
        return reassembly_result::dropped;
    // The header in front of the fragment header names what follows it.
    ip6[nh_at] = next;

    if (offset == 0 && !more) {
        // An atomic fragment: the packet is whole; the fragment header goes.
        memmove(frame + FRAGMENT_HEADER, frame, ETH_HEADER + fh);
        uint8_t *whole = frame + FRAGMENT_HEADER;
        store16(whole + ETH_HEADER + 4, static_cast<uint16_t>(plen - FRAGMENT_HEADER));
        *out = whole;
        *out_len = ETH_HEADER + IPV6_HEADER + plen - FRAGMENT_HEADER;
        return reassembly_result::complete;
    }

    uint8_t key[KEY_BYTES] = {6};
    memcpy(key + 1, ip6 + 8, 32);
    memcpy(key + 33, ip6 + fh + 4, 4);
    piece p = {};
    p.key = key;
    p.payload = ip6 + fh + FRAGMENT_HEADER;
    p.offset = offset;
    p.len = payload;
    p.more = more;
    p.max_end = IPV6_MAX_PAYLOAD - (fh - IPV6_HEADER);
    p.timeout_ms = IPV6_REASSEMBLY_TIMEOUT_MS;
    if (offset == 0) {
        if (first_unusable) {
            drop(find(key));
            return reassembly_result::dropped;
        }
        p.head = frame;
        p.head_len = ETH_HEADER + fh;
    }
    reassembly_slot *slot = nullptr;
    reassembly_result r = store(p, now_ms, &slot);
    if (r != reassembly_result::complete)
        return r;

    // The first fragment's headers may be longer than the ones the last
    // fragment was checked with.
    size_t unfragmentable = slot->head_len - ETH_HEADER - IPV6_HEADER;
    size_t whole_plen = unfragmentable + static_cast<size_t>(slot->end);
    if (whole_plen > IPV6_MAX_PAYLOAD)
        return reassembly_result::dropped;
    uint8_t *start = slot->buffer + HEADROOM - slot->head_len;
    memcpy(start, slot->head, slot->head_len);
    store16(start + ETH_HEADER + 4, static_cast<uint16_t>(whole_plen));
    *out = start;
    *out_len = slot->head_len + static_cast<size_t>(slot->end);
    return reassembly_result::complete;
}

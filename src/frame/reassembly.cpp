// See reassembly.hpp for the limits and what is dropped. This file holds
// the slots shared by both families and the IPv4 side; reassembly_ipv6.cpp
// the IPv6 side.
//
// Each slot owns one buffer large enough for the largest datagram. Payload
// bytes are copied to their final place as they come, behind room for the
// Ethernet header and the largest IP headers, so the completed datagram is
// built in place: the first fragment's headers are copied in front of the
// payload and the frame is handed out from there, without a second copy.
// Which 8-byte units of the payload have arrived is kept in a bitmap; since
// every fragment but the last covers whole units, the bitmap finds every
// overlap.
#include "frame/reassembly.hpp"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "frame/checksum.hpp"
#include "frame/reassembly_slot.hpp"

using namespace reassembly_detail;

namespace {

// True when any unit in [first, last) is set; sets none.
bool units_taken(const uint64_t *units, size_t first, size_t last)
{
    for (size_t u = first; u < last; u++)
        if (units[u / 64] & (uint64_t{1} << (u % 64)))
            return true;
    return false;
}

void take_units(uint64_t *units, size_t first, size_t last)
{
    for (size_t u = first; u < last; u++)
        units[u / 64] |= uint64_t{1} << (u % 64);
}

}  // namespace

std::unique_ptr<reassembler> reassembler::create()
{
    std::unique_ptr<reassembler> r(new (std::nothrow) reassembler());
    if (!r)
        return nullptr;
    r->slots_ = static_cast<reassembly_slot *>(calloc(REASSEMBLY_DATAGRAMS, sizeof(reassembly_slot)));
    // The buffers are only written where fragments land, so the pages of
    // slots never used are never made resident.
    r->buffers_ = static_cast<uint8_t *>(malloc(REASSEMBLY_DATAGRAMS * SLOT_BUFFER));
    if (r->slots_ == nullptr || r->buffers_ == nullptr)
        return nullptr;
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++)
        r->slots_[i].buffer = r->buffers_ + i * SLOT_BUFFER;
    return r;
}

reassembler::~reassembler()
{
    free(slots_);
    free(buffers_);
}

int reassembler::datagrams() const
{
    int n = 0;
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++)
        n += slots_[i].used ? 1 : 0;
    return n;
}

void reassembler::drop(reassembly_slot *slot)
{
    if (slot == nullptr || !slot->used)
        return;
    held_ -= slot->held;
    slot->used = false;
}

void reassembler::expire(int64_t now_ms)
{
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++) {
        reassembly_slot &s = slots_[i];
        // A clock that went backwards counts as time passed as well: a slot
        // must never outlive its timeout because of the caller's clock.
        if (s.used && (now_ms - s.started_ms >= s.timeout_ms || now_ms < s.started_ms))
            drop(&s);
    }
}

// Drops the oldest datagrams other than keep until bytes more fit in the
// budget. False when they cannot fit even then.
bool reassembler::make_room(size_t bytes, const reassembly_slot *keep)
{
    while (held_ + bytes > REASSEMBLY_BYTES) {
        reassembly_slot *oldest = nullptr;
        for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++) {
            reassembly_slot &s = slots_[i];
            if (s.used && &s != keep && (oldest == nullptr || s.serial < oldest->serial))
                oldest = &s;
        }
        if (oldest == nullptr)
            return false;
        drop(oldest);
    }
    return true;
}

reassembly_slot *reassembler::find(const uint8_t *key)
{
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++) {
        reassembly_slot &s = slots_[i];
        if (s.used && memcmp(s.key, key, KEY_BYTES) == 0)
            return &s;
    }
    return nullptr;
}

reassembly_slot *reassembler::claim(const uint8_t *key, int64_t now_ms, int64_t timeout_ms)
{
    reassembly_slot *slot = nullptr;
    for (int i = 0; i < REASSEMBLY_DATAGRAMS && (slot == nullptr || slot->used); i++) {
        reassembly_slot &s = slots_[i];
        if (slot == nullptr || !s.used || s.serial < slot->serial)
            slot = &s;
    }
    // A free slot, or else the oldest datagram, which makes way.
    drop(slot);
    slot->used = true;
    memcpy(slot->key, key, KEY_BYTES);
    slot->serial = next_serial_++;
    slot->started_ms = now_ms;
    slot->timeout_ms = timeout_ms;
    slot->held = 0;
    slot->end = -1;
    slot->head_len = 0;
    memset(slot->units, 0, sizeof slot->units);
    return slot;
}

reassembly_result reassembler::store(const piece &p, int64_t now_ms, reassembly_slot **done)
{
    size_t end = p.offset + p.len;
    if (p.len == 0 || end > p.max_end || (p.more && p.len % 8 != 0)) {
        // Junk on its own must not push a datagram out of a full table.
        drop(find(p.key));
        return reassembly_result::dropped;
    }
    reassembly_slot *slot = find(p.key);
    if (slot == nullptr)
        slot = claim(p.key, now_ms, p.timeout_ms);

    bool placeable = true;
    if (slot->end >= 0)
        placeable = p.more ? end <= static_cast<size_t>(slot->end) : end == static_cast<size_t>(slot->end);
    if (placeable && !p.more) {
        // Nothing held may lie beyond the end the last fragment gives.
        placeable = !units_taken(slot->units, (end + 7) / 8, UNITS);
    }
    size_t first_unit = p.offset / 8;
    size_t last_unit = (end + 7) / 8;
    if (placeable)
        placeable = !units_taken(slot->units, first_unit, last_unit);
    if (placeable)
        placeable = make_room(p.len, slot);
    if (!placeable) {
        drop(slot);
        return reassembly_result::dropped;
    }

    memcpy(slot->buffer + HEADROOM + p.offset, p.payload, p.len);
    take_units(slot->units, first_unit, last_unit);
    slot->held += p.len;
    held_ += p.len;
    if (!p.more)
        slot->end = static_cast<long>(end);
    if (p.head != nullptr) {
        slot->head_len = p.head_len;
        memcpy(slot->head, p.head, p.head_len);
    }
    if (slot->head_len == 0 || slot->end < 0 || slot->held != static_cast<size_t>(slot->end))
        return reassembly_result::held;
    drop(slot);
    *done = slot;
    return reassembly_result::complete;
}

bool reassembler::is_fragment(const uint8_t *frame, size_t len)
{
    if (len < ETH_HEADER + IPV4_MIN_HEADER)
        return false;
    return (load16(frame + ETH_HEADER + 6) & (IP_MF | IP_OFFMASK)) != 0;
}

reassembly_result reassembler::add(const uint8_t *frame, size_t len, int64_t now_ms, const uint8_t **out,
                                   size_t *out_len)
{
    expire(now_ms);
    if (len < ETH_HEADER + IPV4_MIN_HEADER)
        return reassembly_result::dropped;
    const uint8_t *ip = frame + ETH_HEADER;
    size_t cap = len - ETH_HEADER;
    size_t hlen = static_cast<size_t>(ip[0] & 0x0f) * 4;
    size_t total = load16(ip + 2);
    if ((ip[0] >> 4) != 4 || hlen < IPV4_MIN_HEADER || hlen > cap || total < hlen || total > cap ||
        csum_fold(csum_add(0, ip, hlen)) != 0xffff)
        return reassembly_result::dropped;

    uint16_t frag = load16(ip + 6);
    // The key: family, source, destination, protocol, id.
    uint8_t key[KEY_BYTES] = {4};
    memcpy(key + 1, ip + 12, 8);
    key[9] = ip[9];
    memcpy(key + 10, ip + 4, 2);

    piece p = {};
    p.key = key;
    p.payload = ip + hlen;
    p.offset = static_cast<size_t>(frag & IP_OFFMASK) * 8;
    p.len = total - hlen;
    p.more = (frag & IP_MF) != 0;
    p.max_end = IPV4_MAX_DATAGRAM - hlen;
    p.timeout_ms = REASSEMBLY_TIMEOUT_MS;
    if (p.offset == 0) {
        p.head = frame;
        p.head_len = ETH_HEADER + hlen;
    }
    reassembly_slot *slot = nullptr;
    reassembly_result r = store(p, now_ms, &slot);
    if (r != reassembly_result::complete)
        return r;

    // The first fragment's header may be longer than the one the last
    // fragment was checked with.
    size_t first_hlen = slot->head_len - ETH_HEADER;
    size_t whole = first_hlen + static_cast<size_t>(slot->end);
    if (whole > IPV4_MAX_DATAGRAM)
        return reassembly_result::dropped;
    uint8_t *start = slot->buffer + HEADROOM - slot->head_len;
    memcpy(start, slot->head, slot->head_len);
    uint8_t *out_ip = start + ETH_HEADER;
    store16(out_ip + 2, static_cast<uint16_t>(whole));
    store16(out_ip + 6, 0);
    csum_fill_ipv4(out_ip);
    *out = start;
    *out_len = ETH_HEADER + whole;
    return reassembly_result::complete;
}

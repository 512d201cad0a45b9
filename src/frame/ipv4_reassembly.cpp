// See ipv4_reassembly.hpp for the limits and what is dropped.
//
// Each slot owns one buffer large enough for the largest datagram. Payload
// bytes are copied to their final place as they come, behind room for the
// Ethernet and the largest IP header, so the completed datagram is built in
// place: the first fragment's headers are copied in front of the payload
// and the frame is handed out from there, without a second copy. Which
// 8-byte units of the payload have arrived is kept in a bitmap; since every
// fragment but the last covers whole units, the bitmap finds every overlap.
#include "frame/ipv4_reassembly.hpp"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

constexpr size_t ETHER_HEADER = 14;
constexpr size_t IPV4_MIN_HEADER = 20;
constexpr size_t IPV4_MAX_HEADER = 60;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1fff;
// Payload starts here in a slot's buffer; the headers go just in front.
constexpr size_t HEADROOM = ETHER_HEADER + IPV4_MAX_HEADER;
constexpr size_t MAX_PAYLOAD = IPV4_MAX_DATAGRAM - IPV4_MIN_HEADER;
constexpr size_t SLOT_BUFFER = HEADROOM + MAX_PAYLOAD;
constexpr size_t UNITS = (MAX_PAYLOAD + 7) / 8;
constexpr size_t UNIT_WORDS = (UNITS + 63) / 64;

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The one's-complement sum of the header, folded; 0xffff over a header
// whose checksum is right.
uint16_t header_sum(const uint8_t *ip, size_t hlen)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < hlen; i += 2)
        sum += get16(ip + i);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

}  // namespace

struct reassembly_slot {
    bool used;
    uint32_t src, dst;
    uint16_t id;
    uint8_t proto;
    uint64_t serial;        // order of creation: the smallest is the oldest
    int64_t started_ms;
    size_t held;            // payload bytes received
    long end;               // payload length, known from the last fragment; -1 before
    size_t head_len;        // Ethernet + IP header of the first fragment; 0 before it came
    uint8_t head[HEADROOM];
    uint64_t units[UNIT_WORDS];
    uint8_t *buffer;        // SLOT_BUFFER bytes
};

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

std::unique_ptr<ipv4_reassembler> ipv4_reassembler::create()
{
    std::unique_ptr<ipv4_reassembler> r(new (std::nothrow) ipv4_reassembler());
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

ipv4_reassembler::~ipv4_reassembler()
{
    free(slots_);
    free(buffers_);
}

bool ipv4_reassembler::is_fragment(const uint8_t *frame, size_t len)
{
    if (len < ETHER_HEADER + IPV4_MIN_HEADER)
        return false;
    return (get16(frame + ETHER_HEADER + 6) & (IP_MF | IP_OFFMASK)) != 0;
}

int ipv4_reassembler::datagrams() const
{
    int n = 0;
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++)
        n += slots_[i].used ? 1 : 0;
    return n;
}

void ipv4_reassembler::drop(reassembly_slot *slot)
{
    if (slot == nullptr || !slot->used)
        return;
    held_ -= slot->held;
    slot->used = false;
}

void ipv4_reassembler::expire(int64_t now_ms)
{
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++) {
        reassembly_slot &s = slots_[i];
        // A clock that went backwards counts as time passed as well: a slot
        // must never outlive its timeout because of the caller's clock.
        if (s.used && (now_ms - s.started_ms >= REASSEMBLY_TIMEOUT_MS || now_ms < s.started_ms))
            drop(&s);
    }
}

// Drops the oldest datagrams other than keep until bytes more fit in the
// budget. False when they cannot fit even then.
bool ipv4_reassembler::make_room(size_t bytes, const reassembly_slot *keep)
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

reassembly_slot *ipv4_reassembler::find(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto)
{
    for (int i = 0; i < REASSEMBLY_DATAGRAMS; i++) {
        reassembly_slot &s = slots_[i];
        if (s.used && s.src == src && s.dst == dst && s.id == id && s.proto == proto)
            return &s;
    }
    return nullptr;
}

reassembly_slot *ipv4_reassembler::claim(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto, int64_t now_ms)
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
    slot->src = src;
    slot->dst = dst;
    slot->id = id;
    slot->proto = proto;
    slot->serial = next_serial_++;
    slot->started_ms = now_ms;
    slot->held = 0;
    slot->end = -1;
    slot->head_len = 0;
    memset(slot->units, 0, sizeof slot->units);
    return slot;
}

reassembly_result ipv4_reassembler::add(const uint8_t *frame, size_t len, int64_t now_ms, const uint8_t **out,
                                        size_t *out_len)
{
    expire(now_ms);
    if (len < ETHER_HEADER + IPV4_MIN_HEADER)
        return reassembly_result::dropped;
    const uint8_t *ip = frame + ETHER_HEADER;
    size_t cap = len - ETHER_HEADER;
    size_t hlen = static_cast<size_t>(ip[0] & 0x0f) * 4;
    size_t total = get16(ip + 2);
    if ((ip[0] >> 4) != 4 || hlen < IPV4_MIN_HEADER || hlen > cap || total < hlen || total > cap ||
        header_sum(ip, hlen) != 0xffff)
        return reassembly_result::dropped;

    uint16_t frag = get16(ip + 6);
    bool more = (frag & IP_MF) != 0;
    size_t offset = static_cast<size_t>(frag & IP_OFFMASK) * 8;
    size_t payload = total - hlen;
    size_t end = offset + payload;
    uint32_t src = get32(ip + 12), dst = get32(ip + 16);
    uint16_t id = get16(ip + 4);
    uint8_t proto = ip[9];
    if (payload == 0 || hlen + end > IPV4_MAX_DATAGRAM || (more && payload % 8 != 0)) {
        // Junk on its own must not push a datagram out of a full table.
        drop(find(src, dst, id, proto));
        return reassembly_result::dropped;
    }
    reassembly_slot *slot = find(src, dst, id, proto);
    if (slot == nullptr)
        slot = claim(src, dst, id, proto, now_ms);

    bool placeable = true;
    if (slot->end >= 0)
        placeable = more ? end <= static_cast<size_t>(slot->end) : end == static_cast<size_t>(slot->end);
    if (placeable && !more) {
        // Nothing held may lie beyond the end the last fragment gives.
        placeable = !units_taken(slot->units, (end + 7) / 8, UNITS);
    }
    size_t first_unit = offset / 8;
    size_t last_unit = (end + 7) / 8;
    if (placeable)
        placeable = !units_taken(slot->units, first_unit, last_unit);
    if (placeable)
        placeable = make_room(payload, slot);
    if (!placeable) {
        drop(slot);
        return reassembly_result::dropped;
    }

    memcpy(slot->buffer + HEADROOM + offset, ip + hlen, payload);
    take_units(slot->units, first_unit, last_unit);
    slot->held += payload;
    held_ += payload;
    if (!more)
        slot->end = static_cast<long>(end);
    if (offset == 0) {
        slot->head_len = ETHER_HEADER + hlen;
        memcpy(slot->head, frame, slot->head_len);
    }
    if (slot->head_len == 0 || slot->end < 0 || slot->held != static_cast<size_t>(slot->end))
        return reassembly_result::held;

    // Complete. The first fragment's header may be longer than the one the
    // last fragment was checked with.
    size_t first_hlen = slot->head_len - ETHER_HEADER;
    size_t whole = first_hlen + static_cast<size_t>(slot->end);
    if (whole > IPV4_MAX_DATAGRAM) {
        drop(slot);
        return reassembly_result::dropped;
    }
    uint8_t *start = slot->buffer + HEADROOM - slot->head_len;
    memcpy(start, slot->head, slot->head_len);
    uint8_t *out_ip = start + ETHER_HEADER;
    put16(out_ip + 2, static_cast<uint16_t>(whole));
    put16(out_ip + 6, 0);
    put16(out_ip + 10, 0);
    put16(out_ip + 10, static_cast<uint16_t>(~header_sum(out_ip, first_hlen)));
    drop(slot);
    *out = start;
    *out_len = ETHER_HEADER + whole;
    return reassembly_result::complete;
}

// The per-connection MSS table: a set-associative array; FNV-1a over the key
// picks the set and tags the entry, the oldest stamp in a full set is replaced.
#include "frame/mss_table.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <new>

struct mss_table::entry {
    uint64_t tag;    // hash of the key, never 0; 0 when the entry is free
    uint32_t stamp;  // when it was last recorded (wraps: then ages are rough)
    uint16_t mss;
};

namespace {

// FNV-1a over the key; 0 is kept for free entries.
uint64_t key_hash(const mss_key &key)
{
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ p[i]) * 1099511628211ULL;
    };
    mix(key.guest_addr, 16);
    mix(key.peer_addr, 16);
    const uint8_t rest[5] = {static_cast<uint8_t>(key.guest_port >> 8), static_cast<uint8_t>(key.guest_port),
                             static_cast<uint8_t>(key.peer_port >> 8), static_cast<uint8_t>(key.peer_port),
                             static_cast<uint8_t>(key.v6)};
    mix(rest, sizeof rest);
    return h == 0 ? 1 : h;
}

}  // namespace

mss_key mss_key_of(const uint8_t *frame, const ip_packet &p, bool from_guest)
{
    mss_key k;
    size_t alen = p.v6 ? 16 : 4;
    const uint8_t *src = frame + p.l3 + (p.v6 ? 8 : 12);
    const uint8_t *dst = src + alen;
    const uint8_t *th = frame + p.l4;
    memcpy(k.guest_addr, from_guest ? src : dst, alen);
    memcpy(k.peer_addr, from_guest ? dst : src, alen);
    k.guest_port = load16(th + (from_guest ? 0 : 2));
    k.peer_port = load16(th + (from_guest ? 2 : 0));
    k.v6 = p.v6;
    return k;
}

size_t tcp_mss_option(const uint8_t *frame, const ip_packet &p, size_t thl)
{
    const uint8_t *th = frame + p.l4;
    size_t i = 20;
    while (i < thl) {
        uint8_t kind = th[i];
        if (kind == 0)  // end of options
            return 0;
        if (kind == 1) {  // no-operation
            i++;
            continue;
        }
        if (i + 1 >= thl)
            return 0;
        size_t olen = th[i + 1];
        if (olen < 2 || i + olen > thl)
            return 0;
        if (kind == 2)
            return olen == 4 ? p.l4 + i + 2 : 0;
        i += olen;
    }
    return 0;
}

std::unique_ptr<mss_table> mss_table::create()
{
    std::unique_ptr<mss_table> t(new (std::nothrow) mss_table());
    if (!t)
        return nullptr;
    // calloc: pages nobody has touched yet cost no memory.
    t->entries_ = static_cast<entry *>(calloc(MSS_TABLE_SETS * MSS_TABLE_WAYS, sizeof(entry)));
    if (t->entries_ == nullptr)
        return nullptr;
    return t;
}

mss_table::~mss_table()
{
    free(entries_);
}

void mss_table::record(const mss_key &key, uint16_t mss)
{
    uint64_t tag = key_hash(key);
    entry *set = entries_ + (tag >> 32) % MSS_TABLE_SETS * MSS_TABLE_WAYS;
    entry *slot = nullptr;
    for (size_t w = 0; w < MSS_TABLE_WAYS && slot == nullptr; w++) {
        if (set[w].tag == tag)
            slot = &set[w];
    }
    // A new connection takes a free entry, else the oldest of its set.
    for (size_t w = 0; w < MSS_TABLE_WAYS && slot == nullptr; w++) {
        if (set[w].tag == 0)
            slot = &set[w];
    }
    if (slot == nullptr) {
        slot = &set[0];
        for (size_t w = 1; w < MSS_TABLE_WAYS; w++) {
            if (static_cast<int32_t>(set[w].stamp - slot->stamp) < 0)
                slot = &set[w];
        }
    }
    slot->tag = tag;
    slot->mss = mss;
    slot->stamp = ++clock_;
}

uint16_t mss_table::lookup(const mss_key &key) const
{
    uint64_t tag = key_hash(key);
    const entry *set = entries_ + (tag >> 32) % MSS_TABLE_SETS * MSS_TABLE_WAYS;
    for (size_t w = 0; w < MSS_TABLE_WAYS; w++) {
        if (set[w].tag == tag)
            return set[w].mss;
    }
    return 0;
}

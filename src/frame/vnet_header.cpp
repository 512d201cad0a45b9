// The virtio-net header: flags, gso_type, then five 16-bit fields in the
// machine's byte order (hdr_len, gso_size, csum_start, csum_offset and the
// buffer count of the 12-byte layout).
#include "frame/vnet_header.hpp"

#include <string.h>

namespace {

uint16_t native16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

}  // namespace

bool vnet_hdr_parse(const uint8_t *buf, size_t len, vnet_hdr *out)
{
    if (len < VNET_HDR_LEN)
        return false;
    out->flags = buf[0];
    out->gso_type = buf[1];
    out->hdr_len = native16(buf + 2);
    out->gso_size = native16(buf + 4);
    out->csum_start = native16(buf + 6);
    out->csum_offset = native16(buf + 8);
    return true;
}

void vnet_hdr_build(const vnet_hdr &h, uint8_t *out)
{
    memset(out, 0, VNET_HDR_LEN);
    out[0] = h.flags;
    out[1] = h.gso_type;
    memcpy(out + 2, &h.hdr_len, 2);
    memcpy(out + 4, &h.gso_size, 2);
    memcpy(out + 6, &h.csum_start, 2);
    memcpy(out + 8, &h.csum_offset, 2);
}

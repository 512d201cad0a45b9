// Fuzz target for the frame path: a run of guest frames, random or mutated,
// among them trains of IPv4 fragments with headers the target makes valid so
// that mutations reach the reassembly rather than die at the checksum.
//
// Input: one byte of settings (bit 0: the loopback guard), then records of
//   flags (1 byte; bit 0: make it a valid IPv4 header), clock step (1 byte,
//   in 250 ms units), length (2 bytes, big-endian), the frame's bytes.
// Every frame the stack gets must be whole: never an IPv4 or IPv6 fragment,
// never longer than the largest datagram, a reassembled one with a right
// checksum and total length; the sanitizers catch the rest.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "frame/frame_path.hpp"

namespace {

constexpr size_t ETHER = 14;
constexpr size_t BUFFER = 65536;  // the engine's frame buffer

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint16_t sum16(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += get16(p + i);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

struct Check {
    const uint8_t *fed;
    size_t fed_len;
    bool called;
};

void check_whole(const uint8_t *frame, size_t len, void *opaque)
{
    Check *c = static_cast<Check *>(opaque);
    if (c->called || len > ETHER + 65535)
        abort();
    c->called = true;
    if (len >= ETHER + 20 && get16(frame + 12) == 0x0800) {
        const uint8_t *ip = frame + ETHER;
        if (get16(ip + 6) & 0x3fff)
            abort();  // a fragment reached the stack
        if (frame != c->fed) {
            // Built by the reassembly: its header must be right.
            size_t hlen = static_cast<size_t>(ip[0] & 0x0f) * 4;
            if (get16(ip + 2) != len - ETHER || sum16(ip, hlen) != 0xffff)
                abort();
        }
    }
    if (len >= ETHER + 40 && get16(frame + 12) == 0x86dd && frame[ETHER + 6] == 44)
        abort();
    if (frame == c->fed && len != c->fed_len)
        abort();
}

ssize_t no_guest(const void *, size_t len, void *)
{
    return static_cast<ssize_t>(len);
}

// Gives frame an IPv4 Ethernet type and a header that passes the checks:
// version 4, a header length that fits, the total length of the frame,
// the right checksum. The fragment field is left as the input has it.
void make_ipv4(uint8_t *frame, size_t len)
{
    if (len < ETHER + 20)
        return;
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t *ip = frame + ETHER;
    size_t hlen = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (hlen < 20 || hlen > len - ETHER)
        hlen = 20;
    ip[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    size_t total = len - ETHER > 65535 ? 65535 : len - ETHER;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[10] = ip[11] = 0;
    uint16_t sum = static_cast<uint16_t>(~sum16(ip, hlen));
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static uint8_t *buffer = static_cast<uint8_t *>(malloc(BUFFER));
    Check check = {};
    frame_path_config config;
    config.guard_loopback = data[0] & 1;
    config.to_stack = check_whole;
    config.to_guest = no_guest;
    config.opaque = &check;
    frame_path_ptr path = frame_path_new(config);
    if (!path || !buffer)
        abort();

    int64_t now = 1000;
    size_t at = 1;
    while (at + 4 <= size) {
        uint8_t flags = data[at];
        now += data[at + 1] * 250;
        size_t len = get16(data + at + 2);
        at += 4;
        if (len > size - at)
            len = size - at;
        // At the end of the engine's buffer, as a read of exactly len bytes
        // would leave it: the sanitizers see any read beyond.
        uint8_t *frame = buffer + BUFFER - len;
        memcpy(frame, data + at, len);
        at += len;
        if (flags & 1)
            make_ipv4(frame, len);
        check = {frame, len, false};
        frame_verdict v = frame_path_from_guest(path.get(), frame, len, now);
        bool passed = v == frame_verdict::delivered || v == frame_verdict::reassembled;
        if (passed != check.called)
            abort();
    }
    return 0;
}

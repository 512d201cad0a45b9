// See frame_path.hpp for the stages and their order.
#include "frame/frame_path.hpp"

#include <new>

#include "frame/ipv4_reassembly.hpp"
#include "frame/loopback_guard.hpp"

namespace {

constexpr size_t ETHER_HEADER = 14;
constexpr size_t IPV6_HEADER = 40;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
constexpr uint8_t IPV6_FRAGMENT_HEADER = 44;

uint16_t ethertype(const uint8_t *frame, size_t len)
{
    return len < ETHER_HEADER ? 0 : static_cast<uint16_t>(frame[12] << 8 | frame[13]);
}

}  // namespace

struct frame_path {
    frame_path_config config;
    std::unique_ptr<ipv4_reassembler> ipv4;
    uint64_t counts[FRAME_VERDICTS] = {};
};

void frame_path_deleter::operator()(frame_path *path) const
{
    delete path;
}

frame_path_ptr frame_path_new(const frame_path_config &config)
{
    frame_path_ptr path(new (std::nothrow) frame_path());
    if (!path)
        return nullptr;
    path->config = config;
    path->ipv4 = ipv4_reassembler::create();
    if (!path->ipv4)
        return nullptr;
    return path;
}

namespace {

// The last stages: the loopback guard, then the stack.
frame_verdict to_stack(frame_path *path, const uint8_t *frame, size_t len, frame_verdict passed)
{
    if (path->config.guard_loopback && frame_targets_host_loopback(frame, len))
        return frame_verdict::dropped_loopback;
    path->config.to_stack(frame, len, path->config.opaque);
    return passed;
}

frame_verdict classify(frame_path *path, uint8_t *frame, size_t len, int64_t now_ms)
{
    uint16_t type = ethertype(frame, len);
    if (type == ETHERTYPE_IPV6 && len >= ETHER_HEADER + IPV6_HEADER && frame[ETHER_HEADER + 6] == IPV6_FRAGMENT_HEADER)
        return frame_verdict::dropped_ipv6_fragment;
    if (type == ETHERTYPE_IPV4 && ipv4_reassembler::is_fragment(frame, len)) {
        const uint8_t *whole = nullptr;
        size_t whole_len = 0;
        switch (path->ipv4->add(frame, len, now_ms, &whole, &whole_len)) {
        case reassembly_result::held:
            return frame_verdict::held;
        case reassembly_result::dropped:
            return frame_verdict::dropped_fragment;
        case reassembly_result::complete:
            return to_stack(path, whole, whole_len, frame_verdict::reassembled);
        }
    }
    // Everything else, down to a zero-length frame, goes on as it came: the
    // stack checks what it takes.
    return to_stack(path, frame, len, frame_verdict::delivered);
}

}  // namespace

frame_verdict frame_path_from_guest(frame_path *path, uint8_t *frame, size_t len, int64_t now_ms)
{
    frame_verdict v = classify(path, frame, len, now_ms);
    path->counts[static_cast<int>(v)]++;
    return v;
}

ssize_t frame_path_to_guest(frame_path *path, const void *frame, size_t len)
{
    return path->config.to_guest(frame, len, path->config.opaque);
}

const uint64_t *frame_path_counts(const frame_path *path)
{
    return path->counts;
}

// The frame path: every frame between the guest's frame descriptor (a TAP
// device or a BESS connection) and the user-mode stack goes through here.
//
// The guest is untrusted: its root may write any bytes as a frame. Frames
// from the guest pass these stages in order, and each stage either hands a
// frame on, keeps it, or drops it with a verdict:
//   0. The offload stages (offload.hpp): with a virtio-net header in front
//      of each frame, the header is taken off, a partial checksum completed
//      and an IPv6 super-frame cut into frames libslirp takes; each of them
//      passes the stages below.
//   1. IPv4 and IPv6 fragments are reassembled (reassembly.hpp); only
//      whole datagrams go on, so the stack never sees a fragment. (libslirp
//      4.7 has no IPv6 reassembly at all: it discards every packet whose
//      next header is not TCP, UDP or ICMPv6, so an IPv6 datagram larger
//      than the namespace's MTU never reached a socket before.)
//   2. With the loopback guard on, whole datagrams aimed at the host's own
//      loopback or unspecified addresses are dropped (loopback_guard.hpp).
//   3. A TCP segment for the flow path (a SYN without ACK, which may open a
//      connection, or one takes_whole says the flow path holds) whose
//      checksum nothing vouches for is checked and dropped when it is
//      wrong: the flow path writes the payload to a host socket and reads
//      no checksum. Nothing vouches for a plain frame's, for one whose
//      virtio-net header flags neither a partial checksum (left to us: the
//      flow path needs none) nor a verified one, nor for a reassembled
//      datagram's (its checksum covers the whole). libslirp checks its own
//      segments, so those are not summed here (but for a SYN, which may be
//      either's). Without takes_whole no TCP goes to the flow path.
//   4. What is left goes to the stack sink (slirp_input in the engine).
// Frames to the guest go through frame_path_to_guest: the offload stages
// put the header in front (a large TCP segment marked for the guest's kernel
// to cut) and cut packets larger than the guest's MTU into fragments, then
// hand each frame to the guest sink (one write to the frame descriptor in
// the engine, which never waits: a frame the guest's side has no room for
// is refused with EAGAIN, dropped as a full device queue drops it, and
// counted here; the TCP flow path sends what its own carried again).
//
// Pure: no system calls of its own (the sinks make them), no allocation
// after frame_path_new, no message ever: a guest must not be able to flood
// a log. Not thread-safe; the engine uses it from its one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <sys/uio.h>

#include <memory>

// Receives a whole frame for the stack; the bytes are valid for the call only.
using frame_stack_sink = void (*)(const uint8_t *frame, size_t len, void *opaque);
// Writes one frame to the guest, given as iovcnt pieces (the virtio-net
// header, when on, first); returns what the write returned: -1 with errno
// EAGAIN when the guest's side has no room for the frame now.
using frame_guest_sink = ssize_t (*)(const struct iovec *iov, int iovcnt, void *opaque);

// What the frame path did with one frame from the guest.
enum class frame_verdict {
    delivered,              // handed to the stack sink as it came
    reassembled,            // completed a datagram (or was an IPv6 atomic fragment), handed to the stack sink
    held,                   // a fragment kept for reassembly
    dropped_fragment,       // an IPv4 fragment that could not be placed
    dropped_ipv6_fragment,  // an IPv6 fragment that could not be placed
    dropped_loopback,       // a datagram to the host's loopback, with the guard on
    dropped_vnet_header,    // no room for the virtio-net header, or its checksum offsets outside the frame
    dropped_checksum,       // a TCP segment for the flow path whose checksum is wrong
};

// Number of frame_verdict values, for per-verdict counters.
constexpr int FRAME_VERDICTS = 8;

struct frame_path_config {
    bool guard_loopback = false;       // drop datagrams to the host's loopback
    bool vnet_header = false;          // frames carry a virtio-net header both ways (TAP offloads)
    bool fit_guest_mtu = false;        // cut packets to the guest that exceed guest_mtu into fragments
    uint32_t guest_mtu = 1500;         // the guest device's MTU
    uint32_t stack_mtu = 1500;         // libslirp's MTU
    uint32_t gateway = 0;              // IPv4 gateway (network order), source of the errors made here
    frame_stack_sink to_stack = nullptr;
    frame_guest_sink to_guest = nullptr;
    // True for a whole TCP frame the stack takes without looking at its
    // checksum (a segment of a connection the flow path holds): with the
    // offloads, such a frame skips the checksum completion and the cutting
    // of the offload stages; its checksum is checked (stage 3) when nothing
    // vouches for it. Null when the stack checks every TCP checksum.
    bool (*takes_whole)(const uint8_t *frame, size_t len, void *opaque) = nullptr;
    void *opaque = nullptr;            // passed to both sinks and takes_whole
};

struct frame_path;

// Releases a frame path made by frame_path_new.
struct frame_path_deleter {
    void operator()(frame_path *path) const;
};
using frame_path_ptr = std::unique_ptr<frame_path, frame_path_deleter>;

// Creates a frame path with its pools. Returns null when their memory cannot
// be had. REQUIRES: both sinks set; both MTUs at least 68.
frame_path_ptr frame_path_new(const frame_path_config &config);

// Takes one frame from the guest at time now_ms (a monotonic clock in
// milliseconds) and returns what became of it (of its last piece, when the
// offload stages cut it). The stack sink is called before the return: at
// most once, or once per piece. frame may be changed in place.
frame_verdict frame_path_from_guest(frame_path *path, uint8_t *frame, size_t len, int64_t now_ms);

// Hands one frame from the stack to the guest sink (once, or once per
// fragment); returns len when it was handed on, else what the sink returned.
ssize_t frame_path_to_guest(frame_path *path, const void *frame, size_t len);

// Hands one TCP segment of the flow path to the guest sink, its TCP
// checksum field still to be written: with the offloads, its checksum left
// partial for the guest's kernel (a large segment to be cut at mss when it
// is larger), else with its checksum filled. Returns len when it was handed
// on, else what the sink returned.
ssize_t frame_path_to_guest_tcp(frame_path *path, uint8_t *frame, size_t len, uint32_t mss);

// Hands one UDP datagram of the flow path to the guest sink, its UDP
// checksum field still to be written (0): with the offloads, its checksum
// left partial, and with gso_size > 0 and more payload than that, as one
// super-frame of datagrams of gso_size bytes for the guest's kernel to cut
// (only where the device has UDP segmentation offload, and datagrams of
// gso_size fit the guest's MTU); else with its checksum filled, and as
// fragments when it is larger than the guest's MTU. Returns len when it
// was handed on, else what the sink returned.
ssize_t frame_path_to_guest_udp(frame_path *path, uint8_t *frame, size_t len, uint32_t gso_size);

// How many frames from the guest got each verdict so far, indexed by the
// verdict's value.
const uint64_t *frame_path_counts(const frame_path *path);

// How many frames to the guest its side had no room for so far (the guest
// sink said EAGAIN): each was dropped. A packet cut into fragments counts
// once, for the fragment refused; those behind it are not tried.
uint64_t frame_path_refused(const frame_path *path);

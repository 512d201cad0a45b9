// The offload stages of the frame path: what a TAP device opened with a
// virtio-net header and TCP segmentation offloads needs, and what a link
// with an MTU needs, between the frame descriptor and libslirp.
//
// From the namespace (from_guest), with the header on:
//   1. The header is taken off; a frame whose checksum is flagged partial
//      gets it completed (only those: a frame with a wrong checksum and no
//      flag is handed on as it is, and libslirp drops it), unless the stack
//      takes it as it is (takes_whole: the flow path's segments, whose
//      payload goes to a host socket unsummed). Each frame handed on says
//      whether its transport checksum is still unchecked: nothing vouches
//      for it (no flag, or no header at all), so a reader that needs it
//      must check it (the frame path does, for the flow path's segments).
//      A checksum completed or written here, one the header marks as
//      verified (DATA_VALID) and one left partial for a reader that does
//      not read it are not unchecked.
//   2. The MSS in the namespace's SYN or SYN-ACK is recorded for its
//      connection (mss_table.hpp); a SYN-ACK's MSS (a connection libslirp
//      opened, a port forward) is raised to libslirp's own, so that libslirp
//      sends large segments there too.
//   3. An IPv6 TCP super-frame larger than libslirp's MTU (libslirp answers
//      those with Packet Too Big) is cut there, on multiples of its segment
//      size, into frames with their own lengths, sequence numbers and
//      checksums. IPv4 super-frames go on whole: libslirp takes them.
//   3a. A UDP super-frame (UDP segmentation offload, when the device has
//      it) is cut into the datagrams it stands for, gso_size bytes of
//      payload each (the last may be shorter), each with its own lengths,
//      IPv4 identification and checksums: neither libslirp nor the flow
//      path reads one. One whose checksum is not flagged partial, that
//      gives no segment size or that stands for more than UDP_SEGMENTS_MAX
//      datagrams is dropped.
// To the namespace (to_guest):
//   4. With the header on, a TCP segment with more payload than the MSS the
//      namespace's side announced goes out as one large segment (gso_size
//      that MSS, checksum left partial); the namespace's kernel takes it as
//      one segment. The flow path's segments and datagrams (to_guest_tcp,
//      to_guest_udp) leave their checksum partial, a run of datagrams as
//      one UDP super-frame. Everything else gets a zero header.
//   5. A non-TCP IPv4 datagram larger than the namespace's MTU is cut into
//      fragments, keeping the offset and more-fragments bit libslirp gave
//      it; one with don't-fragment is dropped and libslirp is sent the
//      "fragmentation needed" error a router would send. A larger IPv6
//      packet is sent as fragments with a Fragment header. (A TAP device
//      takes any length written to it; the MTU is ours to keep.)
// Without the header (plain frames, or a BESS connection) stages 1 to 4 do
// nothing; stage 5 runs when fragmenting is asked for.
//
// Pure: no system calls (the sinks make them), no message, no allocation
// after create. Not thread-safe; the engine uses it from its one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>

#include "frame/mss_table.hpp"
#include "frame/vnet_header.hpp"

// Receives one frame for the stack; the bytes are valid for the call only.
// unchecked: nothing vouches for the frame's transport checksum (see 1.).
using offload_stack_sink = void (*)(uint8_t *frame, size_t len, bool unchecked, void *opaque);
// Writes one frame to the namespace, given as iovcnt pieces (the header,
// when on, is the first); returns what the write returned.
using offload_guest_sink = ssize_t (*)(const struct iovec *iov, int iovcnt, void *opaque);

struct offload_config {
    bool vnet_header = false;   // frames carry a virtio-net header both ways
    bool fragment = false;      // cut packets larger than guest_mtu (stage 5)
    uint32_t guest_mtu = 1500;  // the namespace's device MTU
    uint32_t stack_mtu = 1500;  // libslirp's MTU
    uint32_t gateway = 0;       // IPv4 gateway, network order: source of the errors made here
    offload_stack_sink to_stack = nullptr;
    offload_guest_sink to_guest = nullptr;
    // True for a TCP frame that the stack takes as it is, without looking at
    // its checksum (a segment of the flow path's): such a frame is neither
    // completed nor cut. May be null.
    bool (*takes_whole)(const uint8_t *frame, size_t len, void *opaque) = nullptr;
    void *opaque = nullptr;     // passed to both sinks and takes_whole
};

// What from_guest did with one frame.
enum class offload_verdict {
    passed,          // handed on as it came (without its header)
    completed,       // checksum completed, handed on
    cut,             // cut into several frames, each handed on
    dropped,         // no room for a header, or a partial checksum outside the frame
};

// The most datagrams a UDP super-frame from the guest may stand for (what
// the kernel's segmentation offload makes at most); one that claims more is
// dropped.
constexpr size_t UDP_SEGMENTS_MAX = 128;

// The largest frame one read of the descriptor can give: a 64 KiB IPv6
// super-frame with its Ethernet header, and the virtio-net header.
constexpr size_t OFFLOAD_READ_MAX = 65536 + 128;

class offload_path {
  public:
    // Returns a path with its table allocated, or null without memory.
    // REQUIRES: both sinks set; guest_mtu and stack_mtu at least 68.
    static std::unique_ptr<offload_path> create(const offload_config &config);
    offload_path(const offload_path &) = delete;
    offload_path &operator=(const offload_path &) = delete;

    // Takes what one read of the descriptor gave (len bytes at buf, which
    // may be changed in place) and hands the frames for the stack to the
    // stack sink (none, one or several, before the return).
    offload_verdict from_guest(uint8_t *buf, size_t len);

    // Hands one frame from the stack to the guest sink (once, or once per
    // fragment). Returns len when it was handed on whole or cut, else what
    // the guest sink returned.
    ssize_t to_guest(const uint8_t *frame, size_t len);

    // Hands one TCP segment of the flow path to the guest sink: with the
    // header on, its checksum left partial for the guest's kernel, and with
    // more payload than mss (the guest's segment size) as one large segment
    // for it to cut; without the header, with its checksum filled in.
    // frame's TCP checksum field is written. Returns what the guest sink
    // returned, or len.
    ssize_t to_guest_tcp(uint8_t *frame, size_t len, uint32_t mss);

    // Hands one UDP datagram of the flow path to the guest sink, its UDP
    // checksum field still to be written: with the header, its checksum
    // left partial for the guest's kernel, and with gso_size > 0 and more
    // payload than that, as one super-frame of datagrams of gso_size bytes
    // each (the last may be shorter) for the guest's kernel to cut; without
    // the header, or when it must go as fragments, with its checksum
    // filled. Returns what the guest sink returned, or len.
    // REQUIRES: gso_size is 0 unless the device has UDP segmentation
    // offload, and a datagram of gso_size bytes fits the guest's MTU.
    ssize_t to_guest_udp(uint8_t *frame, size_t len, uint32_t gso_size);

    // Frames the stages acted on, for tests and figures.
    struct counts {
        uint64_t checksums_completed = 0;
        uint64_t mss_raised = 0;
        uint64_t ipv6_cut = 0;       // super-frames cut
        uint64_t udp_cut = 0;        // UDP super-frames cut into datagrams
        uint64_t gso_out = 0;        // large segments to the namespace
        uint64_t udp_gso_out = 0;    // UDP super-frames to the namespace
        uint64_t fragmented = 0;     // packets sent as fragments
        uint64_t too_big = 0;        // don't-fragment datagrams dropped with an error
    };
    const counts &stats() const { return counts_; }

  private:
    explicit offload_path(const offload_config &config);
    void record_syn(uint8_t *frame, const ip_packet &p, size_t thl, bool raise);
    bool cut_ipv6(uint8_t *frame, const ip_packet &p, size_t thl, uint16_t gso_size);
    bool cut_udp(uint8_t *frame, const ip_packet &p, uint16_t gso_size);
    ssize_t send_gso(const uint8_t *frame, size_t len, const ip_packet &p, size_t thl);
    ssize_t send_plain(const uint8_t *frame, size_t len);
    ssize_t send_partial(uint8_t *frame, size_t len, const ip_packet &p, uint8_t proto, size_t thl, uint8_t gso_type,
                         uint32_t gso_size);
    ssize_t fragment_ipv4(const uint8_t *frame, size_t len, const ip_packet &p);
    ssize_t fragment_ipv6(const uint8_t *frame, size_t len, const ip_packet &p);
    // One fragment to the namespace: the plain virtio-net header when the
    // namespace takes one, the piece's hlen bytes of headers, its n bytes of
    // data; what the write returned.
    ssize_t send_fragment(uint8_t *headers, size_t hlen, const uint8_t *data, size_t n);
    void send_too_big(const uint8_t *frame, const ip_packet &p);

    offload_config cfg_;
    // The header of a frame that asks nothing of the namespace's kernel,
    // built once: every frame to the namespace but a large segment has it.
    uint8_t plain_hdr_[VNET_HDR_LEN];
    std::unique_ptr<mss_table> mss_;
    uint32_t ipv6_frag_id_ = 0;
    counts counts_;
};

// The engine's descriptor table against a guest that opens flows until it
// is full.
//
// Every flow a guest starts (a TCP connection, a UDP source port, a DNS
// query) costs the engine one host socket, and libslirp keeps a UDP flow
// for minutes after its last datagram. At start the engine raises its soft
// limit to the hard one. The flow paths hold their sockets within a budget
// that leaves FLOW_DESCRIPTOR_MARGIN of the limit to the rest
// (flow/flow_common.hpp): libslirp's own sockets (its TCP to the DNS
// address, ICMP), the control socket, the relays and this reserve, which is
// the last line. The engine keeps a few descriptors in reserve while
// libslirp handles guest frames, so that at the limit libslirp's socket()
// for a new guest flow fails with EMFILE (a TCP connection gets an ICMP
// unreachable, a datagram is dropped; the flow paths refuse or make room
// themselves) and the guest's flows are what is refused. The reserve is
// let go only around work the host side asks for: serving a control
// request (accepting the client, the listening sockets of a forward), the
// relays of forwards across address families and libslirp's processing of
// its sockets (accepting a connection to a forward), where it is lent only
// when the table is full and keeps a floor for the next control request.
// Single-threaded, like the loop that uses it.
#pragma once

#include <stdint.h>

#include "flow/flow_common.hpp"

// Descriptors held back from libslirp while it handles guest frames.
constexpr int DESCRIPTOR_RESERVE = 32;
// The reserve is part of what the flow paths leave, with room for
// libslirp's own sockets and the engine's fixed descriptors beside it.
static_assert(DESCRIPTOR_RESERVE * 4 <= static_cast<int>(FLOW_DESCRIPTOR_MARGIN));
// Of those, kept even while libslirp accepts connections to forwards.
constexpr int CONTROL_RESERVE = 4;
// How long a finding that the table is full (or not) is trusted.
constexpr int64_t TABLE_PROBE_MS = 100;

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit
// now in force, or -1 after "setrlimit(RLIMIT_NOFILE): <error>".
long raise_descriptor_limit();

// Descriptors (eventfd, no file system needed, so it works in the sandbox)
// held so that others can have their slots when they are let go.
class descriptor_reserve {
  public:
    descriptor_reserve() = default;
    ~descriptor_reserve() { release_to(0); }
    descriptor_reserve(const descriptor_reserve &) = delete;
    descriptor_reserve &operator=(const descriptor_reserve &) = delete;

    // Takes descriptors until DESCRIPTOR_RESERVE are held or the table is
    // full; a full table is not an error (the next call tries again).
    void fill();
    // Closes held descriptors until at most keep remain.
    void release_to(int keep);
    // For host-side work at time now_ms: when the table is full (the
    // reserve is short, or a probe at most TABLE_PROBE_MS old found no free
    // slot), lets the reserve go down to CONTROL_RESERVE; else keeps it, so
    // that the process's descriptor count does not jump with every
    // iteration. fill() takes back what was let go.
    void lend(int64_t now_ms);
    // How many are held now.
    int held() const { return held_; }

  private:
    int fds_[DESCRIPTOR_RESERVE] = {};
    int held_ = 0;
    bool full_ = false;             // what the last probe found
    int64_t probed_ms_ = INT64_MIN;  // when; INT64_MIN before the first
};

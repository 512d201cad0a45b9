// Test harness for the control API: a private network namespace for the
// whole test binary (forwards bind real ports, so they must never touch the
// machine's own interfaces), a real libslirp instance with minimal callbacks
// and a socketpair standing in for the TAP device, and a client that sends
// one request to a real listening socket and collects the reply.
#pragma once

#include <slirp/libslirp.h>

#include <string>

#include "api/socket.hpp"
#include "plan/network_plan.hpp"

namespace api_test {

// True when the binary runs in its own network namespace with lo up.
bool private_netns();

// What one request produced.
struct Exchange {
    int rc = 0;          // api_handler's result
    std::string reply;   // every byte the client read until end of file
    std::string log;     // what the handler printed on standard error
};

class Harness {
  public:
    Harness();
    ~Harness();
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    // Connects, writes request, shuts down the sending side, serves it.
    Exchange request(const std::string &request);
    // A connected client socket (5 s receive timeout), or -1.
    int client_connect();

    Slirp *slirp = nullptr;
    api_ctx *ctx = nullptr;
    int listen_fd = -1;
    int tap[2] = {-1, -1};
    network_config cfg{};
    std::string dir;
    std::string path;
};

// A fresh temporary directory, and its removal with everything in it.
std::string make_dir();
void rm_dir(const std::string &dir);

}  // namespace api_test

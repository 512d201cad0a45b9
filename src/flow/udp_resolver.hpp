// The host's resolver, as the DNS address's queries are forwarded to it:
// the first "nameserver" line of /etc/resolv.conf whose address is of the
// query's family (an IPv6 one may name its interface after a '%'), at port
// 53. A nameserver on the host's loopback is asked there like any other.
//
// The file is read when the resolver is made, before the sandbox may hide
// it, and again when it has changed (its device, inode, size or time of
// change differ), which is looked at no more than once a second and only
// when a query asks. A file that can no longer be seen keeps the
// nameservers read last. Single-threaded.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

// The host's resolver configuration.
constexpr const char *RESOLV_CONF = "/etc/resolv.conf";
// How often a query looks whether the file has changed.
constexpr int64_t UDP_RESOLVER_RECHECK_MS = 1000;

class udp_resolver {
  public:
    // Reads path now (at now_ms); a missing or unreadable file knows no
    // nameserver yet.
    explicit udp_resolver(std::string path, int64_t now_ms = 0);

    // The nameserver of the family (AF_INET6 when v6) at now_ms, with port
    // 53, in *out (*len set). Returns false when the file names none.
    bool nameserver(bool v6, int64_t now_ms, sockaddr_storage *out, socklen_t *len);

  private:
    void read();

    std::string path_;
    struct stat seen_ = {};   // the file as read last; st_ino 0: never read
    int64_t checked_ = 0;     // when it was last looked at
    bool has4_ = false;
    bool has6_ = false;
    sockaddr_in ns4_ = {};
    sockaddr_in6 ns6_ = {};
};

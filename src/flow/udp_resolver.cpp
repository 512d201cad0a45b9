// The host's resolver for the DNS address; see udp_resolver.hpp.
#include "flow/udp_resolver.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <utility>

namespace {

constexpr uint16_t DNS_PORT = 53;

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtime == b.st_mtime;
}

}  // namespace

udp_resolver::udp_resolver(std::string path, int64_t now_ms) : path_(std::move(path)), checked_(now_ms)
{
    if (stat(path_.c_str(), &seen_) == 0)
        read();
}

// Each line "nameserver", blanks, an address (at most 256 characters, an
// IPv6 one perhaps with "%interface"): the first of each family counts.
void udp_resolver::read()
{
    std::unique_ptr<FILE, file_closer> f(fopen(path_.c_str(), "re"));
    if (!f)
        return;
    has4_ = has6_ = false;
    char line[512];
    char word[257];
    while ((!has4_ || !has6_) && fgets(line, sizeof line, f.get()) != nullptr) {
        if (sscanf(line, "nameserver%*[ \t]%256s", word) != 1)
            continue;
        unsigned scope = 0;
        if (char *c = strchr(word, '%')) {
            scope = if_nametoindex(c + 1);
            *c = '\0';
        }
        if (!has4_ && inet_pton(AF_INET, word, &ns4_.sin_addr) == 1) {
            ns4_.sin_family = AF_INET;
            ns4_.sin_port = htons(DNS_PORT);
            has4_ = true;
        } else if (!has6_ && inet_pton(AF_INET6, word, &ns6_.sin6_addr) == 1) {
            ns6_.sin6_family = AF_INET6;
            ns6_.sin6_port = htons(DNS_PORT);
            ns6_.sin6_scope_id = scope;
            has6_ = true;
        }
    }
}

bool udp_resolver::nameserver(bool v6, int64_t now_ms, sockaddr_storage *out, socklen_t *len)
{
    if (now_ms - checked_ >= UDP_RESOLVER_RECHECK_MS) {
        checked_ = now_ms;
        struct stat now;
        if (stat(path_.c_str(), &now) == 0 && !same_file(now, seen_)) {
            seen_ = now;
            read();
        }
    }
    memset(out, 0, sizeof *out);
    if (v6 ? !has6_ : !has4_)
        return false;
    if (v6) {
        memcpy(out, &ns6_, sizeof ns6_);
        *len = sizeof ns6_;
    } else {
        memcpy(out, &ns4_, sizeof ns4_);
        *len = sizeof ns4_;
    }
    return true;
}

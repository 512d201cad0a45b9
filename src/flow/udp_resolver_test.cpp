// The resolver the DNS address's queries go to: the nameserver of each
// family that resolv.conf names first, read the way libslirp reads it, and
// read again once the file changes, but not more than once a second and
// not when the file can no longer be seen.
#include "flow/udp_resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// A file of the test's own, removed at the end.
class ResolvConf {
  public:
    ResolvConf()
    {
        char tmpl[] = "/tmp/tw_resolv_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
    }
    ~ResolvConf() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }
    // Replaces the file (a new inode, as editors and resolver daemons do).
    void write(const std::string &text) const
    {
        std::string tmp = path_ + ".new";
        FILE *f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
    }

  private:
    std::string path_;
};

// The nameserver of the family as "address%scope" (no "%" for scope 0),
// or "none".
std::string nameserver(udp_resolver &r, bool v6, int64_t now)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!r.nameserver(v6, now, &ss, &len))
        return "none";
    char text[INET6_ADDRSTRLEN] = {};
    if (v6) {
        const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        EXPECT_EQ(len, sizeof *s6);
        EXPECT_EQ(ntohs(s6->sin6_port), 53);
        inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
        return s6->sin6_scope_id == 0 ? text : std::string(text) + "%" + std::to_string(s6->sin6_scope_id);
    }
    const auto *s4 = reinterpret_cast<const sockaddr_in *>(&ss);
    EXPECT_EQ(len, sizeof *s4);
    EXPECT_EQ(ntohs(s4->sin_port), 53);
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    return text;
}

TEST(UdpResolver, TheFirstNameserverOfEachFamilyCounts)
{
    const std::string lo = std::to_string(if_nametoindex("lo"));
    struct Case {
        const char *text;
        const char *v4;
        std::string v6;
    };
    const Case cases[] = {
        {"nameserver 127.0.0.1\n", "127.0.0.1", "none"},
        {"# comment\nsearch example\nnameserver ::1\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n", "192.0.2.1",
         "::1"},
        {"nameserver\t192.0.2.3\nnameserver 2001:db8::1\nnameserver 2001:db8::2\n", "192.0.2.3", "2001:db8::1"},
        {"nameserver fe80::1%lo\n", "none", "fe80::1%" + lo},
        {"nameserver bogus\nnameserver 192.0.2.9\n", "192.0.2.9", "none"},
        // The word must open the line and be followed by a blank.
        {" nameserver 192.0.2.1\nnameserver192.0.2.2\n", "none", "none"},
        {"", "none", "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ResolvConf f;
        f.write(c.text);
        udp_resolver r(f.path(), 0);
        EXPECT_EQ(nameserver(r, false, 0), c.v4);
        EXPECT_EQ(nameserver(r, true, 0), c.v6);
    }
    udp_resolver missing("/nonexistent/resolv.conf", 0);
    EXPECT_EQ(nameserver(missing, false, 0), "none");
    EXPECT_EQ(nameserver(missing, true, 5000), "none");
}

TEST(UdpResolver, AChangedFileIsReadAgainAfterASecondAndAVanishedOneIsKept)
{
    ResolvConf f;
    f.write("nameserver 192.0.2.1\n");
    udp_resolver r(f.path(), 10000);
    f.write("nameserver 192.0.2.22\nnameserver ::1\n");
    EXPECT_EQ(nameserver(r, false, 10000 + UDP_RESOLVER_RECHECK_MS - 1), "192.0.2.1");
    EXPECT_EQ(nameserver(r, false, 10000 + UDP_RESOLVER_RECHECK_MS), "192.0.2.22");
    EXPECT_EQ(nameserver(r, true, 10000 + UDP_RESOLVER_RECHECK_MS), "::1");
    // A file with no nameserver of a family any more has none.
    f.write("nameserver 192.0.2.33\n");
    EXPECT_EQ(nameserver(r, true, 20000), "none");
    EXPECT_EQ(nameserver(r, false, 20000), "192.0.2.33");
    // The sandbox may hide the file: what was read last stays.
    ASSERT_EQ(unlink(f.path().c_str()), 0);
    EXPECT_EQ(nameserver(r, false, 30000), "192.0.2.33");
}

}  // namespace

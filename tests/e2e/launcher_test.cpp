// The launcher's ends: the trailers and exit statuses of the parent's
// failures, and a normal end without any trailer.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;

const std::string HANDOVER = "sent tapfd=[0-9]+ for tap0\nreceived tapfd=[0-9]+\n";

struct Case {
    const char *name;
    bool rootless;
    // Arguments; "{pid}", "{net}" and "{user}" name the guest.
    std::vector<std::string> args;
    std::string err_after_handover;
    int status;
};

std::string fill(std::string s, const e2e::Guest &g)
{
    const std::pair<std::string, std::string> subst[] = {
        {"{pid}", std::to_string(g.pid())}, {"{net}", g.netns_path()}, {"{user}", g.userns_path()}};
    for (const auto &[key, value] : subst)
        for (size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, key.size(), value);
    return s;
}

TEST(Launcher, ParentEnds)
{
    const std::vector<Case> cases = {
        {"normal end", false, {"{pid}", "tap0"}, "", 0},
        {"engine fails", false, {"-a", "/nonexistent/dir/api.sock", "{pid}", "tap0"},
         "api_bindlisten: bind: No such file or directory\ndo_slirp is exiting\ndo_slirp failed\nparent failed\n", 1},
        // Without a PID there is no user namespace to take root identity
        // in, so a non-root sandbox cannot become root.
        {"sandbox as nobody without a pid", true,
         {"--enable-sandbox", "--netns-type=path", "--userns-path={user}", "{net}", "tap0"},
         "setegid(0)\nparent failed\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<uid_t> user;
        if (c.rootless)
            user = e2e::NOBODY;
        e2e::Guest guest(user);
        e2e::HostNetns host;
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(fill(a, guest));
        e2e::TapwardenSetup setup;
        setup.as_user = user;
        e2e::Tapwarden tw(host, args, setup);
        if (c.status == 0) {
            ASSERT_TRUE(tw.wait_ready()) << tw.err();
            EXPECT_EQ(tw.stop(), 0);
            // The engine's own farewell is not the launcher's business; no
            // trailer of the launcher follows it.
            std::string err = tw.err();
            EXPECT_TRUE(std::regex_search(err, std::regex("^" + HANDOVER))) << err;
            EXPECT_EQ(err.find("failed"), std::string::npos) << err;
        } else {
            EXPECT_EQ(tw.wait_exit(), c.status);
            std::string err = tw.err();
            EXPECT_TRUE(std::regex_match(err, std::regex(HANDOVER + std::regex_replace(c.err_after_handover,
                                                                                       std::regex("[.()]"), "\\$&"))))
                << err;
            EXPECT_EQ(tw.ready_bytes(), "");
        }
        // The report is out in every case: it comes before the engine.
        EXPECT_EQ(tw.out().rfind("Starting slirp\n", 0), 0u) << tw.out();
    }
}

}  // namespace

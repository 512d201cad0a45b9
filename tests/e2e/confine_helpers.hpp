// Shared by the confinement end-to-end tests: an engine confined as asked
// (as root, or as nobody against a guest that nobody created), a scratch
// directory nobody can use, and readers for what /proc shows of it.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace confine_e2e {

using namespace std::chrono_literals;

// The host side's resolver configuration: a responder on its own loopback.
inline const std::string RESOLV = "nameserver 127.0.0.1\n";

// The whole text of a file ("" when it cannot be read).
inline std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The value of one "Key:\tvalue" line of /proc/PID/status.
inline std::string status_field(const std::string &status, const std::string &key)
{
    std::string k = "\n" + key + ":\t";
    std::string text = "\n" + status;
    size_t p = text.find(k);
    if (p == std::string::npos)
        return "<missing>";
    p += k.size();
    return text.substr(p, text.find('\n', p) - p);
}

// One engine confined as asked, serving a guest; as nobody when rootless.
struct Confined {
    e2e::HostNetns host;
    e2e::Guest guest;
    e2e::ScratchDir scratch{"confine"};  // nobody can use it too (API sockets)
    std::string api_path;
    std::unique_ptr<e2e::Tapwarden> tw;

    Confined(bool rootless, const std::vector<std::string> &flags, bool api,
             const std::vector<std::string> &wrapper = {})
        : guest(rootless ? std::optional<uid_t>(e2e::NOBODY) : std::nullopt)
    {
        host.set_resolv_conf(RESOLV);
        std::vector<std::string> args = {"--configure"};
        args.insert(args.end(), flags.begin(), flags.end());
        if (api) {
            api_path = scratch.path + "/api.sock";
            args.push_back("--api-socket=" + api_path);
        }
        args.push_back(std::to_string(guest.pid()));
        args.push_back("tap0");
        e2e::TapwardenSetup setup;
        if (rootless)
            setup.as_user = e2e::NOBODY;
        setup.wrapper = wrapper;
        tw = std::make_unique<e2e::Tapwarden>(host, args, setup);
    }
    ~Confined() { tw.reset(); }
};

}  // namespace confine_e2e

// The rootless walk-through of README.md, run as written. The README marks
// each step with <!-- example:NAME --> ... <!-- /example -->: the first code
// block of a step holds its commands, the second (when there is one) the
// output shown to the reader. The test reads those blocks from the README
// itself, runs them as the user nobody against a real tapwarden attached to
// a real guest, and compares what they print with what the README shows.
// The manual page carries the same example; it must show the same lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;

// One marked step of the README.
struct Example {
    std::vector<std::string> commands;  // lines of the first code block
    std::string output;                 // lines of the second code block, joined with newlines
    bool has_output = false;
};

// The steps the walk-through must have, in the order it runs them.
const std::vector<std::string> STEPS = {"start", "addr",   "server", "add",  "reach",
                                        "list",  "remove", "error",  "add6", "reach6"};

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects every marked step of text. Returns false (with *error) on a
// malformed section: nested or unclosed markers, a duplicate name, no code
// block, more than two code blocks, an unclosed code block.
bool parse_examples(const std::string &text, std::map<std::string, Example> *examples, std::string *error)
{
    const std::string open = "<!-- example:", close = "<!-- /example -->";
    std::istringstream lines(text);
    std::string line, name;
    bool in_section = false, in_block = false;
    int blocks = 0, lineno = 0;
    std::vector<std::string> output;
    while (std::getline(lines, line)) {
        lineno++;
        const std::string at = "README.md:" + std::to_string(lineno) + ": ";
        if (!in_block && line.rfind(open, 0) == 0) {
            if (in_section) return *error = at + "example inside example " + name, false;
            size_t end = line.find(" -->");
            if (end == std::string::npos) return *error = at + "bad marker", false;
            name = line.substr(open.size(), end - open.size());
            if (examples->count(name)) return *error = at + "second example " + name, false;
            (*examples)[name];
            in_section = true;
            blocks = 0;
            output.clear();
        } else if (!in_block && line == close) {
            if (!in_section) return *error = at + "end marker without example", false;
            if (blocks == 0) return *error = at + "example " + name + " has no code block", false;
            Example &ex = (*examples)[name];
            for (size_t i = 0; i < output.size(); i++) ex.output += (i ? "\n" : "") + output[i];
            ex.has_output = blocks == 2;
            in_section = false;
        } else if (in_section && line.rfind("```", 0) == 0) {
            if (!in_block && ++blocks > 2) return *error = at + "example " + name + " has a third code block", false;
            in_block = !in_block;
        } else if (in_block) {
            if (blocks == 1)
                (*examples)[name].commands.push_back(line);
            else
                output.push_back(line);
        }
    }
    if (in_block || in_section) return *error = "README.md: example " + name + " is not closed", false;
    return true;
}

// The README's line that starts tapwarden, as arguments for the fixture:
// words split at blanks, double quotes removed, $pid and $sock replaced, the
// leading program name and a trailing & dropped. Anything else that a shell
// would expand makes it fail, so the line cannot say more than is run here.
bool start_arguments(const std::string &line, const std::string &pid, const std::string &sock,
                     std::vector<std::string> *args, std::string *error)
{
    std::istringstream words(line);
    std::string word;
    std::vector<std::string> all;
    while (words >> word) {
        std::string plain;
        for (char c : word)
            if (c != '"') plain += c;
        for (const auto &[var, value] : {std::pair<std::string, std::string>{"$pid", pid}, {"$sock", sock}}) {
            for (size_t at; (at = plain.find(var)) != std::string::npos;) plain.replace(at, var.size(), value);
        }
        if (plain.find_first_of("$'\\`*?;|<>(){}") != std::string::npos)
            return *error = "cannot run \"" + word + "\" of: " + line, false;
        all.push_back(plain);
    }
    if (!all.empty() && all.back() == "&") all.pop_back();
    if (all.empty() || all.front() != "tapwarden") return *error = "does not start tapwarden: " + line, false;
    args->assign(all.begin() + 1, all.end());
    return true;
}

// What a command of the example prints: the control socket's replies end
// without a newline, every other output with one.
std::string expected_stdout(const Example &ex)
{
    for (const std::string &c : ex.commands)
        if (c.find("UNIX-CONNECT") != std::string::npos) return ex.output;
    return ex.output + "\n";
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    return text;
}

std::vector<std::string> as_nobody(const std::string &script)
{
    std::string id = std::to_string(e2e::NOBODY);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sh", "-c", script};
}

class DocsExample : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(parse_examples(read_file(std::string(TW_SOURCE_DIR) + "/README.md"), &examples, &error)) << error;
        for (const std::string &step : STEPS) ASSERT_EQ(examples.count(step), 1u) << "README.md has no example:" << step;
    }
    std::map<std::string, Example> examples;
};

TEST_F(DocsExample, WalkThroughAsWritten)
{
    const std::string sock = "/tmp/tw-docs-" + std::to_string(getpid()) + ".sock";
    unlink(sock.c_str());
    e2e::HostNetns host;
    e2e::Guest guest(e2e::NOBODY);
    ASSERT_GT(guest.pid(), 0);
    const std::string pid = std::to_string(guest.pid());
    const std::string vars = "pid='" + pid + "'; sock='" + sock + "'\n";
    // Runs the commands of one step in one shell, as nobody, inside the host namespace.
    auto run_step = [&](const std::string &step) { return host.run(as_nobody(vars + joined(examples[step].commands))); };
    // Runs a step until it prints what the README shows (bounded): a forward
    // reaches its server once the server listens.
    auto expect_reached = [&](const std::string &step) {
        e2e::RunResult reach;
        bool reached = e2e::wait_until(
            [&] {
                reach = run_step(step);
                return reach.out == expected_stdout(examples[step]);
            },
            15s);
        EXPECT_TRUE(reached) << step << " printed \"" << reach.out << "\"\n" << reach.err;
    };

    const Example &start = examples["start"];
    ASSERT_EQ(start.commands.size(), 1u) << "example:start should be the one line that starts tapwarden";
    std::vector<std::string> args;
    std::string error;
    ASSERT_TRUE(start_arguments(start.commands[0], pid, sock, &args, &error)) << error;
    e2e::TapwardenSetup setup;
    setup.as_user = e2e::NOBODY;
    e2e::Tapwarden tw(host, args, setup);
    ASSERT_TRUE(tw.wait_ready()) << "tapwarden " << start.commands[0] << "\n" << tw.out() << tw.err();

    e2e::RunResult addr = run_step("addr");
    EXPECT_EQ(addr.status, 0) << addr.err;
    EXPECT_NE(addr.out.find("tap0"), std::string::npos) << addr.out;
    EXPECT_NE(addr.out.find("10.0.2.100/24"), std::string::npos) << addr.out;

    // The server line ends in "&": here it runs in the background under the
    // guest's control, so that it is killed with the guest.
    const Example &server = examples["server"];
    ASSERT_EQ(server.commands.size(), 1u);
    std::string server_line = server.commands[0];
    while (!server_line.empty() && (server_line.back() == '&' || server_line.back() == ' ')) server_line.pop_back();
    guest.spawn(as_nobody(vars + "exec " + server_line));

    e2e::RunResult add = run_step("add");
    EXPECT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, expected_stdout(examples["add"])) << add.err << tw.err();

    // The server may still be starting: the forward reaches it once it listens.
    expect_reached("reach");

    e2e::RunResult list = run_step("list");
    EXPECT_EQ(list.out, expected_stdout(examples["list"])) << list.err;

    e2e::RunResult remove = run_step("remove");
    EXPECT_EQ(remove.out, expected_stdout(examples["remove"])) << remove.err;
    e2e::RunResult gone = run_step("reach");
    EXPECT_EQ(gone.out.find(examples["reach"].output), std::string::npos) << "the removed forward still answers";

    e2e::RunResult again = run_step("error");
    EXPECT_EQ(again.out, expected_stdout(examples["error"])) << again.err;

    // The same server from the host side's IPv6 loopback.
    e2e::RunResult add6 = run_step("add6");
    EXPECT_EQ(add6.out, expected_stdout(examples["add6"])) << add6.err << tw.err();
    expect_reached("reach6");

    // Ended through its exit descriptor, it removes the socket file, as the README says.
    EXPECT_EQ(tw.stop(), 0) << tw.err();
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << sock << " is still there";
    unlink(sock.c_str());
}

// The manual page's EXAMPLES and CONTROL SOCKET sections show the same
// commands and replies as the README: every line of every marked step must
// appear in the rendered page.
TEST_F(DocsExample, ManualPageShowsTheSameLines)
{
    e2e::RunResult page =
        e2e::run({"groff", "-man", "-Tascii", "-P-cbou", std::string(TW_SOURCE_DIR) + "/doc/tapwarden.1"});
    ASSERT_EQ(page.status, 0) << page.err;
    for (const std::string &step : STEPS) {
        const Example &ex = examples[step];
        std::vector<std::string> lines = ex.commands;
        std::istringstream output(ex.output);
        for (std::string l; std::getline(output, l);) lines.push_back(l);
        for (const std::string &l : lines)
            EXPECT_NE(page.out.find(l), std::string::npos) << "example:" << step << " line not in the manual page: " << l;
    }
}

}  // namespace

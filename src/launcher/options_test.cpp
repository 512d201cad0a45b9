// Unit tests of the command line's --queues: the values it takes and the
// ones it refuses (the process ends with the usage text and status 1), and
// the count of descriptors it means in each target mode.
#include "launcher/options.hpp"

#include <getopt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Parses args (after the program name) into opt, as the program does.
void parse(std::vector<std::string> args, options *opt)
{
    args.insert(args.begin(), "tapwarden");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    options_init(opt);
    optind = 0;  // a fresh scan of a new vector
    CaptureStdout();  // the BESS warning
    parse_options(static_cast<int>(args.size()), argv.data(), opt);
    GetCapturedStdout();
}

TEST(Options, QueuesAccepted)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t queues;       // the record's value
        size_t frame_queues;   // what the child hands over
    };
    const Case cases[] = {
        {{"1", "tap0"}, 1, 1},
        {{"--queues=1", "1", "tap0"}, 1, 1},
        {{"--queues=2", "1", "tap0"}, 2, 2},
        {{"--queues", "64", "1", "tap0"}, 64, 64},
        {{"--queues=+8", "1", "tap0"}, 8, 8},
        {{"--queues=007", "1", "tap0"}, 7, 7},
        {{"--que=3", "1", "tap0"}, 3, 3},                  // abbreviated
        {{"--queues=5", "--queues=6", "1", "tap0"}, 6, 6},  // the last one counts
        {{"-c", "--queues=4", "--netns-type=path", "/proc/self/ns/net", "tap0"}, 4, 4},
        // A BESS connection is one socket: accepted, and one is handed over.
        {{"--target-type=bess", "--queues=4", "/tmp/x.sock"}, 4, 1},
        {{"--queues=64", "--target-type=bess", "/tmp/x.sock"}, 64, 1},
        {{"--target-type=netns", "--queues=3", "1", "tap0"}, 3, 3},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        options opt;
        parse(c.args, &opt);
        EXPECT_EQ(opt.queues, c.queues);
        EXPECT_EQ(frame_queue_count(&opt), c.frame_queues);
        options_release(&opt);
    }
}

TEST(OptionsDeathTest, QueuesRejected)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--queues=0", "1", "tap0"},
        {"--queues=65", "1", "tap0"},
        {"--queues=-1", "1", "tap0"},
        {"--queues=", "1", "tap0"},
        {"--queues=4a", "1", "tap0"},
        {"--queues= 4x", "1", "tap0"},
        {"--queues=0x4", "1", "tap0"},
        // 2^32 + 4: would wrap to 4 in a 32-bit field.
        {"--queues=4294967300", "1", "tap0"},
        {"--queues=99999999999999999999", "1", "tap0"},
        // BESS mode checks the value all the same.
        {"--target-type=bess", "--queues=0", "/tmp/x.sock"},
        {"--target-type=bess", "--queues=65", "/tmp/x.sock"},
        // The first invalid value ends the loop: later options are not seen.
        {"--queues=0", "--help"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string line;
        for (const std::string &a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EXIT(
            {
                options opt;
                parse(args, &opt);
            },
            testing::ExitedWithCode(1), "^queues must be a positive integer \\(<= 64\\)\n$");
    }
}

}  // namespace

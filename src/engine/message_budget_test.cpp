// What a flood of libslirp messages leaves on standard error: the budget's
// lines and one closing line, whether they come through guest_error or
// through GLib's log.
#include "engine/message_budget.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/slirp_instance.hpp"

namespace {

// Runs fn in a child whose standard error goes to a memory file; returns
// what it wrote, or "exit <status>" when fn did not end normally.
template <typename Fn>
std::string stderr_of_child(Fn fn)
{
    int mem = memfd_create("stderr", 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(mem, 2);
        fn();
        fflush(stderr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(status);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(mem, 0, SEEK_SET);
    while ((n = read(mem, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(mem);
    return out;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(MessageBudget, AFloodOfLibslirpMessagesPrintsABoundedAmount)
{
    std::string err = stderr_of_child([] {
        limit_libslirp_log();
        for (int i = 0; i < 10 * MESSAGE_BUDGET; i++) {
            engine_guest_error("Warning: guest sent NDP RA, but shouldn't", nullptr);
            g_log("Slirp", G_LOG_LEVEL_CRITICAL, "Failed to send packet, ret: %d", -5);
        }
        // Another domain's messages are not libslirp's and not counted.
        g_log("Other", G_LOG_LEVEL_WARNING, "not from libslirp");
    });
    EXPECT_EQ(count(err, "libslirp: Warning: guest sent NDP RA, but shouldn't\n") +
                  count(err, "Failed to send packet, ret: -5"),
              static_cast<size_t>(MESSAGE_BUDGET))
        << err.substr(0, 2000);
    EXPECT_EQ(count(err, "libslirp: further messages are not shown\n"), 1u);
    EXPECT_EQ(count(err, "not from libslirp"), 1u);
    // The first message comes out as it always has.
    EXPECT_EQ(err.rfind("libslirp: Warning: guest sent NDP RA, but shouldn't\n", 0), 0u) << err.substr(0, 200);
}

}  // namespace

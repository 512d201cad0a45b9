// Unit tests of the descriptor hand-over and of the namespace entry's paths
// that change nothing in the test process.
#include "attach/handover.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "attach/namespace.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Owns both ends of a connected socket pair. A test that closes an end itself sets it to -1, so
// that the destructor does not close a number that may since have been reused.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

// The received descriptor is a working copy of the one sent.
TEST(Handover, PassesADescriptor)
{
    Pair pair;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The result 1 is the single data byte; the descriptor travels beside it as control data and
    // is not counted.
    EXPECT_EQ(send_fd(pair.fd[1], pipefd[1]), 1);
    // The message in flight keeps the pipe's write end open, so the original can be closed before
    // anything is received. From then on the received copy is the only writer.
    close(pipefd[1]);
    int got = recv_fd(pair.fd[0]);
    ASSERT_GE(got, 0);
    ASSERT_EQ(write(got, "x", 1), 1);
    // Without this close the second read below would block instead of returning 0, since end of
    // file needs every write end closed.
    close(got);
    char buf[4];
    EXPECT_EQ(read(pipefd[0], buf, sizeof(buf)), 1);
    EXPECT_EQ(read(pipefd[0], buf, sizeof(buf)), 0);  // no other copy is left
    close(pipefd[0]);
}

TEST(Handover, ReceiveFailures)
{
    struct Case {
        const char *name;
        void (*prepare)(int peer, int *own);
        std::string err;
    };
    // Writing one byte of "" sends its terminating zero, a message with data but no control part.
    // The last row swaps the receiving end for /dev/null, and Pair then closes that in its place.
    const Case cases[] = {
        {"data byte without descriptor", [](int peer, int *) { ASSERT_EQ(write(peer, "", 1), 1); },
         "the message does not contain fd\n"},
        {"peer closed without a message",
         [](int peer, int *) { (void)peer; },
         "the message is empty\n"},
        {"not a socket",
         [](int, int *own) {
             close(*own);
             *own = open("/dev/null", O_RDONLY);
         },
         "recvmsg: Socket operation on non-socket\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        c.prepare(pair.fd[1], &pair.fd[0]);
        // With the peer closed, recvmsg returns 0 at once where nothing was sent. A byte already
        // written stays queued and is still delivered first.
        close(pair.fd[1]);
        pair.fd[1] = -1;
        CaptureStderr();
        int rc = recv_fd(pair.fd[0]);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, -1);
    }
}

TEST(Handover, SendFailure)
{
    int null = open("/dev/null", O_WRONLY);
    CaptureStderr();
    // Descriptor 0 is just a payload; the call fails because /dev/null is not a socket.
    int rc = send_fd(null, 0);
    EXPECT_EQ(GetCapturedStderr(), "sendmsg: Socket operation on non-socket\n");
    EXPECT_LT(rc, 0);
    close(null);
}

// Only the paths that leave the test process in its own namespaces.
TEST(Namespace, EntryWithoutEffect)
{
    struct Case {
        const char *name;
        pid_t pid;
        const char *netns_path;
        const char *userns_path;
        bool userns_only;
        int rc;
        std::string err;
    };
    // PID 2147483647 is above the kernel's PID limit, so its /proc entry cannot exist. In full
    // mode the network file is opened first, so the missing PID is reported with ns/net, while
    // user-namespace-only mode names ns/user. The missing userns path fails before either setns,
    // although /proc/self/ns/net opened.
    const Case cases[] = {
        {"userns only, no pid", 0, nullptr, nullptr, true, 0, ""},
        {"userns only ignores the netns path", 0, "/nonexistent/net", nullptr, true, 0, ""},
        {"userns only, missing pid", 2147483647, nullptr, nullptr, true, -1,
         "/proc/2147483647/ns/user: No such file or directory\n"},
        {"missing netns path", 0, "/nonexistent/net", nullptr, false, -1,
         "/nonexistent/net: No such file or directory\n"},
        {"missing userns path", 0, "/proc/self/ns/net", "/nonexistent/user", false, -1,
         "/nonexistent/user: No such file or directory\n"},
        {"missing pid", 2147483647, nullptr, nullptr, false, -1,
         "/proc/2147483647/ns/net: No such file or directory\n"},
        // Our own user namespace is refused silently; the network namespace
        // step then fails on a file that is no namespace.
        {"refused userns is silent", 0, "/dev/null", "/proc/self/ns/user", false, -1,
         "setns(CLONE_NEWNET): Invalid argument\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        int rc = join_target_ns(c.pid, c.netns_path, c.userns_path, c.userns_only);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, c.rc);
    }
}

}  // namespace

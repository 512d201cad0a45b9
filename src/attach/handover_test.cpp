// Unit tests of the descriptor hand-over and of the namespace entry's paths
// that change nothing in the test process.
#include "attach/handover.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attach/namespace.hpp"
#include "plan/owned_fd.hpp"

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
    // recv_fds expecting one descriptor reports them as recv_fd does.
    const std::pair<const char *, std::function<int(int)>> receivers[] = {
        {"recv_fd", [](int sock) { return recv_fd(sock); }},
        {"recv_fds of one",
         [](int sock) {
             owned_fd fd(123456);  // a number no descriptor has: what it held goes
             int rc = recv_fds(sock, &fd, 1);
             EXPECT_FALSE(fd.valid());
             return rc;
         }},
    };
    for (const auto &[receiver, receive] : receivers) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(receiver) + ": " + c.name);
            Pair pair;
            c.prepare(pair.fd[1], &pair.fd[0]);
            close(pair.fd[1]);
            pair.fd[1] = -1;
            CaptureStderr();
            int rc = receive(pair.fd[0]);
            EXPECT_EQ(GetCapturedStderr(), c.err);
            EXPECT_EQ(rc, -1);
        }
    }
}

// The number of open descriptors of this process.
int open_fds()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            n++;
    closedir(dir);
    return n - 1;  // the directory's own
}

// Several descriptors in one message, in their order: each received one is
// a working copy of the one sent at its place, and the only one left.
TEST(Handover, PassesSeveralDescriptorsInOrder)
{
    for (size_t count : {size_t{1}, size_t{2}, size_t{4}, HANDOVER_MAX_FDS}) {
        SCOPED_TRACE(count);
        Pair pair;
        std::vector<int> reads(count), writes(count);
        for (size_t i = 0; i < count; i++) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            reads[i] = p[0];
            writes[i] = p[1];
        }
        EXPECT_EQ(send_fds(pair.fd[1], writes.data(), count), 1);
        for (int fd : writes)
            close(fd);
        std::vector<owned_fd> got(count);
        ASSERT_EQ(recv_fds(pair.fd[0], got.data(), count), 0);
        for (size_t i = 0; i < count; i++) {
            char byte = static_cast<char>(i);
            ASSERT_TRUE(got[i].valid());
            EXPECT_EQ(write(got[i].get(), &byte, 1), 1);
        }
        got.clear();
        for (size_t i = 0; i < count; i++) {
            char buf[4];
            EXPECT_EQ(read(reads[i], buf, sizeof(buf)), 1);
            EXPECT_EQ(buf[0], static_cast<char>(i));
            EXPECT_EQ(read(reads[i], buf, sizeof(buf)), 0);  // no other copy is left
            close(reads[i]);
        }
    }
}

// A message of another count than expected, or none: its message, and
// every descriptor the message brought is closed.
TEST(Handover, SeveralReceiveFailures)
{
    struct Case {
        const char *name;
        int sent;      // descriptors in the message; 0: the data byte alone; -1: no message
        size_t count;  // expected
        std::string err;
    };
    const Case cases[] = {
        {"fewer than expected", 3, 4, "the message contains 3 fds, not 4\n"},
        {"one where four are expected", 1, 4, "the message contains 1 fds, not 4\n"},
        {"more than expected", 5, 4, "the message contains more than 4 fds\n"},
        {"two where one is expected", 2, 1, "the message contains more than 1 fds\n"},
        {"all a message holds, one expected", 64, 1, "the message contains more than 1 fds\n"},
        {"data byte without descriptor", 0, 4, "the message does not contain fd\n"},
        {"peer closed without a message", -1, 4, "the message is empty\n"},
        {"none expected", 1, 0, "cannot receive 0 fds in one message\n"},
        {"more than a message holds", 1, HANDOVER_MAX_FDS + 1, "cannot receive 65 fds in one message\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        if (c.sent == 0) {
            ASSERT_EQ(write(pair.fd[1], "", 1), 1);
        } else if (c.sent > 0) {
            std::vector<int> fds;
            for (int i = 0; i < c.sent; i++)
                fds.push_back(open("/dev/null", O_RDONLY));
            ASSERT_EQ(send_fds(pair.fd[1], fds.data(), fds.size()), 1);
            for (int fd : fds)
                close(fd);
        }
        close(pair.fd[1]);
        pair.fd[1] = -1;
        int before = open_fds();
        std::vector<owned_fd> got(c.count + 1);
        got[0].reset(open("/dev/null", O_RDONLY));  // what the array held goes too
        CaptureStderr();
        int rc = recv_fds(pair.fd[0], got.data(), c.count);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, -1);
        for (size_t i = 0; i < c.count; i++)
            EXPECT_FALSE(got[i].valid()) << i;
        got.clear();
        EXPECT_EQ(open_fds(), before);
    }
}

TEST(Handover, SendFailure)
{
    int null = open("/dev/null", O_WRONLY);
    CaptureStderr();
    int rc = send_fd(null, 0);
    EXPECT_EQ(GetCapturedStderr(), "sendmsg: Socket operation on non-socket\n");
    EXPECT_LT(rc, 0);
    const int fds[2] = {0, 1};
    CaptureStderr();
    rc = send_fds(null, fds, 2);
    EXPECT_EQ(GetCapturedStderr(), "sendmsg: Socket operation on non-socket\n");
    EXPECT_LT(rc, 0);
    close(null);
}

// A count that no message carries: refused before anything is sent.
TEST(Handover, SendCountOutOfRange)
{
    std::vector<int> fds(HANDOVER_MAX_FDS + 1, 0);
    for (size_t count : {size_t{0}, HANDOVER_MAX_FDS + 1}) {
        SCOPED_TRACE(count);
        Pair pair;
        CaptureStderr();
        int rc = send_fds(pair.fd[1], fds.data(), count);
        EXPECT_EQ(GetCapturedStderr(), "cannot send " + std::to_string(count) + " fds in one message\n");
        EXPECT_LT(rc, 0);
        char byte;
        EXPECT_EQ(recv(pair.fd[0], &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

TEST(Handover, FormatsDescriptorLists)
{
    const int fds[] = {3, 14, 159, 2653};
    char buf[HANDOVER_FDS_TEXT_SIZE];
    format_fds(buf, sizeof(buf), fds, 1);
    EXPECT_STREQ(buf, "3");
    format_fds(buf, sizeof(buf), fds, 4);
    EXPECT_STREQ(buf, "3,14,159,2653");
    format_fds(buf, 6, fds, 4);  // cut to fit
    EXPECT_STREQ(buf, "3,14,");
    std::vector<int> most(HANDOVER_MAX_FDS, 2147483647);
    format_fds(buf, sizeof(buf), most.data(), most.size());
    EXPECT_EQ(strlen(buf), HANDOVER_MAX_FDS * 11 - 1);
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

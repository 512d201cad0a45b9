// The listening-socket helper and the removal of its file: what is removed,
// what stays, and that nothing stays open on either path.
#include "plan/unix_socket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

// Exercises unix_listen and socket_file_remove on real files in a temporary directory. The first
// test changes the directory entry between creation and removal and checks whether the entry
// survives; the second feeds in paths that must be refused. Both compare the number of open
// descriptors before and after, so a leak on either path shows up as a difference.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    // The count includes ".", ".." and the descriptor of this very directory stream, so only
    // differences between two calls mean anything.
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

bool is_socket(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Owns a fresh directory for one test or case. The path stays empty when mkdtemp fails, which the
// tests assert against and the destructor skips.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/tw-unix-socket-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path = tmpl;
    }
    ~TempDir()
    {
        if (!path.empty())
            remove_tree(path);
    }
};

// What happens to the socket's file between bind and the removal, and
// whether the removal must then take it away.
TEST(SocketFileRemove, RemovesOnlyTheSocketBindCreated)
{
    struct Case {
        const char *name;
        // Changes the entry; returns where the entry now is.
        std::function<std::string(const std::string &dir, const std::string &path)> change;
        bool removed;
    };
    const Case cases[] = {
        {"left alone", [](const std::string &, const std::string &path) { return path; }, true},
        {"directory renamed, so the path no longer leads to it",
         [](const std::string &dir, const std::string &) {
             // The record holds an open descriptor of the directory, which follows the rename, so
             // the removal must still find the socket under its new parent.
             std::string moved = dir + "-moved";
             EXPECT_EQ(rename(dir.c_str(), moved.c_str()), 0);
             return moved + "/s.sock";
         },
         true},
        {"replaced by a regular file",
         [](const std::string &, const std::string &path) {
             unlink(path.c_str());
             close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
             return path;
         },
         false},
        {"replaced by another run's socket",
         [](const std::string &, const std::string &path) {
             // unix_listen clears the first socket itself and binds a new one at the same name.
             // Closing the descriptor leaves the file in place, so only the recorded device and
             // inode tell the two apart.
             int other = unix_listen(path.c_str(), SOCK_STREAM, "test", "TEST", nullptr);
             EXPECT_GE(other, 0);
             close(other);
             return path;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_FALSE(tmp.path.empty());
        const std::string path = tmp.path + "/s.sock";
        int before = open_descriptors();
        std::string now_at;
        {
            // The inner scope ends the lives of the record and the listening descriptor before the
            // descriptors are counted again.
            socket_file file;
            owned_fd fd(unix_listen(path.c_str(), SOCK_STREAM, "test", "TEST", &file));
            ASSERT_TRUE(fd.valid());
            ASSERT_TRUE(file.recorded);
            ASSERT_TRUE(is_socket(path));
            now_at = c.change(tmp.path, path);
            socket_file_remove(&file);
            EXPECT_EQ(exists(now_at), !c.removed);
            EXPECT_FALSE(file.recorded);
            socket_file_remove(&file);  // a second call finds nothing to do
            EXPECT_EQ(exists(now_at), !c.removed);
        }
        EXPECT_EQ(open_descriptors(), before);
        // After the rename TempDir's own path no longer exists, so its destructor would leave the
        // moved directory behind.
        if (now_at.rfind(tmp.path + "-moved", 0) == 0)
            remove_tree(tmp.path + "-moved");
    }
}

// Every refused path reports once, leaves no descriptor open and creates
// nothing; a stale socket is replaced, anything else at the path stays.
TEST(UnixListen, RefusalsLeaveNothingBehind)
{
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string regular = tmp.path + "/regular";
    close(open(regular.c_str(), O_CREAT | O_WRONLY, 0600));
    // Directory, slash and filler add up to 108 characters: a 26-character directory gets 81 of
    // filler. That is one more than sun_path can hold with its terminator.
    const std::string too_long = tmp.path + "/" + std::string(108 - tmp.path.size() - 1, 'x');
    struct Case {
        const char *name;
        const char *path;
        std::string message;
    };
    // The first two fail the path checks before anything touches the file system; the last two get
    // as far as bind, whose errno text ends the message.
    const Case cases[] = {
        {"null path", nullptr, "the specified TEST socket path is NULL\n"},
        {"108 characters", too_long.c_str(), "the specified TEST socket path is too long (>= 108)\n"},
        {"regular file at the path", regular.c_str(), "who: bind: Address already in use\n"},
        {"missing directory", "/nonexistent-tw-dir/s.sock", "who: bind: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = open_descriptors();
        socket_file file;
        testing::internal::CaptureStderr();
        // The socket is opened before the path is checked, so even the null path has a descriptor
        // to give back.
        int fd = unix_listen(c.path, SOCK_SEQPACKET, "who", "TEST", &file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(file.recorded);
        EXPECT_EQ(open_descriptors(), before);
    }
    // Clearing a stale socket must skip a regular file, which is why bind found the address in
    // use.
    EXPECT_TRUE(exists(regular));
    EXPECT_FALSE(is_socket(regular));
    EXPECT_FALSE(exists(too_long));
}

}  // namespace

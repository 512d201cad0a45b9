// Unit tests of child_bess. Each call runs in a forked child (it blocks in
// accept and closes descriptors), with standard error captured, so that the
// exact messages, the return value and the descriptors left open can be
// checked. The end-to-end tests cover the same routine through the binary.
#include "attach/bess.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "attach/handover.hpp"

namespace {

// A private directory, removed with its content at destruction.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tw-bess-unit-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            run_rm();
        }
    }
    void run_rm() const {
        DIR *d = opendir(path.c_str());
        if (d == nullptr) return;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((path + "/" + name).c_str());
        }
        closedir(d);
        rmdir(path.c_str());
    }
};

int count_open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

std::string read_fd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, (size_t)n);
    return s;
}

// What one call of child_bess did, seen from inside the child.
struct Outcome {
    int rc = -1;              // child_bess's result
    bool sock_closed = false; // the pair end given to it is closed afterwards
    int fd_delta = 0;         // open descriptors after minus before the call
    std::string err;          // everything written to standard error
};

// Runs child_bess(pair end, path) in a forked child. While the child runs,
// peer(parent's pair end) runs in this process (it may connect and recv_fd).
Outcome run_child_bess(const char *path, const std::function<void(int)> &peer = nullptr) {
    Outcome o;
    int sv[2], errp[2], resp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0 || pipe(errp) < 0 || pipe(resp) < 0) {
        ADD_FAILURE() << "setup: " << strerror(errno);
        return o;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        close(errp[0]);
        close(resp[0]);
        dup2(errp[1], 2);
        close(errp[1]);
        alarm(10);
        int before = count_open_fds();
        int rc = child_bess(sv[1], path);
        bool closed = fcntl(sv[1], F_GETFD) < 0 && errno == EBADF;
        int after = count_open_fds();
        char line[64];
        int len = snprintf(line, sizeof(line), "%d %d %d", rc, closed ? 1 : 0, after - before);
        if (write(resp[1], line, (size_t)len) < 0) _exit(3);
        _exit(0);
    }
    close(sv[1]);
    close(errp[1]);
    close(resp[1]);
    if (peer) peer(sv[0]);
    o.err = read_fd(errp[0]);
    std::string res = read_fd(resp[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(sv[0]);
    close(errp[0]);
    close(resp[0]);
    int closed = 0;
    if (sscanf(res.c_str(), "%d %d %d", &o.rc, &closed, &o.fd_delta) != 3) {
        ADD_FAILURE() << "child ended without a result, status " << status << ", stderr: " << o.err;
    }
    o.sock_closed = closed != 0;
    return o;
}

// Connects a SOCK_SEQPACKET socket to path, retrying while nothing listens
// yet (bounded). Returns the socket or -1 with errno of the last attempt.
int connect_seqpacket(const std::string &path, int attempts = 250) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    for (int i = 0; i < attempts; i++) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0) return -1;
        if (connect(fd, (const struct sockaddr *)&addr, sizeof(addr)) == 0) return fd;
        int e = errno;
        close(fd);
        errno = e;
        if (i + 1 < attempts) usleep(20000);
    }
    return -1;
}

// Leaves a socket file at path, as a run that ended would.
void make_stale_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, (const struct sockaddr *)&addr, sizeof(addr)), 0) << strerror(errno);
    close(fd);
}

bool is_socket(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(ChildBess, FailuresReportOnceAndCloseEverything) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string regular = dir.path + "/regular";
    const std::string too_long = dir.path + "/" + std::string(108 - dir.path.size() - 1, 'x');
    ASSERT_EQ(too_long.size(), 108u);
    {
        int fd = open(regular.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "keep me", 7), 7);
        close(fd);
    }
    struct Case {
        const char *what;
        const char *path;
        std::string err;
    } cases[] = {
        {"null path", nullptr, "the specified BESS socket path is NULL\n"},
        {"108 characters", too_long.c_str(), "the specified BESS socket path is too long (>= 108)\n"},
        {"regular file at the path", regular.c_str(), "child_bess: bind: Address already in use\n"},
        {"missing directory", "/nonexistent-tw-dir/bess.sock", "child_bess: bind: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run_child_bess(c.path);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_TRUE(o.sock_closed);
        EXPECT_EQ(o.fd_delta, -1) << "only the pair end was given; every descriptor opened must be closed";
    }
    // The regular file is neither removed nor overwritten.
    int fd = open(regular.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "keep me");
    close(fd);
}

TEST(ChildBess, TooLongPathLeavesAnExistingSocketInPlace) {
    // A 108-character name is reachable relative to its directory: bind it
    // from there, then check the refusal comes before any removal.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string name(108 - dir.path.size() - 1, 's');
    const std::string full = dir.path + "/" + name;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) < 0) _exit(1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name.c_str(), name.size());
        _exit(bind(fd, (const struct sockaddr *)&addr, sizeof(addr)) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(is_socket(full));
    Outcome o = run_child_bess(full.c_str());
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "the specified BESS socket path is too long (>= 108)\n");
    EXPECT_TRUE(is_socket(full));
}

TEST(ChildBess, AcceptsOnePeerOverAStaleSocketAndHandsItOver) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // 107 characters: the longest path that fits with its terminating 0.
    const std::string path = dir.path + "/" + std::string(107 - dir.path.size() - 1, 'p');
    ASSERT_EQ(path.size(), 107u);
    make_stale_socket(path);
    ASSERT_TRUE(is_socket(path));

    int received = -1, peer = -1, second_errno = 0;
    Outcome o = run_child_bess(path.c_str(), [&](int pair_end) {
        peer = connect_seqpacket(path);
        if (peer < 0) return;
        received = recv_fd(pair_end);
    });
    ASSERT_GE(peer, 0) << strerror(errno);
    ASSERT_GE(received, 0);
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.sock_closed);
    EXPECT_EQ(o.fd_delta, 0) << "the pair end and the listening socket closed, the connection kept";
    EXPECT_TRUE(std::regex_match(o.err, std::regex("Waiting for connection to " + path +
                                                   "\nsent \"tapfd\"=[0-9]+ \\(not really TAP\\) for " +
                                                   path + "\n")))
        << o.err;

    // The handed-over descriptor is the peer's connection, message by message.
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(getsockopt(received, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_SEQPACKET);
    ASSERT_EQ(send(peer, "first", 5, 0), 5);
    ASSERT_EQ(send(peer, "second!", 7, 0), 7);
    char buf[64];
    EXPECT_EQ(recv(received, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(recv(received, buf, sizeof(buf), 0), 7);
    ASSERT_EQ(send(received, "reply", 5, 0), 5);
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 5);

    // One connection per run: the listener is gone, the file stays.
    int second = connect_seqpacket(path, 1);
    second_errno = errno;
    EXPECT_LT(second, 0);
    EXPECT_EQ(second_errno, ECONNREFUSED);
    EXPECT_TRUE(is_socket(path));
    close(received);
    close(peer);
    if (second >= 0) close(second);
}

// Under any umask the socket file lets only its owner connect.
TEST(ChildBess, SocketFileIsOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/bess.sock";
    mode_t before = umask(0);
    mode_t mode = 0;
    int received = -1, peer = -1;
    Outcome o = run_child_bess(path.c_str(), [&](int pair_end) {
        peer = connect_seqpacket(path);
        if (peer < 0) return;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
        received = recv_fd(pair_end);
    });
    umask(before);
    ASSERT_GE(peer, 0) << strerror(errno);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(mode, 0600u);
    if (received >= 0) close(received);
    close(peer);
}

}  // namespace

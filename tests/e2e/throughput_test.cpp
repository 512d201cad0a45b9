// Throughput through the engine at small and large MTUs: a host-side reader
// slower than the link must not stall the guest's sender.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_helpers.hpp"

namespace {

using namespace engine_e2e;
using e2e::FnResult;

constexpr int PORT = 5101;

// The SHA-256 of total bytes of the stream of seed, as sha256sum prints it
// (64 hexadecimal digits), or "" when sha256sum could not be run.
std::string stream_sha256(uint64_t seed, size_t total)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("sha256sum", "sha256sum", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    Stream s(seed);
    std::vector<unsigned char> buf(256 * 1024);
    bool ok = pid > 0;
    for (size_t done = 0; ok && done < total;) {
        size_t chunk = std::min(buf.size(), total - done);
        s.fill(buf.data(), chunk);
        ok = e2e::write_all(in[1], buf.data(), chunk, 30s);
        done += chunk;
    }
    close(in[1]);
    std::string text = e2e::read_all(out[0], 30s, 64);
    close(out[0]);
    if (pid > 0 && e2e::wait_pid(pid, 30s) != 0)
        ok = false;
    return ok && text.size() == 64 ? text : "";
}

// Starts `socat | sha256sum` on the host side, listening on 127.0.0.1:port;
// the digest goes to file. A pipe into sha256sum is a reader slower than the
// link, as a real consumer of a stream is.
pid_t spawn_sha256_reader(Served &s, int port, const std::string &file)
{
    std::string cmd = "socat -u TCP-LISTEN:" + std::to_string(port) +
                      ",bind=127.0.0.1,reuseaddr STDOUT | sha256sum >" + file;
    return s.spawn_host([cmd](std::string &) {
        execlp("sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
}

std::string file_text(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = e2e::read_all(fd, 5s, 4096);
    close(fd);
    return text;
}

TEST(Throughput, SlowHostReaderDoesNotStallTheGuestAtALargeMtu)
{
    constexpr size_t TOTAL = 256u << 20;
    const uint64_t seed = 0x51e7;
    const std::string want = stream_sha256(seed, TOTAL);
    ASSERT_EQ(want.size(), 64u);
    const std::string file = "/tmp/tw-slow-reader-" + std::to_string(getpid());
    unlink(file.c_str());

    Served s({"-c", "--mtu=65520"});
    ASSERT_TRUE(s.tw->wait_ready()) << s.tw->err();
    pid_t reader = spawn_sha256_reader(s, PORT, file);
    auto start = steady::now();
    FnResult up = s.guest.run_fn(
        [&](std::string &) {
            int fd = connect_retry("10.0.2.2", PORT);
            if (fd < 0)
                return 1;
            send_stream(fd, seed, TOTAL, 90s);
            close(fd);
            return 0;
        },
        120s);
    EXPECT_EQ(up.status, 0);
    EXPECT_EQ(e2e::wait_pid(reader, 60s), 0);
    double seconds = std::chrono::duration<double>(steady::now() - start).count();
    std::string got = file_text(file);
    unlink(file.c_str());
    EXPECT_EQ(got.substr(0, 64), want);
    // A stalled sender waits for 200 ms persist probes and needs seconds
    // per hundred MiB; a healthy one a fraction of that, even under a
    // sanitizer on a busy machine. The benchmark holds the tight figure.
    EXPECT_LT(seconds, 4.0) << "256 MiB took " << seconds << " s";
    RecordProperty("seconds", std::to_string(seconds));
    fprintf(stderr, "slow reader: 256 MiB in %.2f s\n", seconds);
}

}  // namespace

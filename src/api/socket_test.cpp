// The listening socket and the registry.
#include "api/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "api/harness_test.hpp"

namespace {

using api_test::make_dir;
using api_test::rm_dir;

// A file that cannot be opened gives an empty string, so a comparison with the expected content
// fails if the file was removed.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The outcome of one api_bindlisten call: the descriptor, which the test must close when it is not
// -1, and all that was printed meanwhile.
struct Bound {
    int fd;
    std::string log;
};

Bound bind_at(const std::string &path)
{
    testing::internal::CaptureStderr();
    int fd = api_bindlisten(path.c_str());
    return {fd, testing::internal::GetCapturedStderr()};
}

// lstat does not follow links, so a symbolic link to a socket does not count as one.
bool is_socket(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// path of exactly len bytes inside dir
std::string path_of_length(const std::string &dir, size_t len)
{
    // len must be at least the directory's length plus one for the slash, or the subtraction
    // wraps. For a directory of 20 characters and len 107, p has 21 and 86 letters are added.
    std::string p = dir + "/";
    return p + std::string(len - p.size(), 'a');
}

TEST(ApiBindlisten, ListensOnAFreshPathAndReplacesAStaleSocket)
{
    std::string dir = make_dir();
    std::string path = dir + "/api.sock";
    Bound first = bind_at(path);
    ASSERT_GE(first.fd, 0) << first.log;
    EXPECT_TRUE(is_socket(path));
    // Asks the kernel for the type, since a descriptor and a socket file alone would not tell a
    // stream socket from a SOCK_SEQPACKET one.
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(first.fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    close(first.fd);  // the socket file stays behind, as after a crash
    Bound second = bind_at(path);
    // bind fails on a path that exists, so success here means the stale file was removed first.
    // The empty log shows that this happens silently.
    EXPECT_GE(second.fd, 0) << second.log;
    EXPECT_EQ(second.log, "");
    close(second.fd);
    rm_dir(dir);
}

// Whatever the umask, the file only lets its owner connect, and the
// process's umask is left as it was.
TEST(ApiBindlisten, SocketFileIsOwnerOnlyWhateverTheUmask)
{
    std::string dir = make_dir();
    // Mask 0 takes no permission away and 0777 takes all of them, so a mode that merely followed
    // from the umask could not be 0600 in every round.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        std::string path = dir + "/api.sock";
        mode_t before = umask(mask);
        Bound b = bind_at(path);
        // umask can only be read by setting it: this call restores the test's own mask and returns
        // the one bind_at left behind, which must still be mask.
        mode_t after = umask(before);
        ASSERT_GE(b.fd, 0) << b.log;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
        EXPECT_EQ(after, mask) << std::oct << mask;
        close(b.fd);
        // The next round must create the file anew under its own mask.
        unlink(path.c_str());
    }
    rm_dir(dir);
}

TEST(ApiBindlisten, ARegularFileAtThePathSurvives)
{
    std::string dir = make_dir();
    // 40 characters pass the length check and fail in bind; 108 and 200 are refused before the
    // file system is touched. In both cases the file must keep its content.
    for (size_t len : {size_t{40}, size_t{108}, size_t{200}}) {
        std::string path = path_of_length(dir, len);
        { std::ofstream(path) << "precious"; }
        Bound b = bind_at(path);
        EXPECT_EQ(b.fd, -1);
        if (len < 108)
            EXPECT_EQ(b.log, "api_bindlisten: bind: Address already in use\n");
        else
            EXPECT_EQ(b.log, "the specified API socket path is too long (>= 108)\n");
        EXPECT_EQ(slurp(path), "precious") << len;
    }
    // A directory stays too.
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(bind_at(sub).fd, -1);
    struct stat st;
    EXPECT_TRUE(stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    rm_dir(dir);
}

TEST(ApiBindlisten, PathLengthLimitAndMissingDirectory)
{
    std::string dir = make_dir();
    // 107 characters and the terminating 0 exactly fill the 108 bytes of sun_path; one more
    // character is refused.
    Bound ok = bind_at(path_of_length(dir, 107));
    EXPECT_GE(ok.fd, 0) << ok.log;
    if (ok.fd >= 0)
        close(ok.fd);
    Bound too_long = bind_at(path_of_length(dir, 108));
    EXPECT_EQ(too_long.fd, -1);
    EXPECT_EQ(too_long.log, "the specified API socket path is too long (>= 108)\n");
    Bound missing = bind_at(dir + "/no/such/dir/api.sock");
    EXPECT_EQ(missing.fd, -1);
    EXPECT_EQ(missing.log, "api_bindlisten: bind: No such file or directory\n");
    rm_dir(dir);
}

TEST(ApiCtx, AllocSetsUpAnEmptyRegistryAndReleaseTakesNull)
{
    network_config cfg{};
    api_ctx *ctx = api_ctx_alloc(&cfg);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(API_REQUEST_BUFFER_SIZE, 4096u);
    EXPECT_EQ(ctx->forwards, nullptr);
    EXPECT_EQ(ctx->next_id, 1);
    // The context keeps the caller's pointer and does not own it, so cfg has to outlive ctx.
    EXPECT_EQ(ctx->config, &cfg);
    api_ctx_release(ctx);
    api_ctx_release(nullptr);
}

TEST(ApiRegistry, IdsGrowAreNeverReusedAndStopBeforeWrapping)
{
    network_config cfg{};
    api_ctx *ctx = api_ctx_alloc(&cfg);
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 3; i++)
        api_forward_register(ctx, static_cast<hostfwd_entry *>(g_malloc0(sizeof(hostfwd_entry))));
    hostfwd_entry *one = api_forward_find(ctx, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->id, 1);
    // This frees the entry, so one must not be used afterwards.
    api_forward_unregister(ctx, one);
    EXPECT_EQ(api_forward_find(ctx, 1), nullptr);
    // The new entry gets id 4, although 1 is free again. Appending keeps registration order, hence
    // 2, 3, 4 below.
    api_forward_register(ctx, static_cast<hostfwd_entry *>(g_malloc0(sizeof(hostfwd_entry))));
    std::vector<int> ids;
    for (GList *l = ctx->forwards; l; l = l->next)
        ids.push_back(static_cast<hostfwd_entry *>(l->data)->id);
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));

    int wanted = 3;
    EXPECT_EQ(hostfwd_compare_id(api_forward_find(ctx, 3), &wanted), 0);
    // The result only says equal or not: id 2 against 3 gives 1, not a negative number, so it
    // suits a search but not a sort.
    EXPECT_EQ(hostfwd_compare_id(api_forward_find(ctx, 2), &wanted), 1);

    EXPECT_EQ(api_forwards_exhausted(ctx), 0);
    // Moves the counter to the last id that may be given out instead of registering that many
    // entries. One more registration takes INT_MAX - 1 and leaves next_id at INT_MAX, where the
    // registry reports itself exhausted.
    ctx->next_id = INT_MAX - 1;
    EXPECT_EQ(api_forwards_exhausted(ctx), 0);
    api_forward_register(ctx, static_cast<hostfwd_entry *>(g_malloc0(sizeof(hostfwd_entry))));
    EXPECT_NE(api_forward_find(ctx, INT_MAX - 1), nullptr);
    EXPECT_EQ(api_forwards_exhausted(ctx), 1);
    api_ctx_release(ctx);  // frees the four entries left
}

}  // namespace

// Unit tests of the sandbox. Each case runs create_sandbox in a forked child
// that first takes a private mount namespace of its own, so whatever the case
// arranges (a fake /etc, /run or /mnt) and whatever the sandbox does never
// reaches the test process or the host. They need root (as the tests run).
#include "confine/sandbox.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "confine/test_child.hpp"

namespace {

using confine_test::ChildResult;
using confine_test::report;
using confine_test::run_child;

// Puts the child into a private mount namespace of its own.
bool private_mounts(void)
{
    return unshare(CLONE_NEWNS) == 0 && mount("", "/", "", MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

std::string read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return std::string("<") + strerror(errno) + ">";
    }
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    return n < 0 ? std::string("<read failed>") : std::string(buf, static_cast<size_t>(n));
}

// The capability words of the calling process: effective, permitted and
// inheritable for capabilities 0-31 and 32-63.
std::string cap_words(void)
{
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    if (syscall(SYS_capget, &h, d) != 0) {
        return "capget failed";
    }
    char buf[128];
    snprintf(buf, sizeof(buf), "%x/%x/%x %x/%x/%x", d[0].effective, d[0].permitted, d[0].inheritable,
             d[1].effective, d[1].permitted, d[1].inheritable);
    return buf;
}

// The capabilities left in the bounding set, as "a,b,...".
std::string bounding_set(void)
{
    std::string s;
    for (int c = 0; c < 64; c++) {
        int r = prctl(PR_CAPBSET_READ, c, 0, 0, 0);
        if (r < 0) {
            break;
        }
        if (r == 1) {
            s += (s.empty() ? "" : ",") + std::to_string(c);
        }
    }
    return s;
}

// Names in a directory except . and .., sorted and joined by commas.
std::string dir_entries(const char *path)
{
    DIR *d = opendir(path);
    if (d == nullptr) {
        return "<opendir failed>";
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto &n : names) {
        s += (s.empty() ? "" : ",") + n;
    }
    return s;
}

// errno of an attempt to create path, 0 if it worked.
int create_errno(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno;
}

// Creates dir and every missing directory above it (mode 0755).
void mkdir_all(const std::string &dir)
{
    for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
        mkdir(dir.substr(0, at).c_str(), 0755);
    }
    mkdir(dir.c_str(), 0755);
}

// Runs create_sandbox, then describes the confined process as key=value lines.
int sandbox_and_describe(int rep, bool drop_root = false)
{
    int rc = create_sandbox(drop_root);
    std::ostringstream o;
    o << "rc=" << rc << "\n";
    char cwd[256] = "";
    o << "cwd=" << (getcwd(cwd, sizeof(cwd)) ? cwd : "?") << "\n";
    o << "root=" << dir_entries("/") << "\n";
    o << "old=" << (access("/old", F_OK) == 0 ? "exists" : strerror(errno)) << "\n";
    o << "resolv=" << read_file("/etc/resolv.conf") << "|\n";
    o << "run=" << dir_entries("/run") << "\n";
    o << "create/=" << create_errno("/tw-probe") << "\n";
    o << "create/etc=" << create_errno("/etc/tw-probe") << "\n";
    o << "create/run=" << create_errno("/run/tw-probe") << "\n";
    o << "caps=" << cap_words() << "\n";
    o << "bounding=" << bounding_set() << "\n";
    o << "nnp=" << prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) << "\n";
    o << "ambient10=" << prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_BIND_SERVICE, 0, 0) << "\n";
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    o << "uids=" << ru << "," << eu << "," << su << " gids=" << rg << "," << eg << "," << sg
      << " groups=" << getgroups(0, nullptr) << "\n";
    o << "dumpable=" << prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) << "\n";
    o << "keepcaps=" << prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) << "\n";
    o << "root-only=" << read_file("/etc/root-only") << "\n";
    report(rep, o.str());
    return 0;
}

std::string field(const std::string &report_text, const std::string &key)
{
    std::string k = "\n" + key + "=";
    std::string text = "\n" + report_text;
    size_t p = text.find(k);
    if (p == std::string::npos) {
        return "<missing>";
    }
    p += k.size();
    return text.substr(p, text.find('\n', p) - p);
}

// The test process's mounts at the places the cases and the sandbox mount
// on (other tests add network namespace files under /run/netns meanwhile).
std::string own_mounts_at_touched_places(void)
{
    std::ifstream f("/proc/self/mountinfo");
    std::string line, kept;
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        for (const char *place : {"/", "/tmp", "/etc", "/run", "/mnt"}) {
            if (point == place || (point.rfind(std::string(place) + "/", 0) == 0 && point.rfind("/run/netns/", 0) != 0 &&
                                   strcmp(place, "/") != 0)) {
                kept += line + "\n";
                break;
            }
        }
    }
    return kept;
}

// The common expectations on a completed sandbox.
void expect_confined(const ChildResult &res)
{
    ASSERT_FALSE(res.timed_out);
    ASSERT_EQ(res.exit_status, 0) << res.err;
    const std::string &r = res.report;
    EXPECT_EQ(field(r, "rc"), "0") << res.err;
    EXPECT_EQ(field(r, "cwd"), "/");
    EXPECT_EQ(field(r, "root"), "etc,run");
    EXPECT_EQ(field(r, "old"), strerror(ENOENT));
    EXPECT_EQ(field(r, "create/"), std::to_string(EROFS));
    EXPECT_EQ(field(r, "create/etc"), std::to_string(EROFS));
    EXPECT_EQ(field(r, "create/run"), std::to_string(EROFS));
    EXPECT_EQ(field(r, "caps"), "400/400/400 0/0/0");
    EXPECT_EQ(field(r, "bounding"), "10");
    EXPECT_EQ(field(r, "nnp"), "1");
    EXPECT_EQ(field(r, "ambient10"), "0");
    EXPECT_EQ(field(r, "dumpable"), "0");
    EXPECT_EQ(field(r, "keepcaps"), "0");
}

const char *const WARNING_FMT =
    "sandbox: /etc/resolv.conf (-> %s) seems a symlink to a file outside {/etc, /run}. DNS will not work.\n";

TEST(Sandbox, ConfinesAndReportsTheResolverSetup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // How /etc/resolv.conf looks before the sandbox: a fresh tmpfs over /etc
    // (and /run, /mnt where used) holds the case's files.
    struct Case {
        const char *name;
        const char *link_target;  // symlink target, null for a plain file
        const char *target_dir;   // tmpfs for the file the link points to
        bool create_target;
        const char *warning_path;  // resolved path in the warning, null: none
        const char *readable;      // content expected inside the sandbox
        const char *run;           // what /run shows inside the sandbox
        const char *second_link;   // link_target is a link to this, null: a file
    };
    char warn[256];
    // Of /run only the directories the links go through stay: the host's
    // /run (its sockets and FIFOs), or the case's other-secret, is hidden.
    const std::vector<Case> cases = {
        {"plain file", nullptr, nullptr, true, nullptr, "nameserver 127.0.0.1", "", nullptr},
        {"symlink into /run", "/run/resolvconf/resolv.conf", "/run", true, nullptr, "nameserver 127.0.0.1",
         "resolvconf", nullptr},
        {"symlink deep into /run", "/run/a/b/resolv.conf", "/run", true, nullptr, "nameserver 127.0.0.1", "a",
         nullptr},
        {"two links through /run", "/run/first/resolv.conf", "/run", true, nullptr, "nameserver 127.0.0.1",
         "first,second", "../second/resolv.conf"},
        {"symlink into /etc", "/etc/alt/resolv.conf", nullptr, true, nullptr, "nameserver 127.0.0.1", "", nullptr},
        {"symlink elsewhere", "/mnt/resolv.conf", "/mnt", true, "/mnt/resolv.conf", nullptr, "", nullptr},
        {"dangling symlink", "/mnt/none.conf", "/mnt", false, nullptr, nullptr, "", nullptr},
        {"missing", "", nullptr, false, nullptr, nullptr, "", nullptr},
    };
    const std::string host_mounts = own_mounts_at_touched_places();
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int rep) {
            if (!private_mounts() || mount("tmpfs", "/etc", "tmpfs", 0, "size=64k") != 0) {
                return 10;
            }
            if (c.target_dir && mount("tmpfs", c.target_dir, "tmpfs", 0, "size=64k") != 0) {
                return 11;
            }
            std::string file = c.link_target ? c.link_target : "/etc/resolv.conf";
            if (c.link_target && c.link_target[0] != '\0') {
                if (symlink(c.link_target, "/etc/resolv.conf") != 0) {
                    return 12;
                }
            }
            if (c.second_link) {
                mkdir_all(file.substr(0, file.rfind('/')));
                if (symlink(c.second_link, file.c_str()) != 0) {
                    return 14;
                }
                file = file.substr(0, file.rfind('/') + 1) + c.second_link;
            }
            if (c.create_target) {
                mkdir_all(file.substr(0, file.rfind('/')));
                if (!write_file(file.c_str(), "nameserver 127.0.0.1")) {
                    return 13;
                }
            }
            if (c.target_dir && strcmp(c.target_dir, "/run") == 0 && !write_file("/run/other-secret", "x")) {
                return 15;
            }
            return sandbox_and_describe(rep);
        });
        SCOPED_TRACE(c.name);
        expect_confined(res);
        if (c.warning_path) {
            snprintf(warn, sizeof(warn), WARNING_FMT, c.warning_path);
            EXPECT_EQ(res.err, warn);
        } else {
            EXPECT_EQ(res.err, "");
        }
        if (c.readable) {
            EXPECT_EQ(field(res.report, "resolv"), std::string(c.readable) + "|");
        } else {
            EXPECT_EQ(field(res.report, "resolv"), std::string("<") + strerror(ENOENT) + ">|");
        }
        EXPECT_EQ(field(res.report, "run"), c.run);
        EXPECT_EQ(res.out, "");
    }
    // Nothing the sandbox mounted propagated back.
    EXPECT_EQ(own_mounts_at_touched_places(), host_mounts);
}

TEST(Sandbox, ResolverWarningComparesWholeComponents)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // In a root of its own, beside /etc and /run, directories whose names
    // only begin like them: the sandbox shows neither.
    struct Case {
        const char *link_target;
        bool warned;
    };
    const Case cases[] = {
        {"/etc/alt/resolv.conf", false},
        {"/run/alt/resolv.conf", false},
        {"/etcetera/resolv.conf", true},
        {"/runner/resolv.conf", true},
    };
    char warn[256];
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int rep) {
            if (!private_mounts() || mount("tmpfs", "/mnt", "tmpfs", 0, "size=64k") != 0) {
                return 10;
            }
            for (const char *dir : {"/mnt/etc", "/mnt/etc/alt", "/mnt/run", "/mnt/run/alt", "/mnt/etcetera",
                                    "/mnt/runner"}) {
                if (mkdir(dir, 0755) != 0) {
                    return 11;
                }
            }
            if (!write_file((std::string("/mnt") + c.link_target).c_str(), "nameserver 127.0.0.1") ||
                symlink(c.link_target, "/mnt/etc/resolv.conf") != 0 || chroot("/mnt") != 0 || chdir("/") != 0) {
                return 12;
            }
            check_resolv_conf();
            report(rep, "done");
            return 0;
        });
        SCOPED_TRACE(c.link_target);
        ASSERT_EQ(res.exit_status, 0) << res.err;
        EXPECT_EQ(res.report, "done");
        snprintf(warn, sizeof(warn), WARNING_FMT, c.link_target);
        EXPECT_EQ(res.err, c.warned ? warn : "");
    }
}

TEST(Sandbox, AnEngineStartedByRootGivesUpUidZero)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // A file only root may read, where the sandbox still shows it, and a
    // supplementary group that must go too.
    struct Case {
        const char *name;
        bool drop_root;
        const char *ids;
        std::string root_only;
    };
    const std::vector<Case> cases = {
        {"kept (the rootless case's identity)", false, "uids=0,0,0 gids=0,0,0 groups=1", "secret"},
        {"dropped", true, "uids=65534,65534,65534 gids=65534,65534,65534 groups=0",
         std::string("<") + strerror(EACCES) + ">"},
    };
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int rep) {
            const gid_t extra = 4242;
            if (!private_mounts() || mount("tmpfs", "/etc", "tmpfs", 0, "size=64k") != 0 ||
                !write_file("/etc/root-only", "secret") || chmod("/etc/root-only", 0600) != 0 ||
                setgroups(1, &extra) != 0 || setresgid(0, 0, 0) != 0) {
                return 10;
            }
            return sandbox_and_describe(rep, c.drop_root);
        });
        SCOPED_TRACE(c.name);
        expect_confined(res);
        EXPECT_EQ(field(res.report, "uids"), std::string(c.ids).substr(5));
        EXPECT_EQ(field(res.report, "root-only"), c.root_only);
        EXPECT_EQ(res.err, "");
    }
}

// Maps the caller (nobody) to root in a new user namespace of its own, as
// the launcher's switch to root identity in the target's user namespace does
// for the engine when it is not run as root.
bool nobody_as_root_in_own_userns(void)
{
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || unshare(CLONE_NEWUSER) != 0) {
        return false;
    }
    return write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/uid_map", "0 65534 1") &&
           write_file("/proc/self/gid_map", "0 65534 1") && setegid(0) == 0 && seteuid(0) == 0;
}

TEST(Sandbox, ConfinesAnUnprivilegedUserInsideItsUserNamespace)
{
    ChildResult res = run_child([](int rep) {
        if (!nobody_as_root_in_own_userns()) {
            return 10;
        }
        return sandbox_and_describe(rep);
    });
    expect_confined(res);
    EXPECT_EQ(res.err, "");  // the host's resolv.conf is a plain file in /etc
}

// Root of a user namespace that maps only itself (nobody outside) cannot
// become 65534, which does not exist there, and needs not: it is nobody to
// the host's files. Asked to give up uid 0, it keeps it and is confined.
TEST(Sandbox, RootOfANamespaceWithoutTheSandboxUserKeepsItsIdentity)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody first";
    ChildResult res = run_child([](int rep) {
        if (!nobody_as_root_in_own_userns()) {
            return 10;
        }
        return sandbox_and_describe(rep, true);
    });
    expect_confined(res);
    EXPECT_EQ(field(res.report, "uids"), "0,0,0 gids=0,0,0 groups=0");
    EXPECT_EQ(res.err, "");
}

// Clears cap from the effective and permitted sets (and from the bounding
// set when asked), leaving the rest of root's capabilities.
bool lose_capability(int cap)
{
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    if (syscall(SYS_capget, &h, d) != 0) {
        return false;
    }
    d[cap / 32].effective &= ~(1u << (cap % 32));
    d[cap / 32].permitted &= ~(1u << (cap % 32));
    d[cap / 32].inheritable &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &h, d) == 0;
}

TEST(Sandbox, AFailingStepPrintsExactlyItsMessage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    struct Case {
        int missing_cap;
        bool drop_root;
        const char *message;
    };
    const std::vector<Case> cases = {
        {CAP_SYS_ADMIN, false, "cannot unshare new mount namespace\n"},
        {CAP_SETPCAP, false, "prctl(PR_CAPBSET_DROP)\n"},
        {CAP_NET_BIND_SERVICE, false, "capset(0)\n"},
        {CAP_SETGID, true, "setgroups(0)\n"},
        {CAP_SETUID, true, "setresuid(65534)\n"},
    };
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int rep) {
            if (!private_mounts() || !lose_capability(c.missing_cap)) {
                return 10;
            }
            report(rep, std::to_string(create_sandbox(c.drop_root)));
            return 0;
        });
        SCOPED_TRACE(c.message);
        ASSERT_EQ(res.exit_status, 0);
        EXPECT_EQ(res.report, "-1");
        EXPECT_EQ(res.err, c.message);
        EXPECT_EQ(res.out, "");
    }
}

// The mount points at or below prefix in the calling process's mountinfo,
// each as "point opts" with opts cut to the flags the sandbox sets.
std::vector<std::string> mounts_below(const std::string &prefix)
{
    std::ifstream f("/proc/self/mountinfo");
    std::vector<std::string> found;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, opts;
        fields >> id >> parent >> dev >> root >> point >> opts;
        if (point == prefix || point.rfind(prefix + "/", 0) == 0) {
            std::string kept;
            for (const char *flag : {"ro", "rw", "nosuid", "nodev", "noexec"}) {
                if (("," + opts + ",").find(std::string(",") + flag + ",") != std::string::npos) {
                    kept += (kept.empty() ? "" : ",") + std::string(flag);
                }
            }
            found.push_back(point + " " + kept);
        }
    }
    return found;
}

// A tree with mounts below its top, as /etc and /run have: /mnt/src holds a
// tmpfs at sub, another at sub/deep and one whose name has a blank.
bool tree_with_submounts(void)
{
    return private_mounts() && mount("tmpfs", "/mnt", "tmpfs", 0, "size=64k") == 0 &&
           mkdir("/mnt/src", 0755) == 0 && mkdir("/mnt/dst", 0755) == 0 && mkdir("/mnt/src/sub", 0755) == 0 &&
           mkdir("/mnt/src/with blank", 0755) == 0 && mount("tmpfs", "/mnt/src/sub", "tmpfs", 0, "size=64k") == 0 &&
           mkdir("/mnt/src/sub/deep", 0755) == 0 &&
           mount("tmpfs", "/mnt/src/sub/deep", "tmpfs", 0, "size=64k") == 0 &&
           mount("tmpfs", "/mnt/src/with blank", "tmpfs", 0, "size=64k") == 0;
}

TEST(Sandbox, EveryMountBelowAReadOnlyBindIsReadOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    // bind_mount_ro as the sandbox uses it, then each way of making an
    // ordinary recursive bind read-only: mount_setattr where the kernel has
    // it and the remount of each mount that older kernels get.
    struct Case {
        const char *name;
        int (*make_ro)(void);
    };
    const std::vector<Case> cases = {
        {"bind_mount_ro", [] { return bind_mount_ro("/mnt/src", "/mnt/dst"); }},
        {"make_tree_ro",
         [] { return mount("/mnt/src", "/mnt/dst", "", MS_BIND | MS_REC, nullptr) == 0 ? make_tree_ro("/mnt/dst") : -2; }},
        {"remount_tree_ro",
         [] {
             return mount("/mnt/src", "/mnt/dst", "", MS_BIND | MS_REC, nullptr) == 0 ? remount_tree_ro("/mnt/dst") : -2;
         }},
    };
    for (const Case &c : cases) {
        ChildResult res = run_child([&c](int rep) {
            if (!tree_with_submounts()) {
                return 10;
            }
            std::ostringstream o;
            o << "rc=" << c.make_ro() << "\n";
            for (const char *dir : {"/mnt/dst", "/mnt/dst/sub", "/mnt/dst/sub/deep", "/mnt/dst/with blank"}) {
                o << "create " << dir << "=" << create_errno((std::string(dir) + "/probe").c_str()) << "\n";
            }
            for (const std::string &m : mounts_below("/mnt/dst")) {
                o << "mount " << m << "\n";
            }
            // The source stays writable.
            o << "create src/sub=" << create_errno("/mnt/src/sub/probe") << "\n";
            report(rep, o.str());
            return 0;
        });
        SCOPED_TRACE(c.name);
        ASSERT_EQ(res.exit_status, 0) << res.err;
        const std::string erofs = std::to_string(EROFS);
        EXPECT_EQ(res.report, "rc=0\n"
                              "create /mnt/dst=" + erofs + "\n"
                              "create /mnt/dst/sub=" + erofs + "\n"
                              "create /mnt/dst/sub/deep=" + erofs + "\n"
                              "create /mnt/dst/with blank=" + erofs + "\n"
                              "mount /mnt/dst ro,nosuid,nodev,noexec\n"
                              "mount /mnt/dst/sub ro,nosuid,nodev,noexec\n"
                              "mount /mnt/dst/sub/deep ro,nosuid,nodev,noexec\n"
                              "mount /mnt/dst/with\\040blank ro,nosuid,nodev,noexec\n"
                              "create src/sub=0\n");
        EXPECT_EQ(res.err, "");
    }
}

TEST(Sandbox, BindMountRoMakesAReadOnlyCopyOfANonMountPoint)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    ChildResult res = run_child([](int rep) {
        // /mnt/src inside the tmpfs is not a mount point of its own, so
        // the first propagation change fails with EINVAL and is skipped.
        if (!private_mounts() || mount("tmpfs", "/mnt", "tmpfs", 0, "size=64k") != 0 ||
            mkdir("/mnt/src", 0755) != 0 || mkdir("/mnt/dst", 0755) != 0 ||
            !write_file("/mnt/src/file", "data")) {
            return 10;
        }
        std::ostringstream o;
        o << "rc=" << bind_mount_ro("/mnt/src", "/mnt/dst") << "\n";
        o << "read=" << read_file("/mnt/dst/file") << "\n";
        o << "create=" << create_errno("/mnt/dst/new") << "\n";
        o << "missing=" << bind_mount_ro("/mnt/none", "/mnt/dst") << "\n";
        report(rep, o.str());
        return 0;
    });
    ASSERT_EQ(res.exit_status, 0);
    EXPECT_EQ(field(res.report, "rc"), "0");
    EXPECT_EQ(field(res.report, "read"), "data");
    EXPECT_EQ(field(res.report, "create"), std::to_string(EROFS));
    EXPECT_EQ(field(res.report, "missing"), "-1");
    EXPECT_EQ(res.err, "cannot make mount propagation slave /mnt/none\n");
}

}  // namespace

// Listening Unix sockets and the removal of their files; see unix_socket.hpp.
#include "plan/unix_socket.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// Removes a stale socket at path. Anything that is not a socket stays.
void remove_stale_socket(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);  // a failure shows up as the bind failure after it
}

// Binds fd to addr with the file created 0600 whatever the umask: whoever
// may connect gets the engine's network or adds forwards, so by default
// only the engine's own user (and root) may. The umask is the one race-free
// way to set the mode bind gives the file; nothing else runs while it is
// narrowed. Returns bind's result.
int bind_owner_only(int fd, const struct sockaddr_un *addr)
{
    mode_t umask_before = umask(0177);
    int rc = bind(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
    umask(umask_before);
    return rc;
}

// Records path (just created by bind) in file: its directory, opened O_PATH
// so that later lookups go through it and not through the path, its last
// component and its identity. A directory that cannot be opened leaves the
// record empty: the file then stays at the end, as it would have anyway.
void record_file(const char *path, socket_file *file)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    char dir[sizeof(sockaddr_un::sun_path)];
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        size_t len = static_cast<size_t>(slash - path);
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    owned_fd dirfd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dirfd.valid() || fstatat(dirfd.get(), name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISSOCK(st.st_mode))
        return;
    file->dir = std::move(dirfd);
    strcpy(file->name, name);
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->recorded = true;
}

}  // namespace

int unix_listen(const char *path, int type, const char *who, const char *kind, socket_file *file)
{
    char what[64];
    owned_fd fd(socket(AF_UNIX, type, 0));
    if (!fd.valid()) {
        snprintf(what, sizeof(what), "%s: socket", who);
        perror(what);
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path == nullptr) {
        fprintf(stderr, "the specified %s socket path is NULL\n", kind);
        return -1;
    }
    if (strlen(path) > sizeof(addr.sun_path) - 1) {
        fprintf(stderr, "the specified %s socket path is too long (>= %lu)\n", kind,
                static_cast<unsigned long>(sizeof(addr.sun_path)));
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path));
    remove_stale_socket(path);
    if (bind_owner_only(fd.get(), &addr) < 0) {
        snprintf(what, sizeof(what), "%s: bind", who);
        perror(what);
        return -1;
    }
    socket_file created;
    record_file(path, &created);
    if (listen(fd.get(), 0) < 0) {
        snprintf(what, sizeof(what), "%s: listen", who);
        perror(what);
        socket_file_remove(&created);
        return -1;
    }
    if (file != nullptr)
        *file = std::move(created);
    return fd.release();
}

void socket_file_remove(socket_file *file)
{
    if (!file->recorded)
        return;
    // Only the socket bind created goes: a file someone put in its place
    // since (another run's socket, anything else) stays.
    struct stat st;
    if (fstatat(file->dir.get(), file->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == file->dev && st.st_ino == file->ino)
        unlinkat(file->dir.get(), file->name, 0);
    file->dir.reset();
    file->recorded = false;
}

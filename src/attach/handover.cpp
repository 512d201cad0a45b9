// The descriptor hand-over between the child and the parent: one message of
// one data byte and one SCM_RIGHTS control message carrying the descriptors.
#include "attach/handover.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <utility>

#include "plan/owned_fd.hpp"

// One message of one data byte (0) with room for up to HANDOVER_MAX_FDS
// descriptors: the buffers and the header that points at them.
struct handover_message {
    char byte;
    struct iovec iov;
    struct msghdr msg;
    union {  // last: the aligning cmsghdr ends in a flexible array
        char buf[CMSG_SPACE(HANDOVER_MAX_FDS * sizeof(int))];
        struct cmsghdr align;
    } control;
};

// Zeroes m and points its header at its own byte and at a control buffer of
// room for nfds descriptors (1 to HANDOVER_MAX_FDS).
static void handover_message_init(struct handover_message *m, size_t nfds)
{
    memset(m, 0, sizeof(*m));
    m->iov.iov_base = &m->byte;
    m->iov.iov_len = 1;
    m->msg.msg_iov = &m->iov;
    m->msg.msg_iovlen = 1;
    m->msg.msg_control = m->control.buf;
    m->msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
}

int send_fd(int sock, int fd)
{
    return send_fds(sock, &fd, 1);
}

int send_fds(int sock, const int *fds, size_t count)
{
    if (count < 1 || count > HANDOVER_MAX_FDS) {
        fprintf(stderr, "cannot send %zu fds in one message\n", count);
        return -1;
    }
    struct handover_message m;
    handover_message_init(&m, count);

    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(count * sizeof(int));
    memcpy(CMSG_DATA(cmsg), fds, count * sizeof(int));

    ssize_t n = sendmsg(sock, &m.msg, 0);
    if (n < 0) {
        perror("sendmsg");
        return -1;
    }
    return static_cast<int>(n);
}

int recv_fd(int sock)
{
    struct handover_message m;
    handover_message_init(&m, 1);

    ssize_t n = recvmsg(sock, &m.msg, 0);
    if (n < 0) {
        perror("recvmsg");
        return -1;
    }
    if (n == 0) {
        fprintf(stderr, "the message is empty\n");
        return -1;
    }
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        fprintf(stderr, "the message does not contain fd\n");
        return -1;
    }
    int fd = -1;
    memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd < 0 ? -1 : fd;
}

int recv_fds(int sock, owned_fd *fds, size_t count)
{
    for (size_t i = 0; i < count; i++)
        fds[i].reset();
    if (count < 1 || count > HANDOVER_MAX_FDS) {
        fprintf(stderr, "cannot receive %zu fds in one message\n", count);
        return -1;
    }
    // Room for the expected descriptors (and for the padding after them, in
    // which the kernel may put one more): it closes any beyond the room and
    // says so with MSG_CTRUNC.
    struct handover_message m;
    handover_message_init(&m, count);

    ssize_t n = recvmsg(sock, &m.msg, 0);
    if (n < 0) {
        perror("recvmsg");
        return -1;
    }
    // Whatever the message brought is owned from here on, also when it is
    // then refused.
    size_t got = 0, brought = 0;
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&m.msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        size_t in_cmsg = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < in_cmsg; i++) {
            int fd = -1;
            memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            owned_fd held(fd);
            if (!held.valid())
                continue;
            brought++;
            if (got < count)
                fds[got++] = std::move(held);
        }
    }
    const char *refusal = nullptr;
    if (n == 0)
        refusal = "the message is empty\n";
    else if (brought == 0)
        refusal = "the message does not contain fd\n";
    const bool too_many = brought > count || (m.msg.msg_flags & MSG_CTRUNC) != 0;
    if (refusal != nullptr || got != count || too_many) {
        if (refusal != nullptr)
            fputs(refusal, stderr);
        else if (too_many)
            fprintf(stderr, "the message contains more than %zu fds\n", count);
        else
            fprintf(stderr, "the message contains %zu fds, not %zu\n", got, count);
        for (size_t i = 0; i < count; i++)
            fds[i].reset();
        return -1;
    }
    return 0;
}

void format_fds(char *buf, size_t size, const int *fds, size_t count)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    size_t used = 0;
    for (size_t i = 0; i < count && used < size; i++) {
        int n = snprintf(buf + used, size - used, i == 0 ? "%d" : ",%d", fds[i]);
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
}

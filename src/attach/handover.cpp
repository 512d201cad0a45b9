// The descriptor hand-over between the child and the parent: one message of
// one data byte and one SCM_RIGHTS control message carrying one descriptor.
#include "attach/handover.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

// One message of one data byte (0) with room for one descriptor: the
// buffers and the header that points at them.
struct handover_message {
    char byte;
    struct iovec iov;
    struct msghdr msg;
    union {  // last: the aligning cmsghdr ends in a flexible array
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
};

// Zeroes m and points its header at its own byte and control buffer.
static void handover_message_init(struct handover_message *m)
{
    memset(m, 0, sizeof(*m));
    m->iov.iov_base = &m->byte;
    m->iov.iov_len = 1;
    m->msg.msg_iov = &m->iov;
    m->msg.msg_iovlen = 1;
    m->msg.msg_control = m->control.buf;
    m->msg.msg_controllen = sizeof(m->control.buf);
}

int send_fd(int sock, int fd)
{
    struct handover_message m;
    handover_message_init(&m);

    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));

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
    handover_message_init(&m);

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

// The two ends of the descriptor hand-over: one message of one data byte and
// one SCM_RIGHTS control message carrying the descriptors (one, or the
// queues of a multi-queue TAP device).
#pragma once

#include <stddef.h>

class owned_fd;

// The most descriptors one hand-over carries: the most queues --queues
// accepts.
constexpr size_t HANDOVER_MAX_FDS = 64;

// Sends fd over sock. Returns what sendmsg returned (1), or a negative value
// after perror("sendmsg").
int send_fd(int sock, int fd);

// Sends fds[0] to fds[count - 1] (count from 1 to HANDOVER_MAX_FDS) over
// sock in one message. Returns what sendmsg returned (1), or a negative
// value after perror("sendmsg"), or after its own message for a count out of
// range.
int send_fds(int sock, const int *fds, size_t count);

// Receives one descriptor from sock. Returns it (0 or more), or -1 after its
// message.
int recv_fd(int sock);

// Receives one message from sock that must carry exactly count descriptors
// (count from 1 to HANDOVER_MAX_FDS) and puts them in fds[0] to
// fds[count - 1]. Returns 0, or -1 after its message; then every descriptor
// the message brought has been closed and fds hold none. For a message of
// one descriptor the messages are recv_fd's.
int recv_fds(int sock, owned_fd *fds, size_t count);

// Room for the text of HANDOVER_MAX_FDS descriptors as format_fds writes it.
constexpr size_t HANDOVER_FDS_TEXT_SIZE = HANDOVER_MAX_FDS * 12;

// Writes fds[0] to fds[count - 1] as decimal numbers separated by commas
// ("3" for one, "3,4,5" for three) into buf of size bytes, cut to fit.
void format_fds(char *buf, size_t size, const int *fds, size_t count);

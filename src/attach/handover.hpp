// The two ends of the descriptor hand-over: one message of one data byte and
// one SCM_RIGHTS control message carrying one descriptor.
#pragma once

// Sends fd over sock. Returns what sendmsg returned (1), or a negative value
// after perror("sendmsg").
int send_fd(int sock, int fd);

// Receives one descriptor from sock. Returns it (0 or more), or -1 after its
// message.
int recv_fd(int sock);

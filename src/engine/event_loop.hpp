// The engine: start-up, confinement, the ready byte and the poll loop.
#pragma once

struct network_config;
struct confinement_plan;

// Size of the one frame buffer the loop reads into.
constexpr int FRAME_BUFFER_SIZE = 65536;

// Runs the engine on tap_fd until the exit descriptor reports an event.
// exit_fd and ready_fd are -1 when not given, api_socket null when not given;
// cfg must outlive the call; conf names the confinement steps taken before
// the ready byte. Returns 0 after the exit event, -1 on failure.
// Does not close tap_fd.
int do_slirp(int tap_fd, int exit_fd, int ready_fd, const char *api_socket,
             const network_config *cfg, const confinement_plan *conf);

// True when a read error on the frame descriptor shows that it will never
// deliver again (EBADFD from a removed TAP device, EIO, ECONNRESET, ...);
// false for transient conditions (EAGAIN, EINTR, ENOBUFS, ENOMEM, ...).
bool frame_read_error_is_final(int err);

// The netns-mode child: enter the target, create the TAP device, optionally
// configure it, hand its descriptor to the parent.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct network_config;

// Takes ownership of sock (closed on every path). The device has queues
// queues (1 to HANDOVER_MAX_FDS; more than one: a multi-queue device), whose
// descriptors go over in one message. Returns 0 after a successful
// hand-over, 1 after any failure (reported); every descriptor it opened is
// closed either way.
int child_tap(int sock, pid_t target_pid, const char *netns_path, const char *userns_path,
              const char *tapname, bool configure, const network_config *cfg, size_t queues);

// True when fd is a TUN/TAP descriptor (not a BESS connection). Sets
// *vnet_header when it was opened with a virtio-net header (the offloads
// are on); false for a plain TAP descriptor or any other kind.
bool is_tap_descriptor(int fd, bool *vnet_header);

// Adds UDP segmentation offload to the offloads of fd, a TAP descriptor
// with a virtio-net header: the namespace's kernel may then hand over UDP
// super-frames (VNET_GSO_UDP_L4) and takes them. False, with nothing
// changed, where the kernel does not have it.
bool tap_enable_udp_offload(int fd);

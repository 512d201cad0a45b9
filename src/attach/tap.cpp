// The netns-mode child: enter the target's namespaces, create the TAP device
// there, optionally configure it, and hand its descriptor to the parent.
// Everything after the namespace entry happens inside the target.
//
// With more than one queue the device is made with IFF_MULTI_QUEUE: each
// queue is one more TUNSETIFF of the same name and flags on a new
// /dev/net/tun descriptor, and all of them go over in one message. The
// first queue decides whether the offloads are on (below); each further
// queue is given the same settings, and a queue that refuses one the first
// took fails the child. With one queue the flag is not given: the device is
// the single-queue one of earlier versions.
//
// The device is opened with a virtio-net header and checksum and TCP
// segmentation offloads, so that the namespace's kernel hands over (and
// takes) TCP segments of up to 64 KiB whatever the MTU. When the kernel
// refuses any of the requests, one line says so and the device is created
// anew without them: the engine then carries plain frames, and sees which
// kind it has from the descriptor itself (is_tap_descriptor). UDP
// segmentation offload, which only kernels from Linux 6.2 on have, is added
// by the parent (tap_enable_udp_offload), which then knows whether it is on.
#include "attach/tap.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "attach/configure.hpp"
#include "attach/handover.hpp"
#include "attach/namespace.hpp"
#include "frame/vnet_header.hpp"
#include "plan/owned_fd.hpp"

namespace {

constexpr unsigned TAP_OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
// UDP segmentation offload, both families together (Linux 6.2 and later).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Creates the device on a new TUN descriptor with the given flags. Returns
// the descriptor, or none with errno set (nothing printed) and *step naming
// the request that failed.
owned_fd create_tap(const char *tapname, short flags, const char **step)
{
    *step = "open(\"/dev/net/tun\")";
    owned_fd fd(open("/dev/net/tun", O_RDWR));
    if (!fd.valid())
        return fd;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // The name is cut to IFNAMSIZ - 1 characters; the last byte stays 0.
    strncpy(ifr.ifr_name, tapname, IFNAMSIZ - 1);
    ifr.ifr_flags = flags;
    *step = "ioctl(TUNSETIFF)";
    if (ioctl(fd.get(), TUNSETIFF, &ifr) < 0)
        fd.reset();  // keeps errno
    return fd;
}

// Creates the device (or, with extra_flags IFF_MULTI_QUEUE on a multi-queue
// device that exists, one more queue) with the virtio-net header and the
// offloads. Returns the descriptor, or none with errno set and *step naming
// the failed request; closing the only descriptor of a device that is not
// persistent removes it, so a plain one can take its name.
owned_fd create_offload_tap(const char *tapname, short extra_flags, const char **step)
{
    owned_fd fd = create_tap(tapname, IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | extra_flags, step);
    if (!fd.valid())
        return fd;
    int hdr_len = static_cast<int>(VNET_HDR_LEN);
    *step = "ioctl(TUNSETVNETHDRSZ)";
    if (ioctl(fd.get(), TUNSETVNETHDRSZ, &hdr_len) < 0) {
        fd.reset();
        return fd;
    }
    *step = "ioctl(TUNSETOFFLOAD)";
    if (ioctl(fd.get(), TUNSETOFFLOAD, TAP_OFFLOADS) < 0)
        fd.reset();
    return fd;
}

}  // namespace

bool tap_enable_udp_offload(int fd)
{
    // A kernel that does not know the flags refuses the whole request and
    // leaves the offloads as they were.
    return ioctl(fd, TUNSETOFFLOAD, TAP_OFFLOADS | TUN_F_USO4 | TUN_F_USO6) == 0;
}

bool is_tap_descriptor(int fd, bool *vnet_header)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    bool tap = ioctl(fd, TUNGETIFF, &ifr) == 0;
    *vnet_header = tap && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    return tap;
}

int child_tap(int sock, pid_t target_pid, const char *netns_path, const char *userns_path,
              const char *tapname, bool configure, const network_config *cfg, size_t queues)
{
    owned_fd pair_end(sock);
    if (join_target_ns(target_pid, netns_path, userns_path, false) < 0)
        return 1;
    if (tapname == nullptr) {
        fprintf(stderr, "tapname is NULL\n");
        return 1;
    }
    if (queues < 1 || queues > HANDOVER_MAX_FDS) {
        fprintf(stderr, "cannot create %zu queues\n", queues);
        return 1;
    }
    const short multi_queue = queues > 1 ? IFF_MULTI_QUEUE : 0;
    owned_fd tapfds[HANDOVER_MAX_FDS];
    const char *step = nullptr;
    tapfds[0] = create_offload_tap(tapname, multi_queue, &step);
    const bool offloads = tapfds[0].valid();
    if (!offloads) {
        const char *offload_step = step;
        int offload_err = errno;
        // A failure that has nothing to do with the offloads (no
        // /dev/net/tun, a name in use, no permission) fails the plain
        // attempt too, which reports it as it always has.
        tapfds[0] = create_tap(tapname, IFF_TAP | IFF_NO_PI | multi_queue, &step);
        if (!tapfds[0].valid()) {
            perror(step);
            return 1;
        }
        fprintf(stderr, "tap offloads unavailable (%s: %s); carrying plain frames\n", offload_step,
                strerror(offload_err));
    }
    // The further queues, with what the first one has. The header size and
    // the offloads belong to the device; they are set on every queue all
    // the same, so that every descriptor is the same kind.
    for (size_t i = 1; i < queues; i++) {
        tapfds[i] = offloads ? create_offload_tap(tapname, multi_queue, &step)
                             : create_tap(tapname, IFF_TAP | IFF_NO_PI | multi_queue, &step);
        if (!tapfds[i].valid()) {
            perror(step);
            return 1;
        }
    }
    // Not persistent: the device lives as long as a descriptor refers to it,
    // which after the hand-over is the parent's copy.
    if (configure && configure_network(tapname, cfg) < 0)
        return 1;
    int fds[HANDOVER_MAX_FDS];
    for (size_t i = 0; i < queues; i++)
        fds[i] = tapfds[i].get();
    if (send_fds(pair_end.get(), fds, queues) < 0)
        return 1;
    char text[HANDOVER_FDS_TEXT_SIZE];
    format_fds(text, sizeof(text), fds, queues);
    fprintf(stderr, "sent tapfd=%s for %s\n", text, tapname);
    return 0;
}

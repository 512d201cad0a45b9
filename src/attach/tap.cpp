// The netns-mode child: enter the target's namespaces, create the TAP device
// there, optionally configure it, and hand its descriptor to the parent.
// Everything after the namespace entry happens inside the target.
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

// Creates the device with the virtio-net header and the offloads. Returns
// the descriptor, or none with errno set and *step naming the failed
// request; closing the only descriptor of a device that is not persistent
// removes it, so a plain one can take its name.
owned_fd create_offload_tap(const char *tapname, const char **step)
{
    owned_fd fd = create_tap(tapname, IFF_TAP | IFF_NO_PI | IFF_VNET_HDR, step);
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
              const char *tapname, bool configure, const network_config *cfg)
{
    owned_fd pair_end(sock);
    if (join_target_ns(target_pid, netns_path, userns_path, false) < 0)
        return 1;
    if (tapname == nullptr) {
        fprintf(stderr, "tapname is NULL\n");
        return 1;
    }
    const char *step = nullptr;
    owned_fd tapfd = create_offload_tap(tapname, &step);
    if (!tapfd.valid()) {
        const char *offload_step = step;
        int offload_err = errno;
        // A failure that has nothing to do with the offloads (no
        // /dev/net/tun, a name in use, no permission) fails the plain
        // attempt too, which reports it as it always has.
        tapfd = create_tap(tapname, IFF_TAP | IFF_NO_PI, &step);
        if (!tapfd.valid()) {
            perror(step);
            return 1;
        }
        fprintf(stderr, "tap offloads unavailable (%s: %s); carrying plain frames\n", offload_step,
                strerror(offload_err));
    }
    // Not persistent: the device lives as long as a descriptor refers to it,
    // which after the hand-over is the parent's copy.
    if (configure && configure_network(tapname, cfg) < 0)
        return 1;
    if (send_fd(pair_end.get(), tapfd.get()) < 0)
        return 1;
    fprintf(stderr, "sent tapfd=%d for %s\n", tapfd.get(), tapname);
    return 0;
}

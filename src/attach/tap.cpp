// The netns-mode child: enter the target's namespaces, create the TAP device
// there, optionally configure it, and hand its descriptor to the parent.
// Everything after the namespace entry happens inside the target.
#include "attach/tap.hpp"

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
#include "plan/owned_fd.hpp"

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
    owned_fd tapfd(open("/dev/net/tun", O_RDWR));
    if (!tapfd.valid()) {
        perror("open(\"/dev/net/tun\")");
        return 1;
    }

    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // The name is cut to IFNAMSIZ - 1 characters; the last byte stays 0.
    strncpy(ifr.ifr_name, tapname, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(tapfd.get(), TUNSETIFF, &ifr) < 0) {
        perror("ioctl(TUNSETIFF)");
        return 1;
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

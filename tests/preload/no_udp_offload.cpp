// A test hook loaded with LD_PRELOAD into the program under test: a
// TUNSETOFFLOAD request that asks for UDP segmentation offload fails with
// EINVAL, as on a kernel before Linux 6.2 (Debian 12's own). Everything
// else, the other offloads too, goes to the C library's ioctl.
#include <dlfcn.h>
#include <errno.h>
#include <linux/if_tun.h>
#include <stdarg.h>
#include <sys/ioctl.h>

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // TUN_F_USO4 and TUN_F_USO6, which older headers lack.
    if (request == TUNSETOFFLOAD && (reinterpret_cast<unsigned long>(arg) & 0x60) != 0) {
        errno = EINVAL;
        return -1;
    }
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}

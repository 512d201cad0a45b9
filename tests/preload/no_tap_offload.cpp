// A test hook loaded with LD_PRELOAD into the program under test: every
// TUNSETOFFLOAD request fails with EINVAL, as on a kernel or in a sandbox
// that refuses TAP offloads. Everything else goes to the C library's ioctl.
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
    if (request == TUNSETOFFLOAD) {
        errno = EINVAL;
        return -1;
    }
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}

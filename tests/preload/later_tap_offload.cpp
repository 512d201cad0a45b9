// A test hook loaded with LD_PRELOAD into the program under test: in each
// process the first TUNSETOFFLOAD request goes through and every later one
// fails with EINVAL, as if a later queue of a multi-queue device refused a
// setting that the first one took. With TW_LATER_OFFLOAD=udp only the
// requests that ask for UDP segmentation offload are counted and refused
// so; every other request goes to the C library's ioctl.
#include <dlfcn.h>
#include <errno.h>
#include <linux/if_tun.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // Copied by fork: the child and the parent count their own requests.
    static int seen = 0;
    if (request == TUNSETOFFLOAD) {
        const char *only = getenv("TW_LATER_OFFLOAD");
        // TUN_F_USO4 and TUN_F_USO6, which older headers lack.
        bool udp = (reinterpret_cast<unsigned long>(arg) & 0x60) != 0;
        if ((only == nullptr || strcmp(only, "udp") != 0 || udp) && seen++ > 0) {
            errno = EINVAL;
            return -1;
        }
    }
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}

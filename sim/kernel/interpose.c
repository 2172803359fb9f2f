/* drmOpenWithType and ioctl of the process: the simulated kernel answers for
 * its own render node; everything else goes to libdrm and the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

int orq_sim_kernel_owns(int fd);
int orq_sim_kernel_serve(unsigned long request, void* argument);
int orq_sim_kernel_open(const char* name, const char* busid, int type);

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*drm_open_fn)(const char*, const char*, int);

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (orq_sim_kernel_owns(fd)) {
    int result = orq_sim_kernel_serve(request, argument);
    if (result < 0) {
      errno = -result;
      return -1;
    }
    return result;
  }
  /* What the kernel answers for a descriptor that cannot exist. Said here
   * because a user-mode emulator may judge the request number first. */
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  static ioctl_fn next;
  if (!next) next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, argument);
}

int drmOpenWithType(const char* name, const char* busid, int type) {
  if (name && strcmp(name, "orq_drm") == 0) {
    int fd = orq_sim_kernel_open(name, busid, type);
    if (fd >= 0) return fd;
    errno = -fd;
    return -1;
  }
  /* Other drivers are opened by the real libdrm when it is loaded. */
  drm_open_fn next = (drm_open_fn)dlsym(RTLD_NEXT, "drmOpenWithType");
  if (next && next != drmOpenWithType) return next(name, busid, type);
  errno = ENODEV;
  return -1;
}

/* arc4random for executables linked with -static-libstdc++.
 *
 * The static C++ runtime of Debian 12 (built against glibc 2.36) calls
 * arc4random for std::random_device, which glibc exports only since 2.36 and
 * would make the executable refuse to start on older systems (Ubuntu 22.04:
 * 2.35, RHEL 9: 2.34). This definition, linked into the executable, takes its
 * place: the same contract (a uniformly random 32-bit value from the kernel's
 * generator, never a failure), from getrandom(2) and, on kernels without it,
 * /dev/urandom. There is no weaker fallback: without either the process stops.
 * Hidden: it serves this executable's own objects only, and the shared
 * libraries loaded beside it keep the system's. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

static int fill_from_urandom(unsigned char* p, size_t n) {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return -1;
    }
    p += got;
    n -= (size_t)got;
  }
  close(fd);
  return 0;
}

__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t value;
  unsigned char* p = (unsigned char*)&value;
  size_t n = sizeof value;
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (errno == ENOSYS && fill_from_urandom(p, n) == 0) return value;
      abort();
    }
    p += got;
    n -= (size_t)got;
  }
  return value;
}

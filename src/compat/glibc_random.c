/* Linked only into the release build (cmake/dist.cmake). The static
 * libxcrypt (salt bytes) and libstdc++ (std::random_device) built against
 * Debian 12's glibc call arc4random_buf and arc4random, which glibc added in
 * 2.36; everything else in the archive needs 2.35 at most. Defining them here
 * binds those calls at link time, so the archive runs on glibc 2.35
 * (Ubuntu 22.04). Hidden, so not exported: glibc and the shared libraries
 * keep their own. Both draw from getrandom(2), as glibc's versions do. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/types.h>

__attribute__((visibility("hidden"))) void arc4random_buf(void* buf, size_t n) {
  unsigned char* p = buf;
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      /* glibc ends the process too when the kernel gives no randomness:
       * a salt or seed must never be predictable. */
      abort();
    }
    p += got;
    n -= (size_t)got;
  }
}

__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t v;
  arc4random_buf(&v, sizeof v);
  return v;
}

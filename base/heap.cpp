#include "base/heap.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base::heap {

void LimitArenas(int n) {
#if defined(__GLIBC__)
  (void)mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void ReleaseFree() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace base::heap

#include "base/heap.h"

#include <atomic>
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

namespace {

std::atomic<size_t>& dropped() {
  static std::atomic<size_t> bytes{0};
  return bytes;
}

}  // namespace

void NoteDropped(size_t bytes) { dropped().fetch_add(bytes, std::memory_order_relaxed); }

bool ReleaseAfterBurst(size_t threshold) {
  if (dropped().load(std::memory_order_relaxed) < threshold) return false;
  dropped().store(0, std::memory_order_relaxed);
  ReleaseFree();
  return true;
}

}  // namespace base::heap

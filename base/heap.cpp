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
  // What was counted at the previous call: unchanged since then means the
  // burst is over, and its tail (less than the threshold, after the last
  // release) would otherwise stay resident until the next burst.
  static std::atomic<size_t> previous{0};
  const size_t now = dropped().load(std::memory_order_relaxed);
  const bool ended = now >= threshold / 16 && now == previous.load(std::memory_order_relaxed);
  if (now < threshold && !ended) {
    previous.store(now, std::memory_order_relaxed);
    return false;
  }
  dropped().fetch_sub(now, std::memory_order_relaxed);
  previous.store(0, std::memory_order_relaxed);
  ReleaseFree();
  return true;
}

}  // namespace base::heap

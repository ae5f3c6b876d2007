// Replacement global operators new and delete that count the heap in use.
//
// A program may define them once and never inline, so they cannot live in a header that each
// benchmark includes: they are here, in one file of their own, built as an object library
// (bench_heap_count). An object library puts this file into every binary that links it, while
// a member of a static archive would be linked only if it happened to define a symbol still
// missing when the archive was read; and a binary that does not link it keeps the plain
// allocator, so its timings pay nothing for the count.

#include "bench/support/heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> gHeapInUse{0};
}

namespace bench {
int64_t HeapInUse() { return gHeapInUse.load(); }
}  // namespace bench

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gHeapInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gHeapInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

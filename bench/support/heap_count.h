#pragma once
// Heap bytes in use in this process, for the benchmarks' memory figures. The count comes from
// replacement global operators new and delete, so it exists only in a binary that links the
// bench_heap_count library (see heap_count.cc); it may be read from any thread.

#include <cstdint>

namespace bench {

// Usable bytes of every block that operator new has handed out and operator delete has not yet
// taken back. Blocks from malloc itself are not counted.
int64_t HeapInUse();

}  // namespace bench

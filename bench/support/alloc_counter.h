// Heap allocation counter for the benchmarks: linking this library replaces
// every form of the global operator new with a malloc-based one that counts
// calls, so a benchmark can report allocations per call of the code it times.
// Process-wide; any thread may allocate, the count is atomic.
#pragma once

namespace vopa_bench {

// operator new calls in this process so far.
long AllocationCount();

}  // namespace vopa_bench

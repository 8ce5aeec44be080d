// Allocation counting for the benchmarks that promise no allocation per
// block: linking counting_allocator.cc replaces the C allocator and the
// global operator new/delete of the program with versions that count while
// counting is on.
#pragma once

namespace bench_support {

// Sets the count to 0 and counts from now on.
void StartCountingAllocations();
// Stops counting; returns the allocations since the start.
long StopCountingAllocations();

}  // namespace bench_support

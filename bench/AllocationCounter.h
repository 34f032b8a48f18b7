#pragma once
// Every heap allocation in a benchmark program, counted: a benchmark reports
// them per call beside its time, so a string or vector slipping into a hot
// path shows. Link AllocationCounter.cpp into the program to count.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace pellix::bench {

// operator new calls (our side is C++), and malloc-family calls (what C
// libraries use, and what operator new ends in).
std::uint64_t NewCalls();
std::uint64_t MallocCalls();

// Sets the counters "new/call" and "malloc/call" of a benchmark to the
// allocations made between its construction and its destruction.
class AllocationCounters {
 public:
  explicit AllocationCounters(benchmark::State& state)
      : state_(state), new_(NewCalls()), malloc_(MallocCalls()) {}
  ~AllocationCounters() {
    state_.counters["new/call"] = benchmark::Counter(static_cast<double>(NewCalls() - new_),
                                                     benchmark::Counter::kAvgIterations);
    state_.counters["malloc/call"] = benchmark::Counter(
        static_cast<double>(MallocCalls() - malloc_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t new_;
  std::uint64_t malloc_;
};

}  // namespace pellix::bench

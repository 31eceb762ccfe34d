#pragma once
// What the benchmark programs measure with: elapsed wall time and the
// process's peak resident memory.

#include <sys/resource.h>

#include <chrono>

namespace qh::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds from `start` until now.
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's largest resident set so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The same in MiB, as the benchmarks report it.
inline double peak_rss_mib() { return static_cast<double>(peak_rss_kib()) / 1024.0; }

}  // namespace qh::bench

#pragma once
// Running many independent jobs on a few threads at once.

#include <cstddef>
#include <functional>

namespace qh {

// Runs `job(i)` for every i below `count` on at most `threads` threads, the
// calling one among them, and returns when every job has ended. Jobs are
// handed out in the order of i as threads come free. When the system refuses
// a thread, the threads already running (the caller at least) do the rest.
// A job must not throw.
void for_each_in_parallel(size_t count, size_t threads, const std::function<void(size_t)>& job);

// The threads worth running for jobs that mix file work and computing: the
// processors of this machine, at least 1, at most `cap`.
size_t parallel_threads(size_t cap);

}  // namespace qh

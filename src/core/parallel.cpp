/*
 * Helper threads and the calling thread share one atomic counter, and each takes the next index
 * from it until the count is passed. The caller joins every helper before returning, so `job` and
 * `next` live long enough for all of them.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace qh {

void for_each_in_parallel(size_t count, size_t threads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
  };
  std::vector<std::thread> helpers;
  // The caller is one of the threads: for count 10 and threads 4 this starts 3 helpers. For count
  // 2 it starts 1, and for count 0 it starts none.
  const size_t wanted = std::min(count, std::max<size_t>(threads, 1)) - (count == 0 ? 0 : 1);
  helpers.reserve(wanted);
  for (size_t t = 0; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads do the same work, only later.
      break;
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
}

size_t parallel_threads(size_t cap) {
  const size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<size_t>(processors, 1, std::max<size_t>(cap, 1));
}

}  // namespace qh

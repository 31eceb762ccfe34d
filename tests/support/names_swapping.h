#pragma once
// Two names of one folder exchanged over and over by a thread (renameat2
// with RENAME_EXCHANGE, so that something stands at each name at every
// moment), for tests of what a walk through one of them meets while it
// changes: a folder swapped for a link, or for another folder. The thread
// pauses briefly after each exchange, so that it lands inside walks even
// when it shares one processor with them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace qh::test {

class NamesSwapping {
 public:
  // Starts exchanging `a` and `b` in `dir`; throws when the first exchange
  // fails.
  NamesSwapping(const std::filesystem::path& dir, std::string a, std::string b);
  // Stops the thread and puts the names back as they were.
  ~NamesSwapping();
  NamesSwapping(const NamesSwapping&) = delete;
  NamesSwapping& operator=(const NamesSwapping&) = delete;

  // How many exchanges were made so far, the first one included.
  uint64_t swaps() const;
  // Whether a test may still go on meeting the change. A look that meets it
  // needs an exchange to land between two of its system calls, and on a
  // busy machine the thread that exchanges may wait long for its turn: a
  // test goes on until it met the change as often as it needs, and this
  // limit, far past what any machine takes, only ends a broken exchange
  // that would otherwise loop for ever.
  bool within_limit() const;

 private:
  std::filesystem::path dir_;
  std::string a_;
  std::string b_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> swaps_{0};
  std::chrono::steady_clock::time_point give_up_;
  std::thread thread_;
};

}  // namespace qh::test

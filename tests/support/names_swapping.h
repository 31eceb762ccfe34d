#pragma once
// Two names of one folder exchanged over and over by a thread (renameat2
// with RENAME_EXCHANGE, so that something stands at each name at every
// moment), for tests of what a walk through one of them meets while it
// changes: a folder swapped for a link, or for another folder.

#include <atomic>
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

 private:
  std::filesystem::path dir_;
  std::string a_;
  std::string b_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace qh::test

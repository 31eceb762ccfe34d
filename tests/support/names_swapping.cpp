#include "support/names_swapping.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace qh::test {

namespace {

namespace fs = std::filesystem;

bool exchange_names(const fs::path& dir, const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, (dir / a).c_str(), AT_FDCWD, (dir / b).c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

NamesSwapping::NamesSwapping(const fs::path& dir, std::string a, std::string b)
    : dir_(dir), a_(std::move(a)), b_(std::move(b)) {
  if (!exchange_names(dir_, a_, b_)) throw std::system_error(errno, std::generic_category(), "renameat2");
  swaps_.store(1);
  give_up_ = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  thread_ = std::thread([this] {
    while (!done_.load()) {
      if (exchange_names(dir_, a_, b_)) swaps_.fetch_add(1);
      // A thread that keeps running is set aside only when its time is up,
      // and seldom just then inside a look of a few system calls. A
      // thread that wakes takes the processor at once, wherever a look
      // sharing it stands: so that exchanges land inside looks on a machine
      // with no processor to spare too, this one sleeps after each.
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
  });
}

uint64_t NamesSwapping::swaps() const { return swaps_.load(); }

bool NamesSwapping::within_limit() const { return std::chrono::steady_clock::now() < give_up_; }

NamesSwapping::~NamesSwapping() {
  done_.store(true);
  thread_.join();
  if (swaps_.load() % 2 == 1) exchange_names(dir_, a_, b_);
}

}  // namespace qh::test

#pragma once
// Collects the debug records written while it lives, for tests that check
// what a failure leaves behind.

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace qh::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The debug records so far, in order.
  std::vector<std::string> debug_records() const;
  // How many debug records hold every one of `parts`.
  size_t count_with(std::initializer_list<std::string_view> parts) const;
  // Every debug record, one a line, for failure messages.
  std::string dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  LogObserver observer_;
  const LogObserver* previous_ = nullptr;
};

}  // namespace qh::test

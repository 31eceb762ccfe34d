/*
 * Keeps every Debug-level log message while a LogCapture lives, by installing its observer in
 * place of the current one and putting the previous one back on destruction. Messages are copied
 * under a mutex, so the observer may run on other threads while a test reads the records.
 */
#include "support/log_capture.h"

namespace qh::test {

LogCapture::LogCapture()
    : observer_([this](LogLevel level, std::string_view message) {
        if (level != LogLevel::Debug) return;
        std::lock_guard<std::mutex> lock(mu_);
        records_.emplace_back(message);
      }) {
  previous_ = log_swap_observer(&observer_);
}

LogCapture::~LogCapture() { log_swap_observer(previous_); }

std::vector<std::string> LogCapture::debug_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// A record counts only when it contains all parts; an empty list matches every record.
size_t LogCapture::count_with(std::initializer_list<std::string_view> parts) const {
  size_t n = 0;
  for (const std::string& r : debug_records()) {
    bool all = true;
    for (std::string_view p : parts) all = all && r.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const std::string& r : debug_records()) out += r + "\n";
  return out;
}

}  // namespace qh::test

#include "logging/logging.h"

#include <atomic>
#include <cstdio>

#include "logging/log_record_format.h"
#include "logging/log_settings.h"

namespace qh {

namespace {

// Filled at most once and never freed: records may be written from any
// thread until the process ends.
std::atomic<LogSettings*> g_settings{nullptr};
std::atomic<const LogObserver*> g_observer{nullptr};

}  // namespace

void logging_setup(std::optional<LogFormat> cli_format, const std::filesystem::path& data_home) {
  if (g_settings.load(std::memory_order_acquire) != nullptr) return;
  auto fresh = std::make_unique<LogSettings>(log_settings_from_env(cli_format, data_home, stderr));
  LogSettings* expected = nullptr;
  if (g_settings.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    fresh.release();
  }
  // Otherwise another set-up won; `fresh` and its file are dropped here.
}

void log_record(LogLevel level, std::string_view message) {
  if (const LogObserver* o = g_observer.load(std::memory_order_acquire)) (*o)(level, message);
  LogSettings* s = g_settings.load(std::memory_order_acquire);
  if (s == nullptr) return;
  log_write(*s, stderr, level, message);
}

bool log_enabled(LogLevel level) {
  if (g_observer.load(std::memory_order_acquire) != nullptr) return true;
  const LogSettings* s = g_settings.load(std::memory_order_acquire);
  return s != nullptr && log_level_admits(s->threshold, level);
}

const LogObserver* log_swap_observer(const LogObserver* observer) {
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

}  // namespace qh

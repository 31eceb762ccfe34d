#pragma once
// What a caller of scheduler start-up keeps between calls: the data home
// (where the socket folder's last fallback is), the store directory, the
// program to start, and the last start error, which the status shown to
// tools falls back to when no scheduler answers.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qh {

class SchedulerLauncher {
 public:
  SchedulerLauncher(std::filesystem::path data_home, std::filesystem::path dir, std::filesystem::path executable)
      : data_home_(std::move(data_home)), dir_(std::move(dir)), executable_(std::move(executable)) {}

  const std::filesystem::path& data_home() const { return data_home_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& executable() const { return executable_; }

  std::optional<std::string> last_start_error() const {
    std::lock_guard lock(mutex_);
    return last_start_error_;
  }
  // Set by a failed start, cleared (nothing) by a successful one.
  void set_last_start_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    last_start_error_ = std::move(error);
  }

 private:
  std::filesystem::path data_home_;
  std::filesystem::path dir_;
  std::filesystem::path executable_;
  mutable std::mutex mutex_;
  std::optional<std::string> last_start_error_;
};

}  // namespace qh

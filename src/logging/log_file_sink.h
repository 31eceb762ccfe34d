#pragma once
// The optional log file: private, appended to, and rotated by size.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

class LogFileSink {
 public:
  // Creates the directory (0700, also fixed when it exists), opens the file
  // for appending (0600, also fixed when it exists) and reads its size. A
  // symbolic link is refused in place of the directory as well as of the
  // file: the log, and the mode change, never land elsewhere.
  static Result<std::unique_ptr<LogFileSink>> open(const std::filesystem::path& path,
                                                   uint64_t max_bytes, uint32_t keep);
  ~LogFileSink();
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  // Appends one whole record. When it would take the file past the rotation
  // size, the file becomes "<name>.1" (older ones move up, those beyond the
  // number kept are removed) and a new file is started. The first failure is
  // returned and the sink writes nothing afterwards.
  Status write(std::string_view record);

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFileSink(std::filesystem::path path, uint64_t max_bytes, uint32_t keep, UniqueFd dir_fd, UniqueFd fd,
              uint64_t size);
  Status rotate();

  std::mutex mu_;
  std::filesystem::path path_;
  UniqueFd dir_fd_;  // the directory checked at opening; rotation works inside it
  uint64_t max_bytes_;
  uint32_t keep_;
  UniqueFd fd_;
  uint64_t size_;
  bool disabled_ = false;
};

// "<path>.<n>", the n-th older file of a rotated log.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, uint32_t n);

}  // namespace qh

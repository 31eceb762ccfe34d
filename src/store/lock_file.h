#pragma once
// Advisory whole-file locks on ".lock" files, taken at once or waited for.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

// Holds the lock until dropped (or the process ends).
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(UniqueFd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

struct LockFileMessages {
  std::string not_regular;  // the path is not a regular file
  std::string busy;         // another holder has it, or locking failed
};

// Opens the file for writing (created 0600, never truncated, a symbolic link
// refused, no blocking on the open) and takes an exclusive lock without
// waiting. Nothing is written to the file.
Result<HeldLock> try_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);
// The same, but a lock that cannot be taken at once (another holder has it)
// is no error: nothing is handed back. Only opening the file can fail.
Result<std::optional<HeldLock>> try_lock_file_if_free(const std::filesystem::path& path,
                                                      const LockFileMessages& messages);
// The same, but waits while another holder has the lock; `busy` is the
// message when locking fails.
Result<HeldLock> wait_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);

// The same file checks, but waits up to `limit` for the lock, queued in the
// kernel with the other waiters so that one busy holder after another cannot
// keep a waiter out; past the limit, fails with `messages.busy`.
Result<HeldLock> wait_lock_file(const std::filesystem::path& path, std::chrono::milliseconds limit,
                               const LockFileMessages& messages);

}  // namespace qh

#pragma once
// Advisory whole-file locks on ".lock" files, taken without waiting.

#include <filesystem>
#include <string>

#include "core/result.h"

namespace qh {

// Holds the lock until dropped (or the process ends).
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}
  ~HeldLock() { release(); }
  HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

struct LockFileMessages {
  std::string not_regular;  // the path is not a regular file
  std::string busy;         // another holder has it, or locking failed
};

// Opens the file for writing (created 0600, never truncated, a symbolic link
// refused, no blocking on the open) and takes an exclusive lock without
// waiting. Nothing is written to the file.
Result<HeldLock> try_lock_file(const std::filesystem::path& path, const LockFileMessages& messages);

}  // namespace qh

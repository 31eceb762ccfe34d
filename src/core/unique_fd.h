#pragma once
// Owns one file descriptor and closes it when dropped.

#include <unistd.h>

#include <utility>

namespace qh {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`. A failed close is
  // ignored: the descriptor is gone either way on Linux and there is nothing
  // useful a caller could do.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns what close returned, for a writer that must know
  // its data reached the file rather than lose the failure in a destructor.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace qh

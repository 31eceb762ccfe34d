#pragma once
// Descriptor-level helpers shared by the ledger's readers and writers.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace qh {

// Owns one open descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Calls `on_line` for every line of the open file (read through an 8 KiB
// buffer; the line feed and one carriage return before it removed; a last
// line without a line feed counts). A read error is returned as the
// operating-system error.
Status for_each_line(int fd, const std::function<void(std::string_view)>& on_line);

// Writes every byte, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace qh

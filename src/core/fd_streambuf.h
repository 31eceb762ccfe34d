#pragma once
// An output stream buffer on a descriptor that remembers why a write
// failed, so the end of a command can say what happened to its output
// instead of finding only a failed stream.

#include <optional>
#include <streambuf>
#include <string>

#include "base/app_error.h"

namespace qh {

class FdStreamBuf : public std::streambuf {
 public:
  // A buffer size of 0 writes everything at once, as standard error wants.
  explicit FdStreamBuf(int fd, size_t buffer_size = 64 * 1024);
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  ~FdStreamBuf() override;

  // The first failed write; once one failed, later output is dropped.
  const std::optional<AppError>& error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool flush_buffer();
  bool write_out(const char* data, size_t size);

  int fd_;
  std::string buffer_;
  std::optional<AppError> error_;
};

}  // namespace qh

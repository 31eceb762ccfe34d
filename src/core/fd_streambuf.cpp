/*
 * Buffers stream output in a fixed string and writes it to the descriptor with write_all,
 * recording the first failure. After a failure, write_out refuses every later write. overflow,
 * xsputn and sync all drain through flush_buffer, and the destructor flushes whatever is left.
 */
#include "core/fd_streambuf.h"

#include <string_view>

#include "core/fd_io.h"

namespace qh {

FdStreamBuf::FdStreamBuf(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size, '\0') {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdStreamBuf::~FdStreamBuf() { flush_buffer(); }

bool FdStreamBuf::write_out(const char* data, size_t size) {
  if (error_) return false;
  Status written = write_all(fd_, std::string_view(data, size));
  if (!written.ok()) {
    error_ = written.error();
    return false;
  }
  return true;
}

bool FdStreamBuf::flush_buffer() {
  const size_t pending = static_cast<size_t>(pptr() - pbase());
  // The put area is reset before the write, so a failed flush drops the pending bytes instead of
  // keeping them for a retry.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return pending == 0 || write_out(buffer_.data(), pending);
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (!flush_buffer()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  // With a zero-size buffer the put area is always empty, so every character arrives here and is
  // written on its own.
  if (buffer_.empty()) {
    const char c = traits_type::to_char_type(ch);
    return write_out(&c, 1) ? ch : traits_type::eof();
  }
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  const auto size = static_cast<size_t>(n);
  if (size <= static_cast<size_t>(epptr() - pptr())) {
    traits_type::copy(pptr(), s, size);
    pbump(static_cast<int>(n));
    return n;
  }
  // Larger than the room left: what is buffered goes first, then this.
  if (!flush_buffer() || !write_out(s, size)) return 0;
  return n;
}

int FdStreamBuf::sync() { return flush_buffer() ? 0 : -1; }

}  // namespace qh

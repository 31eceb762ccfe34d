/*
 * Streams a regular file to a sink in pieces checked as UTF-8. Each read is appended after the
 * bytes carried over from the previous one, and complete_prefix finds where the last whole
 * character ends. That prefix is validated and handed on, and the trailing bytes of any unfinished
 * character are carried into the next round. A carry still left at end of file fails as invalid
 * UTF-8.
 */
#include "core/utf8_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd_io.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace qh {

namespace {

constexpr size_t kUtf8ReadChunk = 1 << 20;

// Where the last complete character of the bytes ends.
size_t complete_prefix(std::string_view bytes) {
  const size_t n = bytes.size();
  // Only the last three bytes are examined, so a complete 4-byte character falls through to return
  // n. For bytes ending in E2 82, the lead byte E2 at back 2 needs 3 bytes, so the cut is at n -
  // 2.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for its lead
    size_t need = 1;
    if (b >= 0xF0) {
      need = 4;
    } else if (b >= 0xE0) {
      need = 3;
    } else if (b >= 0xC0) {
      need = 2;
    }
    return back < need ? n - back : n;
  }
  return n;
}

}  // namespace

AppError invalid_utf8_error() { return AppError("stream did not contain valid UTF-8"); }

Status stream_utf8_file(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink) {
  // O_NONBLOCK keeps open from waiting on a FIFO before the type test below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return AppError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return AppError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return AppError("not a regular file");
  std::string buf;
  std::string carry;
  for (;;) {
    buf.assign(carry);
    const size_t have = buf.size();
    buf.resize(have + kUtf8ReadChunk);
    const ssize_t n = read_some(fd.get(), buf.data() + have, kUtf8ReadChunk);
    if (n < 0) return AppError::from_errno(errno);
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) {
      if (!buf.empty()) return invalid_utf8_error();  // a character cut off by the end
      return ok_status();
    }
    const size_t ready = complete_prefix(buf);
    const std::string_view piece(buf.data(), ready);
    if (!is_valid_utf8(piece)) return invalid_utf8_error();
    if (!piece.empty()) sink(piece);
    carry.assign(buf, ready, std::string::npos);
  }
}

}  // namespace qh

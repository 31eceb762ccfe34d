#include "core/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/fd_io.h"

namespace qh {

namespace {

// Large enough that reading costs few system calls; the buffer grows only
// for a line that does not fit.
constexpr size_t kInitialCapacity = 1 << 20;
constexpr size_t kMinRead = 64 << 10;

// A buffer of `cap` bytes and the padding after them. Only the padding is
// cleared: the rest is filled by reads before it is looked at, and clearing
// a megabyte that is about to be overwritten is a good part of reading a
// short file.
std::unique_ptr<char[]> padded_buffer(size_t cap) {
  auto buf = std::make_unique_for_overwrite<char[]>(cap + LineReader::kPadding);
  std::memset(buf.get() + cap, 0, LineReader::kPadding);
  return buf;
}

}  // namespace

Result<LineReader> LineReader::open(const std::filesystem::path& path, size_t max_line, FinalLink final_link) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  const int no_follow = final_link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (!fd.valid()) return AppError::from_errno(errno);
  return from_fd(std::move(fd), max_line);
}

Result<LineReader> LineReader::from_fd(UniqueFd fd, size_t max_line) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return AppError::from_errno(EISDIR);
    return AppError("not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  LineReader r;
  r.fd_ = std::move(fd);
  r.max_line_ = max_line;
  r.cap_ = kInitialCapacity;
  r.buf_ = padded_buffer(r.cap_);
  return r;
}

LineReader LineReader::from_text(std::string_view text, size_t max_line) {
  LineReader r;
  r.max_line_ = max_line;
  r.cap_ = text.size();
  r.buf_ = std::make_unique<char[]>(r.cap_ + kPadding);
  if (!text.empty()) std::memcpy(r.buf_.get(), text.data(), text.size());
  std::memset(r.buf_.get() + r.cap_, 0, kPadding);
  r.end_ = text.size();
  r.eof_ = true;
  return r;
}

LineReader::LineReader(LineReader&& other) noexcept { *this = std::move(other); }

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    buf_ = std::move(other.buf_);
    cap_ = std::exchange(other.cap_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    scanned_ = std::exchange(other.scanned_, 0);
    base_offset_ = std::exchange(other.base_offset_, 0);
    eof_ = std::exchange(other.eof_, true);
    max_line_ = other.max_line_;
    discarding_ = std::exchange(other.discarding_, false);
    discard_offset_ = other.discard_offset_;
  }
  return *this;
}

Status LineReader::fill() {
  // Keep the unread part at the front, and make room for at least one read.
  if (begin_ > 0) {
    const size_t live = end_ - begin_;
    if (live > 0) std::memmove(buf_.get(), buf_.get() + begin_, live);
    base_offset_ += begin_;
    scanned_ -= begin_;
    begin_ = 0;
    end_ = live;
  }
  if (cap_ - end_ < kMinRead) {
    const size_t new_cap = cap_ * 2 > end_ + kMinRead ? cap_ * 2 : end_ + kMinRead;
    auto bigger = padded_buffer(new_cap);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = new_cap;
  }
  const ssize_t n = read_some(fd_.get(), buf_.get() + end_, cap_ - end_);
  if (n < 0) return AppError::from_errno(errno);
  if (n == 0) eof_ = true;
  end_ += static_cast<size_t>(n);
  return ok_status();
}

Result<std::optional<LineReader::Line>> LineReader::next() {
  for (;;) {
    const char* data = buf_ ? buf_.get() : nullptr;
    if (scanned_ < begin_) scanned_ = begin_;
    if (end_ > scanned_) {
      const void* nl = std::memchr(data + scanned_, '\n', end_ - scanned_);
      if (nl != nullptr) {
        const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
        Line line;
        if (discarding_) {
          line.offset = discard_offset_;
          line.oversized = true;
          discarding_ = false;
        } else if (pos - begin_ > max_line_) {
          line.offset = base_offset_ + begin_;
          line.oversized = true;
        } else {
          line.offset = base_offset_ + begin_;
          line.raw = std::string_view(data + begin_, pos + 1 - begin_);
          size_t text_end = pos;
          if (text_end > begin_ && data[text_end - 1] == '\r') --text_end;
          line.text = std::string_view(data + begin_, text_end - begin_);
        }
        begin_ = pos + 1;
        scanned_ = begin_;
        return std::optional<Line>(line);
      }
      scanned_ = end_;
    }
    if (!discarding_ && end_ - begin_ > max_line_) {
      // Too long to hold: drop what is read of it and skip to its end.
      discarding_ = true;
      discard_offset_ = base_offset_ + begin_;
    }
    if (discarding_) {
      base_offset_ += end_;
      begin_ = end_ = scanned_ = 0;
    }
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        Line line;
        line.offset = discard_offset_;
        line.oversized = true;
        return std::optional<Line>(line);
      }
      if (begin_ >= end_) return std::optional<Line>();
      // The last piece without a line end; the padding after it is readable.
      Line line;
      line.offset = base_offset_ + begin_;
      line.raw = std::string_view(data + begin_, end_ - begin_);
      line.text = line.raw;
      begin_ = end_;
      scanned_ = end_;
      return std::optional<Line>(line);
    }
    QH_TRY_STATUS(fill());
  }
}

Result<std::string> LineReader::read_at(uint64_t offset, size_t len) const {
  if (!fd_) return AppError("no file to read from");
  return qh::read_at(fd_.get(), offset, len);
}

}  // namespace qh

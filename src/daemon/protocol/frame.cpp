/*
 * Reads and writes line-delimited frames on daemon sockets. FrameReader keeps a window [begin_,
 * end_) over its buffer, refills it on demand and cuts one frame at each line feed. Writers append
 * the line feed and send the whole frame. Frames are capped at kDaemonFrameLimit bytes including
 * the line feed, and the ConnectionWriter functions hold its mutex so that concurrent writers
 * never interleave lines.
 */
#include "daemon/protocol/frame.h"

#include <cerrno>
#include <cstring>

#include "core/fd_io.h"

namespace qh {

Result<size_t> FrameReader::fill() {
  // Moves the unread bytes to the front before reading, so the free room at the end is as large as
  // it can be.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  char* into = buffer_.data() + end_;
  const size_t room = buffer_.size() - end_;
  if (deadline_) {
    QH_TRY_ASSIGN(got, read_some_until(fd_, into, room, *deadline_));
    end_ += got;
    return got;
  }
  const ssize_t n = read_some(fd_, into, room);
  if (n < 0) return AppError::from_errno(errno);
  end_ += static_cast<size_t>(n);
  return static_cast<size_t>(n);
}

Result<std::optional<std::string>> FrameReader::read_frame() {
  std::string frame;
  while (true) {
    if (begin_ == end_) {
      QH_TRY_ASSIGN(got, fill());
      if (got == 0) {
        if (frame.empty()) return std::optional<std::string>();
        return AppError("unexpected end of file").with_payload(FrameStreamEnded{});
      }
    }
    // Scans at most `room` bytes, so a frame never grows past the limit. A line feed beyond the
    // limit is never seen, and the frame fails as too large.
    const size_t room = kDaemonFrameLimit - frame.size();
    const size_t avail = std::min(end_ - begin_, room);
    const char* start = buffer_.data() + begin_;
    const void* lf = std::memchr(start, '\n', avail);
    // The line feed is kept as the frame's last byte.
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    frame.append(start, take);
    begin_ += take;
    if (lf) return std::optional<std::string>(std::move(frame));
    if (frame.size() >= kDaemonFrameLimit) return AppError::from_daemon(DaemonError::frame_too_large());
  }
}

Status write_frame(int fd, std::string text) {
  // The check leaves room for the added line feed, so a written frame is at most kDaemonFrameLimit
  // bytes.
  if (text.size() >= kDaemonFrameLimit) return AppError::from_daemon(DaemonError::frame_too_large());
  text.push_back('\n');
  return write_all(fd, text);
}

Status daemon_write_request(int fd, const Request& request) {
  QH_TRY_ASSIGN(text, request_to_json(request));
  return write_frame(fd, std::move(text));
}

Status daemon_write_event(ConnectionWriter& writer, const Response& response) {
  std::lock_guard lock(writer.mutex_);
  QH_TRY_ASSIGN(text, response_to_json(response));
  return write_frame(writer.fd_.get(), std::move(text));
}

Status daemon_write_frames(ConnectionWriter& writer, std::string_view frames) {
  std::lock_guard lock(writer.mutex_);
  return write_all(writer.fd_.get(), frames);
}

}  // namespace qh

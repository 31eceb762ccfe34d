#pragma once
// Frames on the daemon socket: one JSON text and a line feed, at most
// 1,048,576 bytes with the line feed. The same rule both ways.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/unique_fd.h"
#include "daemon/protocol/request.h"
#include "daemon/protocol/response.h"

namespace qh {

// Carried (AppError::payload) by the errors that say the peer ended the
// connection: before a frame began or inside one.
struct FrameStreamEnded {};

// Reads frames from a connection through an 8 KiB buffer; bytes after a
// frame's line feed stay for the next frame. Does not own the descriptor.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame with its line feed; nothing when the peer closed before
  // sending any byte of one. Errors: "unexpected end of file" (closed inside
  // a frame; it carries FrameStreamEnded), FrameTooLarge (no line feed within
  // the limit), the time-out error (ETIMEDOUT) past the deadline, or the
  // read's operating-system error.
  Result<std::optional<std::string>> read_frame();

  // Until the next call, reading ends at `deadline` however many pieces a
  // frame comes in; nothing removes the bound.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

 private:
  // Reads more into the buffer: the count, 0 at end of file.
  Result<size_t> fill();

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string buffer_ = std::string(8192, '\0');
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Appends the line feed to a message's JSON text and writes it whole; a text
// of 1,048,576 bytes or more is refused with FrameTooLarge before anything is
// written.
Status write_frame(int fd, std::string text);

// Builds a request's frame and writes it. Takes no lock: a caller sharing the
// socket between threads holds its own around each call.
Status daemon_write_request(int fd, const Request& request);

// The write side of one accepted connection, shared by the thread serving it
// and its attached-client writer. Responses are written whole under its lock.
class ConnectionWriter {
 public:
  explicit ConnectionWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  friend Status daemon_write_event(ConnectionWriter& writer, const Response& response);
  friend Status daemon_write_frames(ConnectionWriter& writer, std::string_view frames);
  std::mutex mutex_;
  UniqueFd fd_;
};

// Writes one response as one frame under the connection's lock. Nothing is
// written when the response cannot be serialised or is too large.
Status daemon_write_event(ConnectionWriter& writer, const Response& response);
// Writes frames built by the caller (each a JSON text within the frame
// limit and its line feed) under the connection's lock, in one go.
Status daemon_write_frames(ConnectionWriter& writer, std::string_view frames);

}  // namespace qh

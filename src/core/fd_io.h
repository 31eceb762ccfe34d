#pragma once
// Work on an open descriptor that retries interruptions and short transfers:
// whole reads and writes, lines, and the file's mode.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qh {

// One read of up to `want` bytes, retried while interrupted: the count (0 at
// end of file), or -1 with errno set.
ssize_t read_some(int fd, char* buf, size_t want);

// fchmod, retried while interrupted.
Status set_fd_mode(int fd, mode_t mode);

// Writes every byte, retrying short writes and interruptions. A write that
// makes no progress is an I/O error, never a silent loop.
Status write_all(int fd, std::string_view bytes);

// write_all for a thread that only feeds a child's standard input: SIGPIPE
// is blocked on the calling thread first (for good), so a reader gone ends
// the write with EPIPE instead of the process.
Status write_all_to_child(int fd, std::string_view bytes);

// Writes every byte to a descriptor opened non-blocking, waiting for room
// while the reader is slow, but not past `deadline`: then the time-out
// error (ETIMEDOUT), with an unknown part of the bytes written.
Status write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// One read of up to `want` bytes once the descriptor has data, waiting with
// poll (so the descriptor may be blocking or not) but not past `deadline`:
// the count, 0 at end of file. The deadline passed is the time-out error
// (ETIMEDOUT); other failures are the system's.
Result<size_t> read_some_until(int fd, char* buf, size_t want, std::chrono::steady_clock::time_point deadline);

// Reads up to and including the first line feed, taking at most `limit`
// bytes, and stops early at end of file; whatever was read is handed back
// (a caller tells a whole line by its final line feed). Waits for data with
// poll, so the descriptor may be blocking or not; the whole read, however
// many pieces the peer sends it in, ends at `deadline` with the time-out
// error (ETIMEDOUT). May read past the line feed within one piece; the
// bytes after it are dropped.
Result<std::string> read_line_until(int fd, size_t limit, std::chrono::steady_clock::time_point deadline);
// Reads until end of file or until `limit` bytes are in hand. A caller that
// must notice a file past its limit asks for one byte more and compares.
// `expected` (a file's size, say) sizes the buffer once up front.
Result<std::string> read_up_to(int fd, size_t limit, size_t expected = 0);
// Reads until end of file.
Result<std::string> read_all(int fd);

// Reads up to `len` bytes at `offset` (pread: the file position stays),
// retrying interruptions and short reads; fewer only at end of file.
Result<std::string> read_at(int fd, uint64_t offset, size_t len);

// The end of a regular file opened for reading.
struct FileTail {
  // Its last line that `skip` does not pass over, without the line feed and
  // a carriage return right before it; a last line without a line feed
  // counts. Nothing when every line is skipped or the file is empty.
  std::optional<std::string> last_line;
  // Whether the file is empty or its last byte is a line feed, so that an
  // append starts on a line of its own.
  bool ends_with_line_feed = true;
};
// Reads the file backwards from its end, so the cost is the last line and
// the skipped lines after it, not the size of the file; a line longer than
// any read is gathered whole. A read error is the operating-system error.
Result<FileTail> read_file_tail(int fd, const std::function<bool(std::string_view line)>& skip);

// Calls `on_line` for every line up to end of file: the line feed and one
// carriage return before it are removed, and a last line without a line feed
// counts. A read error is returned as the operating-system error.
Status for_each_line(int fd, const std::function<void(std::string_view line)>& on_line);

}  // namespace qh

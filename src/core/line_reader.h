#pragma once
// Reading an agent's JSON Lines file one line at a time, whatever its size.
// Only the current line and one read buffer are held, so a transcript of
// several GiB costs no more memory than its longest line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/files.h"
#include "core/unique_fd.h"

namespace qh {

class LineReader {
 public:
  // Bytes that stay readable after the end of every line handed out, so that
  // a vectorised parser may look past it.
  static constexpr size_t kPadding = 64;

  // Longest line handed out whole. A longer line is not held: it comes back
  // marked `oversized`, without its bytes, so one runaway line cannot take
  // the memory that streaming saves.
  static constexpr size_t kDefaultMaxLine = 64u << 20;

  // Opens a regular file for reading (anything else fails, so that a device
  // or a pipe can neither hang nor flood the reader); with
  // `FinalLink::Refuse`, a final symbolic link fails too. The error is the
  // operating system's, without context: callers name the file in their own
  // words.
  static Result<LineReader> open(const std::filesystem::path& path, size_t max_line = kDefaultMaxLine,
                                 FinalLink final_link = FinalLink::Follow);
  // The same for a descriptor the caller opened (with its own flags, such as
  // O_NOFOLLOW); the reader takes it over.
  static Result<LineReader> from_fd(UniqueFd fd, size_t max_line = kDefaultMaxLine);
  // Reads lines from text held in memory (copied).
  static LineReader from_text(std::string_view text, size_t max_line = kDefaultMaxLine);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() = default;

  struct Line {
    std::string_view text;  // without its "\n", and without a "\r" right before it
    std::string_view raw;   // as stored, with its line end when it has one
    uint64_t offset = 0;    // where the line starts in the file
    bool oversized = false; // longer than the reader's maximum: text and raw are empty
  };

  // The next line; nothing after the last one. A last piece without a line
  // end is a line; nothing follows a final line end. The views stay valid
  // until the next call. Fails with the operating system's error when a read
  // fails.
  Result<std::optional<Line>> next();

  // Reads `len` bytes at `offset` of the same file (not for text readers).
  Result<std::string> read_at(uint64_t offset, size_t len) const;

 private:
  LineReader() = default;
  Status fill();

  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;      // usable bytes, padding excluded
  size_t begin_ = 0;    // start of the unread data
  size_t end_ = 0;      // end of the data read so far
  size_t scanned_ = 0;  // bytes of [begin_, end_) known to hold no line end
  uint64_t base_offset_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
  size_t max_line_ = kDefaultMaxLine;
  bool discarding_ = false;       // inside an oversized line
  uint64_t discard_offset_ = 0;   // where that line started
};

}  // namespace qh

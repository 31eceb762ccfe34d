/*
 * Runs the line-based JSON-RPC loop over file descriptors. StdioLines reads 64 KiB chunks and
 * splits them into lines; a line longer than the limit is replaced by an oversized marker instead
 * of being held in memory. mcp_stdio_serve parses each line strictly, answers parse failures and
 * oversized lines with -32700 and a null id, and writes each dispatcher answer as one line. Blank
 * lines, and messages the dispatcher does not answer, produce no output.
 */
#include "mcp_server/rpc/stdio_server.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/text.h"
#include "core/utf8_file.h"
#include "json/strict_reader.h"
#include "mcp_server/rpc/dispatch.h"
#include "mcp_server/rpc/tools_call.h"

namespace qh {

namespace {

using Json = nlohmann::json;

// Lines of the input, each whole or marked too long.
class StdioLines {
 public:
  StdioLines(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

  struct Line {
    std::string text;  // with its line feed, when it had one
    bool oversized = false;
  };

  // The next line; nothing at the end of input.
  Result<std::optional<Line>> next() {
    Line line;
    for (;;) {
      // scanned_ lets each search resume where the last one stopped, so a long partial line is not
      // searched again from its start after every read.
      const size_t newline = pending_.find('\n', scanned_);
      if (newline != std::string::npos) {
        // A line is too long when the text before its line feed exceeds max_line, or when earlier
        // parts of it were already dropped. Either way only the marker is returned, and discarding
        // ends at this line feed.
        if (discarding_ || newline > max_line_) {
          line.oversized = true;
          discarding_ = false;
        } else {
          line.text = pending_.substr(0, newline + 1);
        }
        pending_.erase(0, newline + 1);
        scanned_ = 0;
        return std::optional<Line>(std::move(line));
      }
      scanned_ = pending_.size();
      // Once the unfinished line passes the limit, its bytes are dropped, and so is the rest of it
      // up to the next line feed; this keeps the buffer near max_line plus one read.
      if (pending_.size() > max_line_) {
        discarding_ = true;
        pending_.clear();
        scanned_ = 0;
      }
      // At end of input, a final line without a line feed is still returned, or marked oversized
      // if it was being discarded.
      if (eof_) {
        if (discarding_) {
          discarding_ = false;
          line.oversized = true;
          return std::optional<Line>(std::move(line));
        }
        if (pending_.empty()) return std::optional<Line>();
        line.text = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return std::optional<Line>(std::move(line));
      }
      char buf[64 * 1024];
      const ssize_t n = read_some(fd_, buf, sizeof buf);
      if (n < 0) return AppError::from_errno(errno, "read standard input");
      if (n == 0) eof_ = true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t max_line_;
  std::string pending_;
  size_t scanned_ = 0;
  bool discarding_ = false;
  bool eof_ = false;
};

Status stdio_write_text(int out_fd, std::string text) {
  text.push_back('\n');
  auto written = write_all(out_fd, text);
  if (!written.ok()) return std::move(written).error().context("write standard output");
  return ok_status();
}

Status stdio_write_answer(int out_fd, const Json& answer) { return stdio_write_text(out_fd, mcp_json_text(answer)); }

}  // namespace

Status mcp_stdio_serve(int in_fd, int out_fd, RpcSession& session, size_t max_line) {
  StdioLines lines(in_fd, max_line);
  for (;;) {
    QH_TRY_ASSIGN(next, lines.next());
    if (!next) return ok_status();
    if (next->oversized) {
      QH_TRY_STATUS(stdio_write_answer(
          out_fd, rpc_error_response(nullptr, -32700, fmt::format("invalid JSON: line exceeds {} bytes", max_line))));
      continue;
    }
    std::string_view text = next->text;
    // Invalid UTF-8 ends the whole session with an error instead of being answered.
    if (!is_valid_utf8(text)) return invalid_utf8_error().context("read standard input");
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Lines that are empty or only whitespace after the line ending is removed are skipped without
    // an answer.
    if (trim(text).empty()) continue;
    auto message = json_parse_strict(text);
    if (!message.ok()) {
      QH_TRY_STATUS(stdio_write_answer(
          out_fd, rpc_error_response(nullptr, -32700, "invalid JSON: " + message.error().to_string())));
      continue;
    }
    auto answer = dispatch_rpc_method_text(session, *message);
    if (answer) QH_TRY_STATUS(stdio_write_text(out_fd, std::move(*answer)));
  }
}

}  // namespace qh

/*
 * Reads files from an agent's store through descriptors opened without following a final symbolic
 * link, keeping the work bounded. Prefix readers stop at a caller's byte limit and the first-line
 * reader at kFirstLineReadBytes. The whole-file readers tell a missing file apart from a real
 * failure. Line readers start at 4096-byte reads and double up to 65536, so a short first line
 * costs one small read. Bounded readers trace failures at debug level and report nothing or false;
 * whole-file readers return an AppError. The entry helpers recognize errors meaning an entry went
 * away during a listing.
 */
#include "adapters/shared/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 65536;
// Reads that look for the first lines of a file start small and grow, so the
// work per file follows the length of the lines read, not the file's size.
constexpr size_t kFirstChunk = 4096;

// Opens for reading, retried while interrupted.
int open_reading(const fs::path& path, FinalLink final_link) {
  int fd;
  do {
    // With O_NOFOLLOW, a final link fails with ELOOP, which is_missing_errno reads as missing.
    // EINTR is retried so that a signal does not look like an unreadable file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (final_link == FinalLink::Follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_no_follow(const fs::path& path) { return open_reading(path, FinalLink::Refuse); }

// ENOTDIR covers a path component that is no longer a directory; ELOOP covers the refused final
// link.
bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// The trace of a store file that reads as nothing.
void log_unread(const fs::path& path, std::string_view cause) {
  log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(path), cause));
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> read_file_prefix_text(const fs::path& path, size_t limit) {
  UniqueFd fd(open_no_follow(path));
  if (!fd.valid()) {
    log_unread(path, errno_text(errno));
    return std::nullopt;
  }
  auto raw = read_up_to(fd.get(), limit);
  if (!raw.ok()) {
    log_unread(path, raw.error().to_string());
    return std::nullopt;
  }
  return utf8_lossy(*raw);
}

bool for_each_prefix_line(const fs::path& path, size_t limit,
                          const std::function<bool(std::string_view line)>& visit) {
  UniqueFd fd(open_no_follow(path));
  if (!fd.valid()) {
    log_unread(path, errno_text(errno));
    return false;
  }
  std::string pending;
  // The buffer fits the largest chunk; each read asks for at most the current chunk size and the
  // bytes still allowed under limit.
  char buf[kChunk];
  size_t total = 0;
  size_t chunk = kFirstChunk;
  while (total < limit) {
    const ssize_t n = read_some(fd.get(), buf, std::min(chunk, limit - total));
    // The size doubles whatever the read returned. With a limit of 10000, the reads ask for 4096
    // bytes and then 5904.
    chunk = std::min(chunk * 2, kChunk);
    if (n < 0) {
      log_unread(path, errno_text(errno));
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    // The scan starts at 0 because the tail carried over from the previous chunk holds no newline.
    size_t start = 0;
    for (;;) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      const std::string line = utf8_lossy(strip_cr(std::string_view(pending).substr(start, nl - start)));
      // Stopping early at visit's request still counts as a successful read.
      if (!visit(line)) return true;
      start = nl + 1;
    }
    // Only the unfinished tail is kept, so pending never holds a complete line between reads.
    pending.erase(0, start);
  }
  // A last piece without a newline is still visited, whether the file ended or the limit cut it;
  // visit's answer is ignored because nothing follows.
  if (!pending.empty()) visit(utf8_lossy(strip_cr(pending)));
  return true;
}

std::optional<std::string> read_first_line(const fs::path& path) {
  UniqueFd fd(open_no_follow(path));
  if (!fd.valid()) {
    log_unread(path, errno_text(errno));
    return std::nullopt;
  }
  std::string raw;
  char buf[kChunk];
  bool found = false;
  size_t chunk = kFirstChunk;
  // Reading stops at the chunk holding the first newline, so the rest of the file is never read.
  while (raw.size() < kFirstLineReadBytes) {
    const ssize_t n = read_some(fd.get(), buf, std::min(chunk, kFirstLineReadBytes - raw.size()));
    chunk = std::min(chunk * 2, kChunk);
    if (n < 0) {
      log_unread(path, errno_text(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    const size_t before = raw.size();
    raw.append(buf, static_cast<size_t>(n));
    // The search starts at the new bytes, because the earlier ones are already known to hold no
    // newline.
    const size_t nl = raw.find('\n', before);
    if (nl != std::string::npos) {
      raw.resize(nl);
      found = true;
      break;
    }
  }
  // Only a full kFirstLineReadBytes with no newline is refused; a 10-byte file without a newline
  // gives those 10 bytes as its line.
  if (!found && raw.size() >= kFirstLineReadBytes) {
    log_unread(path, fmt::format("no line end in its first {} bytes", kFirstLineReadBytes));
    return std::nullopt;
  }
  std::string line = utf8_lossy(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

Result<std::optional<std::string>> read_whole(const fs::path& path, FinalLink final_link) {
  UniqueFd fd(open_reading(path, final_link));
  if (!fd.valid()) {
    const int err = errno;
    // When following links, only ENOENT means missing; when refusing them, ENOTDIR and ELOOP (a
    // final link) count as missing too.
    if (final_link == FinalLink::Follow ? err == ENOENT : is_missing_errno(err)) return std::optional<std::string>();
    return AppError::from_errno(err);
  }
  QH_TRY_ASSIGN(raw, read_all(fd.get()));
  return std::optional<std::string>(std::move(raw));
}

}  // namespace

Result<std::optional<std::string>> read_store_file(const fs::path& path) { return read_whole(path, FinalLink::Refuse); }

Result<std::optional<std::string>> read_own_file(const fs::path& path) { return read_whole(path, FinalLink::Follow); }

Result<bool> for_each_store_file_line(const fs::path& path, const std::function<void(std::string_view line)>& visit) {
  UniqueFd fd(open_no_follow(path));
  if (!fd.valid()) {
    const int err = errno;
    // A missing file gives false rather than an error, so callers can tell absence from failure.
    if (is_missing_errno(err)) return false;
    return AppError::from_errno(err);
  }
  QH_TRY_STATUS(for_each_line(fd.get(), visit));
  return true;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // A missing path also sets `ec`; only other failures are worth a trace.
  if (ec && st.type() != fs::file_type::not_found) {
    log_record(LogLevel::Debug, fmt::format("could not examine {}: {}", display_path(path), ec.message()));
  }
  // A not_found status gives false without a trace; any other error also gives false, but after
  // the trace above.
  return !ec && st.type() != fs::file_type::not_found;
}

bool vanished_entry(const std::error_code& ec) {
  // Unlike is_missing_errno, ELOOP is not included here.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Result<std::optional<fs::file_type>> listed_entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status reports a link as a link, so a link's target type never stands in for the
  // entry's own type.
  const fs::file_type type = entry.symlink_status(ec).type();
  if (!ec) return std::optional<fs::file_type>(type);
  if (vanished_entry(ec)) return std::optional<fs::file_type>();
  return AppError(ec.message());
}

}  // namespace qh

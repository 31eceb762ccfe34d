/*
 * Reads a project's limit history. It builds the file's path, opens the file without following a
 * symbolic link, requires a regular file no larger than kLimitHistoryMaxBytes, and reads it. The
 * bytes are then strictly parsed as a JSON array, each element read as a record through
 * limit_record_from_json, which reads the event with limit_event_from_json. A missing file is an
 * empty history. Read failures carry "could not read", and content failures carry "corrupt limit
 * history at" with the path.
 */
#include "limits/limit_history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/strict_reader.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

AppError corrupt(const fs::path& path, AppError cause) {
  return std::move(cause).context(fmt::format("corrupt limit history at {}", display_path(path)));
}

// The file's bytes; nothing when there is no file.
Result<std::optional<std::string>> read_history_bytes(const fs::path& path) {
  const std::string shown = display_path(path);
  // O_NOFOLLOW makes a symbolic link as the last path component fail to open. O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer; the S_ISREG check below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // Only ENOENT counts as no history; any other open error, such as a refused permission, is
    // returned.
    if (errno == ENOENT) {
      log_record(LogLevel::Debug, fmt::format("no limit history at {}", shown));
      return std::optional<std::string>();
    }
    return AppError::from_errno(errno, fmt::format("could not read {}", shown));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::from_errno(errno, fmt::format("could not read {}", shown));
  if (!S_ISREG(st.st_mode)) return AppError("not a regular file").context(fmt::format("could not read {}", shown));
  const auto too_large = [&] {
    return corrupt(path, AppError(fmt::format("larger than {} bytes", kLimitHistoryMaxBytes)));
  };
  // The size from fstat is checked before reading: 4194304 bytes (4 << 20) passes, and 4194305 is
  // corrupt.
  if (static_cast<uint64_t>(st.st_size) > kLimitHistoryMaxBytes) return too_large();
  // One byte past the limit tells a file that grew since fstat.
  auto bytes = read_up_to(fd.get(), kLimitHistoryMaxBytes + 1);
  if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("could not read {}", shown));
  // More than the limit read here means the file grew after fstat; it is treated like an oversized
  // file.
  if (bytes->size() > kLimitHistoryMaxBytes) return too_large();
  return std::optional<std::string>(std::move(bytes).value());
}

Result<std::vector<LimitRecord>> parse_history(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<LimitRecord> records;
  records.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto record = limit_record_from_json(value[i]);
    // The first bad element ends the read with no partial result. Elements are counted from 1, so
    // a failure in value[2] reports "record 3".
    if (!record.ok()) return std::move(record).error().context(fmt::format("record {}", i + 1));
    records.push_back(std::move(record).value());
  }
  return records;
}

}  // namespace

fs::path limit_history_path(const fs::path& project_dir) {
  return project_dir / ".quillhart" / "limit-history.json";
}

Result<LimitRecord> limit_record_from_json(const nlohmann::json& value) {
  QH_TRY_ASSIGN(r, ObjectReader::open(value, "struct LimitRecord"));
  QH_TRY_ASSIGN(session_id, r.required<std::string>("session_id"));
  QH_TRY_ASSIGN(event_value, r.required_value("event"));
  // The event object goes through limit_event_from_json, so unknown keys inside it are ignored
  // too.
  QH_TRY_ASSIGN(event, limit_event_from_json(*event_value));
  return LimitRecord{std::move(session_id), std::move(event)};
}

Result<std::vector<LimitRecord>> limit_history_read(const fs::path& project_dir) {
  const fs::path path = limit_history_path(project_dir);
  QH_TRY_ASSIGN(bytes, read_history_bytes(path));
  if (!bytes) return std::vector<LimitRecord>();
  auto records = parse_history(*bytes);
  // Only parse failures get the "corrupt" context; open, stat and read failures were already
  // returned above as "could not read".
  if (!records.ok()) return corrupt(path, std::move(records).error());
  return std::move(records).value();
}

}  // namespace qh

/*
 * Appends a record by reading the whole history, adding the record, trimming to
 * kLimitHistoryMaxRecords, and serializing with the same event writer the reader's format expects.
 * The whole file is then replaced atomically.
 */
#include "limits/limit_history_writer.h"

#include <algorithm>

#include "core/files.h"
#include "json/writer.h"

namespace fs = std::filesystem;

namespace qh {

Result<std::string> limit_history_to_json(const std::vector<LimitRecord>& records) {
  JsonWriter out;
  out.begin_array();
  for (const LimitRecord& r : records) {
    out.begin_object().member("session_id", r.session_id).key("event");
    limit_event_write(out, r.event);
    out.end_object();
  }
  out.end_array();
  return std::move(out).finish();
}

Status limit_history_append(const fs::path& project_dir, LimitRecord record) {
  QH_TRY_ASSIGN(records, limit_history_read(project_dir));
  records.push_back(std::move(record));
  // At 500 stored records, one append makes 501; they are stable-sorted by detected_at_unix and
  // the oldest one is erased.
  if (records.size() > kLimitHistoryMaxRecords) {
    std::stable_sort(records.begin(), records.end(), [](const LimitRecord& a, const LimitRecord& b) {
      return a.event.detected_at_unix < b.event.detected_at_unix;
    });
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kLimitHistoryMaxRecords));
  }
  const fs::path path = limit_history_path(project_dir);
  if (!path.has_parent_path()) return AppError("limit history path has no parent");
  auto text = limit_history_to_json(records);
  if (!text.ok()) return std::move(text).error().context("could not serialize limit history");
  // The file is replaced only after serializing succeeds, so a failure leaves the old history in
  // place.
  return write_file_atomically(path, *text, AtomicWriteOptions::named("limit history"));
}

}  // namespace qh

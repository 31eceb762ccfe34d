/*
 * Stores, as a JSON array, the records of sessions the cost guard paused, using one field table
 * for both reading and writing. Loading reads the file up to a size limit, refuses a symbolic link
 * as its final component and parses it strictly. Any failure is logged at debug level and yields
 * an empty list. Saving writes indented JSON and replaces the file atomically and durably,
 * refusing links.
 */
#include "cost_cap/paused_sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// A record is a hundred bytes; a file far beyond that is not this one.
constexpr size_t kMaxPausedBytes = 8 << 20;

// Each entry binds a JSON key to a member, and the same table drives both directions, so renaming
// a key changes the file format for reading and writing alike. Unknown keys in a record are
// ignored on reading.
constexpr JsonField<PausedSession> kPausedFields[] = {
    json_field<&PausedSession::session_id>("session_id"),
    json_field<&PausedSession::pid>("pid"),
    json_field<&PausedSession::uid>("uid"),
    json_field<&PausedSession::command>("command"),
    json_field<&PausedSession::paused_at>("paused_at"),
};

// The file: an array of the records.
using PausedList =
    JsonList<PausedSession,
             JsonRecord<kPausedFields, "struct PausedSession", JsonUnknownKeys::Ignore, JsonPlacement::Unplaced>>;

// Each step returns its error at once: a file over kMaxPausedBytes (8 << 20 = 8,388,608 bytes)
// fails before any parsing, and malformed JSON fails before any record is mapped.
Result<std::vector<PausedSession>> read_records(const fs::path& path) {
  QH_TRY_ASSIGN(text, read_file_limited(path, kMaxPausedBytes, FinalLink::Refuse));
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  return PausedList::read(value, JsonPath{});
}

}  // namespace

fs::path paused_sessions_path(const fs::path& workspace) { return workspace / ".quillhart" / "paused.json"; }

std::vector<PausedSession> paused_sessions_load(const fs::path& workspace) {
  const fs::path path = paused_sessions_path(workspace);
  auto records = read_records(path);
  // The error is only logged; callers cannot tell a missing file from a corrupt one, since both
  // give an empty list.
  if (records.ok()) return std::move(records).value();
  log_record(LogLevel::Debug,
             fmt::format("no pause records used from {}: {}", display_path(path), records.error().to_string()));
  return {};
}

Status paused_sessions_save(const fs::path& workspace, const std::vector<PausedSession>& records) {
  JsonWriter w(JsonStyle::Pretty);
  PausedList::write(w, records);
  auto text = std::move(w).finish();
  // A serialization failure returns before the path is touched, so the existing file stays as it
  // was.
  if (!text.ok()) return std::move(text).error().context("serialize paused sessions");
  const fs::path path = paused_sessions_path(workspace);
  return write_file_atomically(path, *text, {.durable = true, .refuse_links = true}).context(fmt::format("write {}", display_path(path)));
}

}  // namespace qh

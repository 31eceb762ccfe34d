#include "cost_cap/paused_sessions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "json/strict_reader.h"
#include "json/writer.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// A record is a hundred bytes; a file far beyond that is not this one.
constexpr size_t kMaxPausedBytes = 8 << 20;

Result<PausedSession> read_record(const nlohmann::json& v) {
  QH_TRY_ASSIGN(r, ObjectReader::open(v, "struct PausedSession"));
  QH_TRY_ASSIGN(session_id, r.required<std::string>("session_id"));
  QH_TRY_ASSIGN(pid, r.required<uint32_t>("pid"));
  QH_TRY_ASSIGN(uid, r.required<uint32_t>("uid"));
  QH_TRY_ASSIGN(command, r.required<std::string>("command"));
  QH_TRY_ASSIGN(paused_at, r.required<uint64_t>("paused_at"));
  return PausedSession{std::move(session_id), pid, uid, std::move(command), paused_at};
}

Result<std::vector<PausedSession>> read_records(const fs::path& path) {
  QH_TRY_ASSIGN(text, read_file_limited(path, kMaxPausedBytes, FinalLink::Refuse));
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<PausedSession> out;
  for (const auto& item : value) {
    QH_TRY_ASSIGN(record, read_record(item));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

fs::path paused_sessions_path(const fs::path& workspace) { return workspace / ".quillhart" / "paused.json"; }

std::vector<PausedSession> paused_sessions_load(const fs::path& workspace) {
  const fs::path path = paused_sessions_path(workspace);
  auto records = read_records(path);
  if (records.ok()) return std::move(records).value();
  log_record(LogLevel::Debug,
             fmt::format("no pause records used from {}: {}", display_path(path), records.error().to_string()));
  return {};
}

Status paused_sessions_save(const fs::path& workspace, const std::vector<PausedSession>& records) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_array();
  for (const PausedSession& r : records) {
    w.begin_object()
        .member("session_id", r.session_id)
        .member("pid", r.pid)
        .member("uid", r.uid)
        .member("command", r.command)
        .member("paused_at", r.paused_at)
        .end_object();
  }
  w.end_array();
  auto text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("serialize paused sessions");
  const fs::path path = paused_sessions_path(workspace);
  return write_file_atomically(path, *text, {.durable = true, .refuse_links = true}).context(fmt::format("write {}", display_path(path)));
}

}  // namespace qh

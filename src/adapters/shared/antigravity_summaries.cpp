/*
 * Scans the summaries database newest first and returns the first row that has a text conversation
 * id, matches the requested id if one is given, and lists a workspace URI naming the workspace.
 * Each failure to open, prepare or step is logged at debug level through unread and turns into
 * nothing. Callers therefore see a broken store the same way as a store with no match.
 */
#include "adapters/shared/antigravity_summaries.h"

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/timestamps.h"
#include "adapters/shared/workspace_match.h"
#include "core/text.h"
#include "logging/logging.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The time column as text. A floating-point value is written in its shortest
// decimal form, so a whole number of seconds reads as an integer ("1700000000",
// where SQLite's own text would be "1700000000.0" and give no time at all).
std::string time_column_text(const Statement& stmt, int index) {
  if (stmt.column_kind(index) == ColumnKind::Real) return fmt::format("{}", stmt.column_double(index));
  // Integer, text and NULL columns go through the statement's own text conversion.
  return stmt.column_as_text(index);
}

// The trace of a summaries store that could not be read.
std::nullopt_t unread(const fs::path& store, const AppError& e) {
  log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(store), e.to_string()));
  return std::nullopt;
}

}  // namespace

std::optional<AntigravitySummary> read_antigravity_summaries(const fs::path& dir, const fs::path& workspace,
                                                            const std::optional<std::string>& conversation_id) {
  const fs::path store = dir / "conversation_summaries.db";
  auto opened = sqlite_open_foreign_readonly(store);
  if (!opened.ok()) return unread(store, opened.error());
  // Because rows arrive in descending last_modified_time, the loop can return at the first match
  // and still get the newest.
  auto stmt = Statement::prepare(
      opened->get(),
      "SELECT conversation_id, title, preview, last_modified_time, workspace_uris FROM conversation_summaries "
      "ORDER BY last_modified_time DESC");
  if (!stmt.ok()) return unread(store, stmt.error());
  const WorkspaceMatcher matcher(workspace);
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return unread(store, row.error());
    // Running out of rows is not an error; it just means no row matched.
    if (!row.value()) return std::nullopt;
    auto id = stmt->column_if_text(0);
    if (!id) continue;
    // When an id is requested, rows of other conversations are skipped, but the workspace test
    // still applies to the requested one.
    if (conversation_id && *conversation_id != *id) continue;
    // A NULL or non-text workspace_uris becomes the empty string, which does not parse, so the row
    // is logged and passed over.
    auto uris = parse_json_string_array(stmt->column_if_text(4).value_or(std::string()));
    if (!uris.ok()) {
      log_record(LogLevel::Debug, fmt::format("conversation {} in {} passed over: workspace_uris: {}", *id,
                                              display_path(store), uris.error().to_string()));
      continue;
    }
    bool matches = false;
    for (const std::string& uri : uris.value()) {
      if (matcher.names(file_uri_to_path(uri))) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    AntigravitySummary s;
    s.conversation_id = std::move(*id);
    s.title = stmt->column_if_text(1).value_or(std::string());
    s.preview = stmt->column_if_text(2).value_or(std::string());
    // A time that does not parse becomes the epoch, which callers read as no time.
    s.time = parse_timestamp_text(time_column_text(*stmt, 3)).value_or(session_time_epoch());
    return s;
  }
}

}  // namespace qh

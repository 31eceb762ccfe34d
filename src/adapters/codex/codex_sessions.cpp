/*
 * Finds Codex sessions for a workspace by giving the shared JSON-lines scanners a callback. The
 * callback reads a rollout file's first line, accepts it only as a session header whose cwd the
 * workspace matcher names, and yields that header's id. Any other file yields nothing and is left
 * out.
 */
#include "adapters/codex/codex_sessions.h"

#include <fmt/format.h>

#include "adapters/codex/rollout_line.h"
#include "adapters/shared/jsonl_inventory.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/workspace_match.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// The session header of a rollout file whose first line is one.
std::optional<CodexSessionHeader> rollout_header(const fs::path& path) {
  auto line = read_first_line(path);
  if (!line) return std::nullopt;
  auto classified = classify_codex_rollout_line(*line, InjectedContext::Drop);
  if (auto* header = std::get_if<CodexSessionHeader>(&classified)) return std::move(*header);
  // A file without a header is logged at debug level and skipped, not treated as an error.
  log_record(LogLevel::Debug, fmt::format("{} does not start with a session header", display_path(path)));
  return std::nullopt;
}

// The id of a rollout file whose header names the workspace.
std::optional<std::string> codex_session_id(const fs::path& file, const WorkspaceMatcher& matcher) {
  auto header = rollout_header(file);
  if (!header || !matcher.names(header->cwd)) return std::nullopt;
  return std::move(header->id);
}

}  // namespace

std::optional<SessionRef> find_latest_codex_session(const fs::path& cfg, const fs::path& workspace) {
  // Built once per call and captured by reference, so every file the scanner visits is checked
  // against the same matcher.
  const WorkspaceMatcher matcher(workspace);
  return find_latest_jsonl_session(cfg / "sessions", 4, workspace,
                                   [&](const fs::path& file) { return codex_session_id(file, matcher); });
}

Result<SessionInventory> inventory_codex_sessions(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  return inventory_jsonl_sessions(cfg / "sessions", 5, workspace,
                                  [&](const fs::path& file) { return codex_session_id(file, matcher); });
}

}  // namespace qh

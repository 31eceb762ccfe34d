/*
 * Finds Copilot sessions of a workspace by listing the directories under <cfg>/session-state and
 * reading the workspace.yaml inside each one for the directory it names. Discovery sorts the
 * listed directories newest first by their own modification time and returns the first one the
 * matcher accepts, logging and passing over entries it cannot read. The inventory records every
 * session directory's events.jsonl as the store's, and it fails on errors unless the error comes
 * from an entry that vanished during the listing.
 */
#include "adapters/shared/copilot_sessions.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "adapters/shared/yaml_workspace_value.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

std::optional<SessionRef> find_latest_copilot_session(const fs::path& cfg, const fs::path& workspace) {
  // A listed session directory and its modification time, which is used only to order the
  // candidates.
  struct Dir {
    fs::path path;
    SessionTime modified;
  };
  std::vector<Dir> dirs;
  std::error_code ec;
  const fs::path root = cfg / "session-state";
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    // symlink_status does not follow links, so a link to a directory fails the directory check
    // below and is passed over.
    const auto type = it->symlink_status(tec).type();
    if (tec) {
      log_record(LogLevel::Debug,
                 fmt::format("session listing passes over {}: {}", display_path(it->path()), tec.message()));
      continue;
    }
    if (type != fs::file_type::directory) continue;
    auto modified = walked_modified_time(it->path());
    if (!modified) continue;
    dirs.push_back(Dir{it->path(), *modified});
  }
  if (ec) log_record(LogLevel::Debug, fmt::format("could not list {}: {}", display_path(root), ec.message()));
  // Newest first; stable, so directories with equal times keep their listing order.
  std::stable_sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return a.modified > b.modified; });
  const WorkspaceMatcher matcher(workspace);
  for (const Dir& d : dirs) {
    auto text = read_store_file(d.path / "workspace.yaml");
    if (!text.ok()) {
      log_record(LogLevel::Debug, fmt::format("could not read {}: {}", display_path(d.path / "workspace.yaml"),
                                              text.error().to_string()));
      continue;
    }
    // A successful read with no text means there is no workspace file, and the directory is
    // skipped without a log.
    if (!text.value()) continue;
    auto dir = yaml_workspace_value(utf8_lossy(*text.value()));
    if (!dir || !matcher.names(*dir)) continue;
    // The session id is the directory name and the native path is its events.jsonl, while the time
    // is the directory's own modification time.
    return session_ref_from_parts(utf8_lossy(d.path.filename().native()), workspace, d.path / "events.jsonl",
                                  d.modified);
  }
  return std::nullopt;
}

Result<SessionInventory> inventory_copilot_sessions(const fs::path& cfg, const fs::path& workspace) {
  SessionInventory inv;
  const fs::path root = cfg / "session-state";
  // A missing session-state directory gives an empty inventory, not an error.
  if (!path_exists(root)) return inv;
  const WorkspaceMatcher matcher(workspace);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    QH_TRY_ASSIGN(type, listed_entry_type(*it));
    if (type != fs::file_type::directory) continue;
    const fs::path d = it->path();
    const fs::path events = d / "events.jsonl";
    // Recorded before the workspace check, so `paths` also covers sessions of other workspaces and
    // those without a workspace file.
    inv.paths.insert(events);
    // A session directory removed since it was listed reads as having no
    // workspace file.
    QH_TRY_ASSIGN(text, read_store_file(d / "workspace.yaml"));
    if (!text) continue;
    auto dir = yaml_workspace_value(utf8_lossy(*text));
    if (!dir || !matcher.names(*dir)) continue;
    // The inventory dates a session by its events.jsonl as file_modified_or_epoch reports it, not
    // by the directory time that discovery uses.
    inv.sessions.push_back(session_ref_from_parts(utf8_lossy(d.filename().native()), workspace, events,
                                                  file_modified_or_epoch(events)));
  }
  // A listing error fails the inventory unless vanished_entry classes it as an entry removed
  // during the listing.
  if (ec && !vanished_entry(ec)) return AppError(ec.message());
  return inv;
}

}  // namespace qh

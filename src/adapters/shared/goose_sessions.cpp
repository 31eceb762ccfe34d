/*
 * Finds Goose sessions of a workspace by running Goose's `session list --format json --working_dir
 * <workspace>` under a bounded timeout and reading the entries it prints. Each entry may record
 * its id, directory and time under one of several alternative keys. Discovery logs and passes over
 * a failed or unparsable listing and then falls back to the first line of each .jsonl file under
 * <cfg>/sessions. The inventory instead fails on any listing failure, on a listing as long as its
 * limit, and on a matching entry without an id.
 */
#include "adapters/shared/goose_sessions.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/bounded.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// One place a directory key may sit: on the entry itself, or on its "metadata" object when
// `in_metadata` is set.
struct KeyPath {
  bool in_metadata;
  const char* key;
};

// Where a listing entry may record its working directory, in the order the
// discovery tries them; the inventory tries each top-level key before its
// metadata twin.
constexpr KeyPath kLatestDirKeys[] = {
    {false, "working_dir"}, {false, "working_directory"}, {false, "cwd"},
    {true, "working_dir"},  {true, "working_directory"},  {true, "cwd"},
};
// The two orders differ when keys clash: for an entry with a top-level "cwd" and a
// "metadata"."working_dir", discovery takes the "cwd" and the inventory takes the metadata
// "working_dir".
constexpr KeyPath kInventoryDirKeys[] = {
    {false, "working_dir"}, {true, "working_dir"}, {false, "working_directory"},
    {true, "working_directory"}, {false, "cwd"}, {true, "cwd"},
};

// Returns the value of the first key in `keys` that holds a string, so a key with a non-string
// value falls through to the next. Metadata keys are skipped when json_object_member finds no
// metadata. The pointer points into `entry`.
template <size_t N>
const std::string* entry_dir(const AgentJson& entry, const KeyPath (&keys)[N]) {
  const AgentJson* metadata = json_object_member(entry, "metadata");
  for (const KeyPath& k : keys) {
    const AgentJson* holder = k.in_metadata ? metadata : &entry;
    if (!holder) continue;
    if (const std::string* s = json_string_member(*holder, k.key)) return s;
  }
  return nullptr;
}

const std::string* entry_id(const AgentJson& entry) {
  // The first of these keys that holds a string is the session id.
  for (const char* key : {"id", "session_id", "name"}) {
    if (const std::string* s = json_string_member(entry, key)) return s;
  }
  return nullptr;
}

std::optional<SessionTime> entry_time(const AgentJson& entry) {
  // A key whose value json_timestamp_value rejects does not end the search; the next key is tried.
  for (const char* key : {"modified", "updated_at", "modified_at", "created_at"}) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (auto t = json_timestamp_value(*it)) return t;
  }
  return std::nullopt;
}

fs::path entry_native_path(const AgentJson& entry, const fs::path& cfg) {
  // The entry's own "path" is used as given; without one, the session's native path is the shared
  // sessions.db under the config directory.
  if (const std::string* p = json_string_member(entry, "path")) return fs::path(*p);
  return cfg / "sessions.db";
}

// The workspace goes to Goose as --working_dir, and the limit is passed as decimal text.
std::vector<std::string> listing_argv(const AgentInstall& install, const fs::path& workspace, int limit) {
  return {utf8_lossy(install.binary_path.native()),
          "session",
          "list",
          "--format",
          "json",
          "--working_dir",
          utf8_lossy(workspace.native()),
          "--limit",
          std::to_string(limit)};
}

// The entries of a listing: the top-level array, or the array under "sessions".
const AgentJson* listing_entries(const AgentJson& value) {
  if (value.is_array()) return &value;
  if (value.is_object()) {
    auto it = value.find("sessions");
    if (it != value.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

std::optional<SessionRef> latest_from_listing(const AgentInstall& install, const fs::path& workspace,
                                              const WorkspaceMatcher& matcher) {
  auto run = run_bounded_command(listing_argv(install, workspace, kGooseLatestListLimit), kGooseListTimeoutSecs,
                                 std::vector<std::string>{});
  // Logs why the listing goes unused and yields no session, so find_latest_goose_session falls
  // back to the files.
  const auto skipped = [&](std::string_view why) {
    log_record(LogLevel::Debug,
               fmt::format("Goose session list from {} passed over: {}", display_path(install.binary_path), why));
    return std::nullopt;
  };
  if (!run.ok()) return skipped(run.error().to_string());
  if (run->exit_code() != 0) {
    // When no exit code is present, it is shown as -1.
    return skipped(fmt::format("exit status {}: {}", run->exit_code().value_or(-1), trim(run->err_text())));
  }
  auto parsed = parse_json_output(run->out_text());
  if (!parsed) return skipped("its output is not JSON");
  const AgentJson* entries = listing_entries(*parsed);
  if (!entries) return skipped("its output holds no session array");
  // The first qualifying entry in the listing's own order is the answer.
  for (const AgentJson& entry : *entries) {
    if (!entry.is_object()) continue;
    const std::string* id = entry_id(entry);
    if (!id) continue;
    const std::string* dir = entry_dir(entry, kLatestDirKeys);
    // An entry that names no directory is still accepted; only an entry naming another directory
    // is skipped, unlike the inventory, which requires a matching directory.
    if (dir && !matcher.names(*dir)) continue;
    fs::path native = entry_native_path(entry, install.config_dir);
    // The entry's own time is used first, then the modification time of its native path.
    const SessionTime t = entry_time(entry).value_or(file_modified_or_epoch(native));
    return session_ref_from_parts(*id, workspace, std::move(native), t);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SessionRef> find_latest_goose_session(const AgentInstall& install, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  // The session files are consulted only when the listing yields nothing.
  if (auto found = latest_from_listing(install, workspace, matcher)) return found;
  for (const CandidateFile& f : collect_jsonl_files(install.config_dir / "sessions", 1)) {
    // Only a file's first line is read, and an unreadable file is skipped without a log.
    auto line = read_first_line(f.path);
    if (!line) continue;
    auto j = parse_agent_json(*line);
    if (!j || !j->is_object()) {
      log_record(LogLevel::Debug, fmt::format("{} does not start with a JSON object", display_path(f.path)));
      continue;
    }
    const std::string* dir = entry_dir(*j, kLatestDirKeys);
    if (!dir || !matcher.names(*dir)) continue;
    // The id is the file stem and the time is the file's modification time, as collect_jsonl_files
    // read it.
    return session_ref_from_parts(utf8_lossy(f.path.stem().native()), workspace, f.path, f.modified);
  }
  return std::nullopt;
}

Result<SessionInventory> inventory_goose_sessions(const AgentInstall& install, const fs::path& workspace) {
  QH_TRY_ASSIGN(run, run_bounded_command(listing_argv(install, workspace, kGooseInventoryListLimit),
                                         kGooseListTimeoutSecs, std::vector<std::string>{}));
  // Unlike discovery, a failed listing fails the whole inventory, with no fallback to the files.
  if (run.exit_code() != 0) return AppError("Goose could not list persisted sessions");
  auto parsed = parse_json_output(run.out_text());
  if (!parsed) return AppError("invalid Goose session inventory");
  const AgentJson* entries = listing_entries(*parsed);
  if (!entries) return AppError("missing Goose session inventory");
  // A listing holding as many entries as --limit asked for may have been cut short, so exactly
  // 100000 entries already counts as truncated rather than giving a partial inventory.
  if (entries->size() >= static_cast<size_t>(kGooseInventoryListLimit)) {
    return AppError("Goose session inventory was truncated");
  }
  SessionInventory inv;
  const WorkspaceMatcher matcher(workspace);
  for (const AgentJson& entry : *entries) {
    if (!entry.is_object()) continue;
    const std::string* dir = entry_dir(entry, kInventoryDirKeys);
    if (!dir || !matcher.names(*dir)) continue;
    const std::string* id = entry_id(entry);
    // A matching entry without an id fails the whole inventory, while a non-object entry or one
    // for another workspace is only skipped.
    if (!id) return AppError("Goose session has no native ID");
    fs::path native = entry_native_path(entry, install.config_dir);
    const SessionTime t = entry_time(entry).value_or(file_modified_or_epoch(native));
    inv.sessions.push_back(session_ref_from_parts(*id, workspace, std::move(native), t));
  }
  return inv;
}

}  // namespace qh

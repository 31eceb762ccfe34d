/*
 * Lists Kimi sessions for a workspace. The session index is read first and maps session
 * directories to their ids and work directories; kimi.json is read next and names the buckets that
 * belong to the workspace. Each bucket under sessions is then listed. Loose .jsonl files count as
 * sessions only in belonging buckets, while a session directory can also qualify by its own
 * recorded work directory. Every log file seen joins the path set whether or not its session is
 * listed.
 */
#include "adapters/kimi/kimi_sessions.h"

#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// One accepted line of session_index.jsonl, keyed by its sessionDir.
struct IndexEntry {
  std::string session_id;
  std::string work_dir;
};

// The path rebuilt from its non-empty components, so that map lookups
// compare component by component whatever separators were written.
fs::path path_key(const fs::path& p) {
  fs::path out;
  for (const auto& c : p) {
    // Empty components come from a trailing separator, so "/a/b/" and "/a/b" give the same key.
    if (!c.empty()) out /= c;
  }
  return out;
}

Result<std::map<fs::path, IndexEntry>> read_session_index(const fs::path& dir, const fs::path& sessions_root) {
  std::map<fs::path, IndexEntry> index;
  const fs::path resolved_root = resolve_absolute_path(sessions_root);
  bool bad_utf8 = false;
  // A single line with invalid UTF-8 stops the reading of the remaining lines and fails the whole
  // index, and with it the inventory.
  QH_TRY_STATUS(for_each_store_file_line(dir / "session_index.jsonl", [&](std::string_view line) {
    if (bad_utf8) return;
    if (!is_valid_utf8(line)) {
      bad_utf8 = true;
      return;
    }
    auto j = parse_agent_json(line);
    if (!j) return;
    const std::string* sid = json_string_member(*j, "sessionId");
    const std::string* sdir = json_string_member(*j, "sessionDir");
    const std::string* wdir = json_string_member(*j, "workDir");
    // Lines that are not JSON, that lack any of the three strings, or that give a relative
    // sessionDir are skipped.
    if (!sid || !sdir || !wdir || sdir->empty() || sdir->front() != '/') return;
    const fs::path resolved = resolve_absolute_path(*sdir);
    // Both sides are resolved first, so an entry that is not strictly below the sessions root is
    // dropped. The key still keeps the path as written.
    if (!path_components_strictly_below(resolved, resolved_root)) return;
    // A later line for the same directory replaces an earlier one.
    index[path_key(*sdir)] = IndexEntry{*sid, *wdir};
  }));
  if (bad_utf8) return AppError("stream did not contain valid UTF-8");
  return index;
}

// Bucket names of the work directories kimi.json lists for the workspace.
Result<std::set<std::string>> workspace_buckets(const fs::path& dir, const WorkspaceMatcher& matcher) {
  std::set<std::string> buckets;
  QH_TRY_ASSIGN(text, read_store_file(dir / "kimi.json"));
  // A missing kimi.json gives no buckets, while one that is not valid JSON fails the inventory.
  if (!text) return buckets;
  AgentJson j;
  try {
    j = AgentJson::parse(*text);
  } catch (const AgentJson::exception& e) {
    return AppError(e.what());
  }
  if (!j.is_object()) return buckets;
  auto work_dirs = j.find("work_dirs");
  if (work_dirs == j.end() || !work_dirs->is_array()) return buckets;
  for (const AgentJson& entry : *work_dirs) {
    const std::string* path = json_string_member(entry, "path");
    if (!path) continue;
    // An entry without "kaos" counts as local.
    if (const std::string* kaos = json_string_member(entry, "kaos"); kaos && *kaos != "local") continue;
    // The bucket name is the MD5 hex of the path exactly as kimi.json wrote it.
    if (matcher.names(*path)) buckets.insert(md5_hex(*path));
  }
  return buckets;
}

bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  if (ec && type != fs::file_type::not_found) {
    log_record(LogLevel::Debug, fmt::format("could not examine {}: {}", display_path(p), ec.message()));
  }
  // Symbolic links are not followed, and a missing file gives false without a log.
  return type == fs::file_type::regular && !ec;
}

// The first of the state files that can be read and parses as JSON.
AgentJson read_session_state(const fs::path& d) {
  // The files are tried in this order. A missing file is skipped silently, and an unreadable or
  // non-JSON one is skipped with a debug log. When none is usable, the result is an empty value.
  for (const fs::path& candidate : {d / "state.json", d / "session-meta" / "state.json", d / "metadata.json"}) {
    auto text = read_store_file(candidate);
    if (!text.ok()) {
      log_record(LogLevel::Debug,
                 fmt::format("could not read {}: {}", display_path(candidate), text.error().to_string()));
      continue;
    }
    if (!text.value()) continue;
    if (auto j = parse_agent_json(*text.value())) return std::move(*j);
    log_record(LogLevel::Debug, fmt::format("{} is not JSON", display_path(candidate)));
  }
  return AgentJson();
}

std::optional<std::string> transcript_cwd(const fs::path& transcript) {
  std::optional<std::string> found;
  for_each_prefix_line(transcript, kTranscriptPrefixBytes, [&](std::string_view line) {
    auto j = parse_agent_json(line);
    if (!j) return true;
    const std::string* type = json_string_member(*j, "type");
    const std::string* cwd = json_string_member(*j, "cwd");
    if (type && *type == "config.update" && cwd) found = *cwd;
    // Returning false stops the scan. It ends at the first config.update line that carries a cwd,
    // or at kTranscriptPrefixBytes.
    return !found.has_value();
  });
  return found;
}

std::optional<std::string> state_title(const AgentJson& state) {
  const std::string* chosen = json_string_member(state, "custom_title");
  // An empty custom_title still wins over title, so the result is then nothing.
  if (!chosen) chosen = json_string_member(state, "title");
  if (!chosen || chosen->empty()) return std::nullopt;
  return *chosen;
}

// Holds references, so it must not outlive the bucket, index and matcher it points to.
struct SessionDirContext {
  const fs::path& bucket;
  bool bucket_is_workspace;
  const std::map<fs::path, IndexEntry>& index;
  const WorkspaceMatcher& matcher;
};

// One session directory: its logs join the path set; it is listed when it
// belongs to the workspace.
void read_session_dir(const fs::path& d, const SessionDirContext& ctx, SessionInventory& inv) {
  const fs::path main_wire = d / "agents" / "main" / "wire.jsonl";
  const fs::path context = d / "context.jsonl";
  for (const fs::path& log : {main_wire, context, d / "wire.jsonl"}) {
    // Added before any check, so child sessions and sessions of other workspaces still count as
    // store files.
    if (path_exists(log)) inv.paths.insert(log);
  }
  // A transcript that is a symbolic link could lead out of the store.
  fs::path transcript;
  if (is_regular_no_follow(main_wire)) {
    transcript = main_wire;
  } else if (is_regular_no_follow(context)) {
    transcript = context;
  } else {
    return;
  }
  const AgentJson state = read_session_state(d);
  const AgentJson* custom = json_object_member(state, "custom");
  if (custom) {
    if (const std::string* kind = json_string_member(*custom, "child_session_kind"); kind && *kind == "child") return;
  }
  auto index_it = ctx.index.find(path_key(d));
  const IndexEntry* indexed = index_it == ctx.index.end() ? nullptr : &index_it->second;

  // The work directory comes from the first source present: state cwd, state workDir, custom.cwd,
  // the index, and last the transcript's first config.update line.
  std::optional<std::string> work_dir;
  if (const std::string* s = json_string_member(state, "cwd")) {
    work_dir = *s;
  } else if (const std::string* s2 = json_string_member(state, "workDir")) {
    work_dir = *s2;
  } else if (const std::string* s3 = custom ? json_string_member(*custom, "cwd") : nullptr) {
    work_dir = *s3;
  } else if (indexed) {
    work_dir = indexed->work_dir;
  } else {
    work_dir = transcript_cwd(transcript);
  }
  // In a bucket that kimi.json ties to the workspace, every session is kept. Elsewhere, only a
  // session whose work directory names the workspace is kept.
  if (!ctx.bucket_is_workspace && !(work_dir && ctx.matcher.names(*work_dir))) return;

  std::string id = utf8_lossy(d.filename().native());
  // A directory whose index entry records a different id is dropped.
  if (indexed && indexed->session_id != id) return;

  const SessionTime modified = file_modified_or_epoch(transcript);
  std::optional<SessionTime> state_time;
  if (state.is_object()) {
    auto it = state.find("updatedAt");
    if (it != state.end()) state_time = json_timestamp_value(*it);
  }
  // The result is the later of updatedAt and the transcript's modification time. Without an
  // updatedAt, the modification time is used alone.
  const SessionTime updated = std::max(state_time.value_or(modified), modified);

  // The ref records the matcher's workspace, not the session's own work directory.
  SessionRef ref = session_ref_from_parts(std::move(id), ctx.matcher.workspace(), transcript, updated);
  ref.title = state_title(state);
  inv.sessions.push_back(std::move(ref));
}

}  // namespace

Result<SessionInventory> inventory_kimi_sessions(const fs::path& dir, const fs::path& workspace) {
  SessionInventory inv;
  const fs::path sessions_root = dir / "sessions";
  // A store with no sessions directory is empty, not an error.
  if (!path_exists(sessions_root)) return inv;
  QH_TRY_ASSIGN(index, read_session_index(dir, sessions_root));
  const WorkspaceMatcher matcher(workspace);
  QH_TRY_ASSIGN(buckets, workspace_buckets(dir, matcher));

  std::error_code ec;
  fs::directory_iterator outer(sessions_root, ec);
  for (; !ec && outer != fs::directory_iterator(); outer.increment(ec)) {
    QH_TRY_ASSIGN(btype, listed_entry_type(*outer));
    if (btype != fs::file_type::directory) continue;
    const fs::path bucket = outer->path();
    // A bucket belongs when its name is one of the MD5 names taken from kimi.json.
    const bool belongs = buckets.count(bucket.filename().native()) > 0;
    const SessionDirContext ctx{bucket, belongs, index, matcher};
    std::error_code bec;
    fs::directory_iterator inner(bucket, bec);
    for (; !bec && inner != fs::directory_iterator(); inner.increment(bec)) {
      QH_TRY_ASSIGN(ftype, listed_entry_type(*inner));
      // An entry whose type could not be found is skipped.
      if (!ftype) continue;
      const fs::path f = inner->path();
      if (ftype == fs::file_type::regular && f.extension() == ".jsonl") {
        inv.paths.insert(f);
        if (belongs) {
          inv.sessions.push_back(
              session_ref_from_parts(utf8_lossy(f.stem().native()), workspace, f, file_modified_or_epoch(f)));
        }
      } else if (ftype == fs::file_type::directory) {
        read_session_dir(f, ctx, inv);
      }
    }
    // A bucket removed while it is listed holds nothing any more.
    if (bec && !vanished_entry(bec)) return AppError(bec.message());
  }
  // Listing errors fail the inventory unless the entry vanished meanwhile.
  if (ec && !vanished_entry(ec)) return AppError(ec.message());
  sort_and_dedupe_sessions(inv.sessions);
  return inv;
}

}  // namespace qh

#include "adapters/shared/claude_sessions.h"

#include <unordered_set>

#include <fmt/format.h>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/jsonl_inventory.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

std::optional<JsonlCwd> cwd_of_line(std::string_view line) {
  auto j = parse_agent_json(line);
  if (!j) return std::nullopt;
  const std::string* cwd = json_string_member(*j, "cwd");
  if (!cwd) return std::nullopt;
  JsonlCwd out{*cwd, std::nullopt};
  if (const std::string* sid = json_string_member(*j, "sessionId")) out.session_id = *sid;
  return out;
}

std::string stem_text(const fs::path& p) { return utf8_lossy(p.stem().native()); }

}  // namespace

std::optional<JsonlCwd> first_jsonl_cwd(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    if (auto found = cwd_of_line(line)) return found;
  }
  return std::nullopt;
}

std::optional<JsonlCwd> first_jsonl_cwd_in_file(const fs::path& path) {
  std::optional<JsonlCwd> found;
  const bool read = for_each_prefix_line(path, kTranscriptPrefixBytes, [&](std::string_view line) {
    found = cwd_of_line(line);
    return !found.has_value();
  });
  if (read && !found) {
    log_record(LogLevel::Debug, fmt::format("{} names no working directory in its first {} bytes", display_path(path),
                                            kTranscriptPrefixBytes));
  }
  return found;
}

std::string encode_claude_project_dir(const fs::path& workspace) {
  const std::string text = utf8_lossy(workspace.native());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i += utf8_char_at(text, i).size) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? c : '-');
  }
  return out;
}

namespace {

// The candidate files of a Claude store in the order they are tried: the
// files of the workspace's own project directory (down to one level below
// it), then those of every project directory (down to two levels below
// `projects`), newest first and stably, so among equal times the
// workspace's own come first. One walk serves both lists whenever it
// enters the workspace's directory itself; only when it cannot (the
// directory is a link, or `projects` cannot be listed) is that directory
// walked on its own, and a file then found twice is tried once.
std::vector<CandidateFile> claude_candidates(const fs::path& projects, const std::string& encoded) {
  std::vector<CandidateFile> own;
  std::vector<CandidateFile> all;
  bool own_entered = false;
  bool in_own = false;
  (void)walk_store_tree(projects, 3, WalkErrors::Skip, [&](const WalkEntry& e) -> Status {
    if (e.level == 1) {
      in_own = e.type == fs::file_type::directory && e.path.filename().native() == encoded;
      own_entered = own_entered || in_own;
    }
    if (!is_jsonl_candidate(e)) return ok_status();
    if (auto m = walked_modified_time(e)) (in_own && e.level > 1 ? own : all).push_back(CandidateFile{e.path, *m});
    return ok_status();
  });
  if (!own_entered) own = collect_jsonl_files(projects / encoded, 1);
  own.insert(own.end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
  sort_newest_first(own);
  return own;
}

}  // namespace

std::optional<SessionRef> find_latest_claude_session(const fs::path& cfg, const fs::path& workspace) {
  const std::vector<CandidateFile> files = claude_candidates(cfg / "projects", encode_claude_project_dir(workspace));
  const WorkspaceMatcher matcher(workspace);
  std::unordered_set<std::string> visited;
  for (const CandidateFile& f : files) {
    if (!visited.insert(f.path.native()).second) continue;
    auto found = first_jsonl_cwd_in_file(f.path);
    if (!found || !matcher.names(found->cwd)) continue;
    std::string id = found->session_id ? *found->session_id : stem_text(f.path);
    return session_ref_from_parts(std::move(id), workspace, f.path, f.modified);
  }
  return std::nullopt;
}

Result<SessionInventory> inventory_claude_sessions(const fs::path& cfg, const fs::path& workspace) {
  const WorkspaceMatcher matcher(workspace);
  return inventory_jsonl_sessions(cfg / "projects", 3, workspace, [&](const fs::path& file) -> std::optional<std::string> {
    auto found = first_jsonl_cwd_in_file(file);
    if (!found || !matcher.names(found->cwd)) return std::nullopt;
    return found->session_id ? *found->session_id : stem_text(file);
  });
}

}  // namespace qh

#include "adapters/shared/claude_sessions.h"

#include <unordered_set>

#include "adapters/shared/agent_json.h"
#include "adapters/shared/jsonl_inventory.h"
#include "adapters/shared/store_files.h"
#include "adapters/shared/tree_walk.h"
#include "adapters/shared/workspace_match.h"
#include "core/text.h"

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
  for_each_prefix_line(path, kTranscriptPrefixBytes, [&](std::string_view line) {
    found = cwd_of_line(line);
    return !found.has_value();
  });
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

std::optional<SessionRef> find_latest_claude_session(const fs::path& cfg, const fs::path& workspace) {
  const fs::path projects = cfg / "projects";
  std::vector<CandidateFile> files = collect_jsonl_files(projects / encode_claude_project_dir(workspace), 1);
  std::vector<CandidateFile> all = collect_jsonl_files(projects, 2);
  files.insert(files.end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
  if (files.size() >= 2) {
    std::stable_sort(files.begin(), files.end(),
                     [](const CandidateFile& a, const CandidateFile& b) { return a.modified > b.modified; });
  }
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

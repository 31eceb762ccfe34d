#include "handoff/git_context.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/text.h"
#include "process_group/bounded.h"

namespace qh {

namespace {

constexpr size_t kGitTextMaxBytes = 8000;
constexpr size_t kMaxRelevantFiles = 100;
constexpr size_t kMaxRecentCommits = 20;
constexpr size_t kMaxChangedHunks = 30;

std::optional<CapturedOutput> git(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto r = run_git_in_dir(dir, args);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

void collect_git_handoff_context(HandoffContext& ctx) {
  const auto& dir = ctx.project;

  auto inside = git(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || inside->exit_code != 0 || trim(inside->out) != "true") return;

  auto head = git(dir, {"rev-parse", "--short", "HEAD"});
  ctx.git_head.reset();
  if (head && head->exit_code == 0) {
    const auto h = trim(head->out);
    if (!h.empty()) ctx.git_head = std::string(h);
  }

  auto status = git(dir, {"status", "--short"});
  const std::string status_text = status ? std::string(trim_end(status->out)) : std::string();
  const bool clean = status_text.empty();
  ctx.git_status = clean ? std::string("clean") : truncate_with_marker(status_text, kGitTextMaxBytes);

  auto diff_stat = git(dir, {"diff", "--stat", "HEAD", "--"});
  const std::string stat_text = diff_stat ? std::string(trim_end(diff_stat->out)) : std::string();
  if (!stat_text.empty()) {
    ctx.git_diff_stat = truncate_with_marker(stat_text, kGitTextMaxBytes);
  } else {
    ctx.git_diff_stat = clean ? std::string("clean")
                              : std::string("No tracked-file diff; see working-tree status for untracked files.");
  }

  for (std::string_view line : split_lines(status_text)) {
    std::string_view path = line.size() > 3 ? trim(line.substr(3)) : std::string_view();
    if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    if (path.empty()) continue;
    if (std::find(ctx.relevant_files.begin(), ctx.relevant_files.end(), path) == ctx.relevant_files.end()) {
      ctx.relevant_files.emplace_back(path);
    }
  }
  if (ctx.relevant_files.size() > kMaxRelevantFiles) ctx.relevant_files.resize(kMaxRelevantFiles);

  ctx.recent_commits.clear();
  auto log = git(dir, {"log", "--oneline", "-n", "10", "--since=24 hours ago"});
  if (log && log->exit_code == 0) {
    for (std::string_view line : split_lines(log->out)) {
      const auto t = trim(line);
      if (t.empty()) continue;
      ctx.recent_commits.emplace_back(t);
      if (ctx.recent_commits.size() == kMaxRecentCommits) break;
    }
  }

  ctx.changed_hunks.clear();
  auto hunks = git(dir, {"diff", "-U0", "HEAD", "--"});
  if (hunks && hunks->exit_code == 0) {
    std::string file;
    for (std::string_view line : split_lines(hunks->out)) {
      if (line.size() > 5 && (line.starts_with("--- a/") || line.starts_with("+++ b/"))) {
        file = std::string(line.substr(6));
      } else if (line.size() >= 2 && line.starts_with("@@")) {
        const auto t = trim(line);
        ctx.changed_hunks.push_back(file.empty() ? std::string(t) : fmt::format("{}: {}", file, t));
        if (ctx.changed_hunks.size() == kMaxChangedHunks) break;
      }
    }
  }
}

}  // namespace qh

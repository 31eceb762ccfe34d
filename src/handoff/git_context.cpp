#include "handoff/git_context.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "process_group/git_command.h"

namespace qh {

namespace {

constexpr size_t kGitTextMaxBytes = 8000;
constexpr size_t kMaxRelevantFiles = 100;
constexpr size_t kMaxRecentCommits = 20;
constexpr size_t kMaxChangedHunks = 30;

constexpr uint64_t kGitSecs = 5;

// What one read-only git command printed, as text, and how it exited.
struct GitText {
  std::string out;
  int32_t exit_code = 0;
};

// One git command in `dir`; nothing when it could not start or did not end
// within the limit.
std::optional<GitText> git_text(const std::filesystem::path& program, const std::filesystem::path& dir,
                                const std::vector<std::string>& args) {
  // The general command cap rather than git's usual 2 MiB, so that a large
  // diff still yields its hunks.
  auto r = run_git(program, dir, args, kGitSecs, kBoundedCommandOutputCap);
  if (!r.ok()) {
    log_record(LogLevel::Debug, fmt::format("handoff git context: git {} in {} did not run: {}", args.front(),
                                            utf8_lossy(dir.native()), r.error().to_string()));
    return std::nullopt;
  }
  if (r->exit_code() != 0) {
    log_record(LogLevel::Debug,
               fmt::format("handoff git context: git {} in {} exited with status {}: {}", args.front(),
                           utf8_lossy(dir.native()), r->exit_code().value_or(-1), trim(r->err_text())));
  }
  return GitText{r->out_text(), r->exit_code().value_or(-1)};
}

// The path a short-status line names ("XY path"), decoded from git's
// quoting; for a rename ("R  old -> new") the new path. A name with a blank
// is always quoted, so " -> " is searched after a quoted old name or
// anywhere in an unquoted one.
std::string status_line_path(std::string_view line) {
  std::string_view path = line.size() > 3 ? trim(line.substr(3)) : std::string_view();
  size_t arrow = std::string_view::npos;
  if (auto old_name = git_read_quoted_name(path)) {
    if (path.substr(old_name->length).starts_with(" -> ")) arrow = old_name->length;
  } else {
    arrow = path.find(" -> ");
  }
  if (arrow != std::string_view::npos) path = path.substr(arrow + 4);
  return utf8_lossy(git_unquote_path(path));
}

}  // namespace

void collect_git_handoff_context(HandoffContext& ctx) {
  const auto& dir = ctx.project;
  auto program = find_git();
  if (!program.ok()) {
    log_record(LogLevel::Debug, fmt::format("handoff git context: {}", program.error().to_string()));
    return;
  }
  const auto git = [&](const std::vector<std::string>& args) { return git_text(*program, dir, args); };

  auto inside = git({"rev-parse", "--is-inside-work-tree"});
  if (!inside || inside->exit_code != 0 || trim(inside->out) != "true") return;

  auto head = git({"rev-parse", "--short", "HEAD"});
  ctx.git_head.reset();
  if (head && head->exit_code == 0) {
    const auto h = trim(head->out);
    if (!h.empty()) ctx.git_head = std::string(h);
  }

  auto status = git({"status", "--short"});
  const std::string status_text = status ? std::string(trim_end(status->out)) : std::string();
  const bool clean = status_text.empty();
  ctx.git_status = clean ? std::string("clean") : truncate_with_marker(status_text, kGitTextMaxBytes);

  auto diff_stat = git({"diff", "--stat", "HEAD", "--"});
  const std::string stat_text = diff_stat ? std::string(trim_end(diff_stat->out)) : std::string();
  if (!stat_text.empty()) {
    ctx.git_diff_stat = truncate_with_marker(stat_text, kGitTextMaxBytes);
  } else {
    ctx.git_diff_stat = clean ? std::string("clean")
                              : std::string("No tracked-file diff; see working-tree status for untracked files.");
  }

  for (std::string_view line : split_lines(status_text)) {
    std::string path = status_line_path(line);
    if (path.empty()) continue;
    if (std::find(ctx.relevant_files.begin(), ctx.relevant_files.end(), path) == ctx.relevant_files.end()) {
      ctx.relevant_files.push_back(std::move(path));
    }
  }
  if (ctx.relevant_files.size() > kMaxRelevantFiles) ctx.relevant_files.resize(kMaxRelevantFiles);

  ctx.recent_commits.clear();
  auto log = git({"log", "--oneline", "-n", "10", "--since=24 hours ago"});
  if (log && log->exit_code == 0) {
    for (std::string_view line : split_lines(log->out)) {
      const auto t = trim(line);
      if (t.empty()) continue;
      ctx.recent_commits.emplace_back(t);
      if (ctx.recent_commits.size() == kMaxRecentCommits) break;
    }
  }

  ctx.changed_hunks.clear();
  auto hunks = git({"diff", "-U0", "HEAD", "--"});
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

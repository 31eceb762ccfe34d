/*
 * Answers two read-only git questions about a workspace through git_in. git_in finds git, runs it
 * with a 5-second limit and an output cap, and logs at debug level why a run failed. A missing git
 * or a run that does not start gives no result. A run that exits nonzero still returns its result,
 * and each caller reads that exit as the negative answer.
 */
#include "diagnostics/workspace_git.h"

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "process_group/git_command.h"

namespace qh {

namespace {

constexpr uint64_t kGitSeconds = 5;

std::optional<ChildRunResult> git_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                     GitPathspecs pathspecs = GitPathspecs::Literal) {
  auto git = find_git();
  if (!git.ok()) {
    log_record(LogLevel::Debug, "diagnostics: " + git.error().to_string());
    return std::nullopt;
  }
  auto run = run_git(*git, dir, args, kGitSeconds, kGitOutputCap, pathspecs);
  if (!run.ok()) {
    log_record(LogLevel::Debug, fmt::format("diagnostics: git {} in {} did not run: {}", args.front(),
                                            display_path(dir), run.error().to_string()));
    return std::nullopt;
  }
  if (run->exit_code() != 0) {
    log_record(LogLevel::Debug, fmt::format("diagnostics: git {} in {} exited with {}: {}", args.front(),
                                            display_path(dir), run->exit_code().value_or(-1), trim(run->err_text())));
  }
  return std::move(run).value();
}

}  // namespace

bool quillhart_dir_gitignored(const std::filesystem::path& dir) {
  // check-ignore exits 0 only when the path is ignored, so a path that is not ignored and any
  // failed run both give false.
  const auto run = git_in(dir, {"check-ignore", "--quiet", "--", ".quillhart/handoff.md"}, GitPathspecs::Native);
  return run && run->exit_code() == 0;
}

std::optional<std::string> git_current_branch(const std::filesystem::path& dir) {
  const auto run = git_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!run || run->exit_code() != 0) return std::nullopt;
  const std::string branch(trim(run->out_text()));
  // Blank output after trimming counts as no branch rather than an empty name.
  if (branch.empty()) return std::nullopt;
  return branch;
}

}  // namespace qh

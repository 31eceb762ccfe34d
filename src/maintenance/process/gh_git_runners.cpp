/*
 * Runs gh and git for a maintenance job with one environment and one set of error texts.
 * runner_env scrubs the program's secrets and turns off git's terminal prompt for both tools. gh
 * runs through run_tool_timed with the 60 s limit, and git runs through find_git, run_git_command
 * and tool_run_result. runner_checked then turns a failed run, a non-zero status or output cut at
 * the cap into an error. gh_json, gh_text and run_git_checked add a JSON or UTF-8 reading of
 * standard output, while run_git_tool leaves the exit status to its caller.
 */
#include "maintenance/process/gh_git_runners.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_reader.h"
#include "process_group/child_env.h"
#include "process_group/git_command.h"
#include "process_group/git_env.h"

namespace qh {

namespace {

// The tool's answer, or the error every maintenance runner gives for it.
Result<ChildRunResult> runner_checked(Result<ChildRunResult> run, std::string_view tool,
                                      const std::vector<std::string>& args) {
  const std::string could_not = fmt::format("could not run {}", tool);
  if (!run.ok()) {
    AppError error = std::move(run).error();
    // tool_run_result already adds the context "could not run {name}", so an error whose message
    // is exactly this text is returned unchanged rather than being given the same context twice.
    if (error.message() == could_not) return error;
    return std::move(error).context(could_not);
  }
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  // The status is checked before truncation, so a failing command reports its standard error even
  // when its output was also cut.
  if (run->wait_status != 0) {
    return AppError(fmt::format("{} {} failed: {}", tool, joined, escape_control_chars_by_line(utf8_lossy(run->err))));
  }
  if (run->truncated()) return AppError(fmt::format("{} {} printed more than 4 MiB", tool, joined));
  return run;
}

void runner_env(ChildCommand& cmd) {
  sanitized_child_env(cmd, ChildEnvScrub::ProductSecrets);
  // With GIT_TERMINAL_PROMPT set to 0, git fails instead of waiting for credentials to be typed on
  // a terminal.
  cmd.env_set("GIT_TERMINAL_PROMPT", "0");
}

// git through the one git runner with the runners' environment; its exit
// status is a result.
Result<ChildRunResult> git_tool_output(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                       uint64_t limit_secs, const StopToken& stop) {
  QH_TRY_ASSIGN(git, find_git());
  return tool_run_result(run_git_command(git, dir, args, tool_limits(limit_secs, stop), runner_env), git.string(),
                         limit_secs);
}

}  // namespace

ChildCommand gh_command_in_dir(const std::filesystem::path& dir) {
  ChildCommand cmd = command_set_git_quiet_env("gh", dir);
  runner_env(cmd);
  return cmd;
}

Result<ChildRunResult> run_gh_checked(const std::vector<std::string>& args, const StopToken& stop) {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  // If the current directory cannot be read, gh runs from the root directory rather than failing.
  if (ec) here = "/";
  ChildCommand gh = gh_command_in_dir(here);
  gh.args(args);
  return runner_checked(run_tool_timed(gh, kGhQueryLimitSecs, stop), "gh", args);
}

Result<nlohmann::json> gh_json(const std::vector<std::string>& args) {
  // These helpers take no stop token from their caller; each passes a default-constructed one.
  QH_TRY_ASSIGN(out, run_gh_checked(args, StopToken{}));
  return json_parse_strict(out.out);
}

Result<std::string> gh_text(const std::vector<std::string>& args) {
  QH_TRY_ASSIGN(out, run_gh_checked(args, StopToken{}));
  if (!is_valid_utf8(out.out)) return AppError("gh printed text that is not UTF-8");
  return std::string(trim(out.out));
}

Result<ChildRunResult> run_git_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    uint64_t limit_secs, const StopToken& stop) {
  auto run = git_tool_output(dir, args, limit_secs, stop);
  // Only a run that could not finish goes through runner_checked. A non-zero status is returned as
  // a result for the caller to read, but output past the cap is still refused.
  if (!run.ok()) return runner_checked(std::move(run), "git", args);
  if (run->truncated()) return AppError(fmt::format("git {} printed more than 4 MiB", fmt::join(args, " ")));
  return run;
}

Result<std::string> run_git_checked(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    uint64_t limit_secs, const StopToken& stop) {
  QH_TRY_ASSIGN(out, runner_checked(git_tool_output(dir, args, limit_secs, stop), "git", args));
  if (!is_valid_utf8(out.out)) {
    return AppError(fmt::format("git {} printed text that is not UTF-8", fmt::join(args, " ")));
  }
  // Standard output is returned as is, without the trimming gh_text applies.
  return std::move(out.out);
}

}  // namespace qh

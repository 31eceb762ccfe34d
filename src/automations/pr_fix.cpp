/*
 * Runs the pr fix command. It finds the pull request, collects its failed checks and their log
 * tails through gh, fetches the pull request's head into a new branch, checks that branch out as a
 * worktree under the project's own state folder, and runs a coding agent there unattended with a
 * prompt built from the checks. A ledger entry is written before the agent starts and updated with
 * its outcome afterwards. Each external call runs through the process helpers with its own time
 * limit.
 */
#include "automations/pr_fix.h"

#include <atomic>
#include <ostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adapters/install/agent_install.h"
#include "automations/pr_fix_prompt.h"
#include "automations/runner/github_remote.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "handoff/ledger.h"
#include "handoff/ledger_update.h"
#include "json/strict_reader.h"
#include "logging/logging.h"
#include "process_group/child_env.h"
#include "process_group/git_command.h"
#include "process_group/git_env.h"
#include "provider_driver/captured_runners.h"
#include "provider_driver/child_environment.h"
#include "provider_driver/unattended_args.h"
#include "redact/redact.h"
#include "task_worktrees/git_runner.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// Time limits in seconds for gh calls, git calls and the branch lookup, and a cap of 2 MiB on gh
// output.
constexpr uint64_t kGhSecs = 45;
constexpr uint64_t kGhOutputCap = 2 * 1024 * 1024;
constexpr uint64_t kGitSecs = 60;
constexpr uint64_t kBranchSecs = 10;
constexpr std::string_view kNoPullRequest = "No pull request is open for the current branch";

// One `gh` call in the project: its output read as one JSON value.
Result<json> gh_json(const GithubRemote& remote, const std::vector<std::string>& args) {
  // gh runs in the checkout root with the quiet git environment.
  ChildCommand command = command_set_git_quiet_env(remote.gh.path, remote.checkout.root);
  command.args(args);
  QH_TRY_ASSIGN(raw, run_workspace_command(command, kGhSecs, kGhOutputCap));
  QH_TRY_ASSIGN(out, check_command_output(std::move(raw)));
  // The output is trimmed before the strict parse, which accepts exactly one JSON value.
  return json_parse_strict(output_text_trimmed(out.out));
}

Status git_checked(const GitCheckout& checkout, const std::vector<std::string>& args) {
  QH_TRY_ASSIGN(raw, run_git(checkout.git, checkout.root, args, kGitSecs));
  QH_TRY_STATUS(check_command_output(std::move(raw)));
  return ok_status();
}

// gh refuses `pr view --repo` without a selector, so the pull request of the
// current branch is asked for by the branch's name.
Result<uint64_t> current_pull_request(const GithubRemote& remote) {
  QH_TRY_ASSIGN(head, run_git(remote.checkout.git, remote.checkout.root, {"symbolic-ref", "--quiet", "--short", "HEAD"},
                              kBranchSecs));
  const std::string branch = output_text_trimmed(head.out);
  // On a detached HEAD symbolic-ref fails or prints nothing, and both cases end here with the
  // no-pull-request message.
  if (head.exit_code() != 0 || branch.empty()) return AppError(std::string(kNoPullRequest));
  QH_TRY_ASSIGN(view, gh_json(remote, {"pr", "view", branch, "--repo", remote.repository, "--json", "number"}));
  auto member = view.is_object() ? view.find("number") : view.end();
  // Any reply other than an object with an unsigned number member, such as one with a missing or
  // negative number, ends in the same message.
  auto number = view.is_object() && member != view.end() ? json_get<uint64_t>(*member)
                                                         : Result<uint64_t>(AppError(std::string(kNoPullRequest)));
  if (!number.ok()) return AppError(std::string(kNoPullRequest));
  return *number;
}

void fetch_log_tails(const GithubRemote& remote, std::vector<FailedCheck>& checks) {
  for (FailedCheck& check : checks) {
    // A check whose link holds no job id keeps no log tail; a failed log fetch is logged at debug
    // level only and the loop goes on.
    const auto job = pr_fix_job_id(check.link);
    if (!job) continue;
    auto log = fetch_check_job_log(remote, *job);
    if (!log.ok()) {
      log_record(LogLevel::Debug, fmt::format("pr fix: no log for job {}: {}", *job, log.error().to_string()));
      continue;
    }
    check.log_tail = pr_fix_log_tail(*log);
  }
}

// The pr-fix worktrees directory, created when missing; a link or a file in
// its place is refused.
Result<fs::path> worktree_storage(const fs::path& root) {
  // Lives inside the project's own state folder, so each checkout of the project has its own
  // storage.
  const fs::path dir = root / ".quillhart" / "pr-fix-worktrees";
  // The program's own state folder in the project: private, as the other
  // writers of `.quillhart` make it.
  const Status created = create_private_dirs(dir);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  // The type is checked before the creation result, so a link or a file in the way is reported as
  // such rather than as a failed creation.
  if (!ec && st.type() != fs::file_type::directory) return AppError("Worktree storage must be a real directory");
  if (!created.ok()) return AppError::from_errno(created.error().os_error(), "Could not create " + display_path(dir));
  // Reached when creation succeeded but the entry could not be examined.
  if (ec) return AppError::from_errno(ec.value(), "Could not examine " + display_path(dir));
  // The resolved form is returned, so the worktree paths built from it contain no symbolic links.
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return AppError::from_errno(ec.value(), "Could not resolve " + display_path(dir));
  return canonical;
}

}  // namespace

std::string record_pr_fix_ledger_entry(const fs::path& root, AgentKind agent, uint64_t number, const fs::path& worktree,
                                       const std::string& branch, const std::string& prompt, std::ostream& err) {
  LedgerEntryInit init;
  init.source_agent = "github";
  // The pull request appears as the source session, for example "pr-42" for number 42.
  init.source_session = fmt::format("pr-{}", number);
  init.target_agent = std::string(agent_kind_name(agent));
  init.workspace = display_path(root);
  init.git_branch = branch;
  init.handoff_path = display_path(worktree);
  init.prompt_sha256 = sha256_hex(prompt);
  init.fidelity = "full";
  // Only the counts of what redaction would remove are kept; the prompt itself is stored as a
  // SHA-256 digest.
  init.redactions = redact_secrets(prompt).counts;
  const LedgerEntry entry = ledger_entry_new(std::move(init));
  // Taking the lock and appending sit in one lambda, so a failure of either ends up in one Status.
  Status written = [&]() -> Status {
    QH_TRY_ASSIGN(lock, ledger_lock(root));
    return ledger_append_entry(lock, root, entry);
  }();
  // A failed write is reported on `err` but does not stop the fix; the entry's id is returned
  // either way.
  if (!written.ok()) {
    err << error_line("quillhart", "could not record pr-fix ledger entry: " + written.error().to_string()) << "\n";
  }
  return entry.id;
}

Result<ChildRunResult> run_pr_fix_agent(AgentKind agent, const fs::path& program, const fs::path& worktree,
                                        std::string prompt, std::chrono::steady_clock::duration limit) {
  // The agent's environment is first reduced for its program and working directory, then GitHub
  // tokens are scrubbed as well.
  ChildCommand command = command_scrub_agent_env(program, worktree);
  // The prompt carries text a fork controls; the agent gets no credentials
  // beyond its own.
  sanitized_child_env(command, ChildEnvScrub::GithubTokens);
  command_add_args(command, unattended_agent_args(agent, std::move(prompt)));
  // The run is captured within `limit`.
  return run_child(command, capture_limits(limit));
}

Status run_command_pr(const PrFixArgs& args, CommandContext& ctx, std::chrono::steady_clock::duration agent_limit) {
  // Any other agent is refused before any gh or git work is done.
  if (args.agent != AgentKind::Claude && args.agent != AgentKind::Codex) {
    return AppError("PR fix supports claude or codex");
  }
  const std::string agent_name(agent_kind_name(args.agent));
  const auto install = locate_agent_install(ctx.data_home, args.agent);
  if (!install) return AppError(agent_name + " is not installed");
  QH_TRY_ASSIGN(remote, github_remote_resolve(ctx.cwd, args.remote));

  uint64_t number = 0;
  if (args.number) {
    number = *args.number;
  } else {
    QH_TRY_ASSIGN(found, current_pull_request(remote));
    number = found;
  }
  // Catches both an explicit 0 and a 0 returned by the lookup.
  if (number == 0) return AppError("Choose a pull request");
  const std::string number_text = std::to_string(number);
  QH_TRY_ASSIGN(pull_request, gh_json(remote, {"pr", "view", number_text, "--repo", remote.repository, "--json",
                                               "number,title,body,url,headRefName,baseRefName,isDraft,"
                                               "reviewDecision,mergeStateStatus,statusCheckRollup"}));
  QH_TRY_ASSIGN(checks_json, gh_json(remote, {"pr", "checks", number_text, "--repo", remote.repository, "--json",
                                              "name,workflow,bucket,link"}));
  std::vector<FailedCheck> checks = pr_fix_failed_checks(checks_json);
  fetch_log_tails(remote, checks);
  // Tested after log fetching, which does nothing for an empty list, and before any branch or
  // worktree is created.
  if (checks.empty()) return AppError("Pull request #" + number_text + " has no failed checks");

  QH_TRY_ASSIGN(checkout, locate_git(ctx.cwd));
  // One fresh UUID names both the branch and the worktree folder, so repeated fixes of the same
  // pull request get separate names: the pr-fix prefix, the number, a hyphen, then the UUID.
  const std::string uuid = uuid_v4();
  const std::string branch = "quillhart/pr-fix/" + number_text + "-" + uuid;
  // The name is validated before the fetch creates the branch.
  QH_TRY_STATUS(validate_branch_name(checkout, branch));
  QH_TRY_ASSIGN(storage, worktree_storage(checkout.root));
  // The head comes from the remote the repository was resolved from, so a
  // fork named origin cannot stand in for it.
  QH_TRY_STATUS(git_checked(checkout, {"fetch", remote.remote, "pull/" + number_text + "/head:" + branch}));
  const fs::path worktree = storage / uuid;
  // git gets the path as text, so a path that is not UTF-8 is refused before the worktree is
  // added.
  if (!is_valid_utf8(worktree.native())) return AppError("Invalid worktree path");
  QH_TRY_STATUS(git_checked(checkout, {"worktree", "add", worktree.native(), branch}));

  std::string prompt = pr_fix_prompt(number, pull_request, checks);
  // Recorded before the agent starts, so an entry exists even when the run fails.
  const std::string receipt = record_pr_fix_ledger_entry(checkout.root, args.agent, number, worktree, branch, prompt,
                                                         ctx.err);
  auto run = run_pr_fix_agent(args.agent, install->binary_path, worktree, std::move(prompt), agent_limit);

  std::optional<int> code;
  std::optional<std::string_view> stop;
  // launched stays the status only when the run ended by itself with exit code 0.
  LedgerStatus status = LedgerStatus::launched();
  if (!run.ok()) {
    status = LedgerStatus::failed(run.error().message());
  } else {
    stop = capture_stop_name(run->end);
    code = run->exit_code();
    // A capture stop takes precedence over the exit code.
    if (stop) {
      status = LedgerStatus::failed(std::string(*stop));
    } else if (code != 0) {
      // When there is no exit code the text is "exit code unknown".
      status = LedgerStatus::failed("exit code " + (code ? std::to_string(*code) : std::string("unknown")));
    }
  }
  // The entry is updated whatever the outcome; a failed update is only reported.
  if (Status updated = ledger_update_receipt(checkout.root, receipt, status); !updated.ok()) {
    ctx.err << error_line("quillhart", "could not update pr-fix ledger entry: " + updated.error().to_string()) << "\n";
  }
  // An agent that could not be run returns its error, but only after its ledger entry has been
  // updated.
  if (!run.ok()) return std::move(run).error();

  const std::string path = display_path(worktree);
  ctx.out << "quillhart: " << agent_name << " ran on " << checks.size() << " failed check(s) in " << path << "\n";
  ctx.out << "quillhart: branch " << branch << "\n";
  // Three endings: exit 0, a nonzero code, or no code at all, in which case the stop name or
  // "unknown" is shown.
  if (code == 0) {
    ctx.out << "quillhart: agent exited cleanly \xE2\x80\x94 review the worktree diff before pushing\n";
  } else if (code) {
    ctx.out << "quillhart: agent exited with code " << *code << " \xE2\x80\x94 inspect " << path << "\n";
  } else {
    ctx.out << "quillhart: agent run stopped (" << (stop ? *stop : std::string_view("unknown"))
            << ") \xE2\x80\x94 inspect " << path << "\n";
  }
  return ok_status();
}

}  // namespace qh

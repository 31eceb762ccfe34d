/*
 * Implements `quillhart maint up`. It makes the data home and its four maintenance state
 * directories private, reports whether gh is signed in and which of three agent CLIs are found,
 * and, with --repo, verifies that repository's enrollment. That check reads policy.json and
 * intake.json from the enrollment directory, requires every policy command to be an executable
 * file and every policy provider to be installed, and compares GitHub's repository id with the
 * policy's pinned id. Each check prints a line, and the first failing check returns an error.
 */
#include "maint_cli/up_command.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "adapters/install/agent_install.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "maintenance/enrollment/enroll.h"
#include "maintenance/maint_provider.h"
#include "maintenance/policy/intake.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/policy_rules.h"
#include "maintenance/process/process_runner.h"
#include "process_group/child_command.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kUpStateDirs = {"maintenance", "maintenance-claims", "maintenance-evidence",
                                                          "maintenance-work"};
constexpr std::array<AgentKind, 3> kUpAgents = {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode};

// This hint is appended to each message about an invalid or mismatched enrollment file.
std::string up_repair_hint(std::string_view repo) {
  return fmt::format("fix it, or re-enroll with `quillhart maint enroll --repo {} --force …`", repo);
}

// fs::status follows symlinks, so a link to a regular file passes. Any one execute bit is enough;
// this does not test whether the current user may run the file.
bool up_is_executable_file(const fs::path& program) {
  std::error_code ec;
  const fs::file_status st = fs::status(program, ec);
  if (ec || st.type() != fs::file_type::regular) return false;
  const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (st.permissions() & exec) != fs::perms::none;
}

Status up_check_repo(const std::string& repo, CommandContext& ctx) {
  auto valid = maintenance_repository_validate(repo);
  if (!valid.ok()) return std::move(valid).error().context(fmt::format("--repo {}", repo));

  const fs::path dir = maintenance_repo_dir(ctx.data_home, repo);
  const fs::path policy_path = dir / "policy.json";
  QH_TRY_ASSIGN(policy_text, read_enrollment_file(repo, policy_path));
  auto policy = maintenance_policy_parse(policy_text);
  if (!policy.ok()) {
    return std::move(policy).error().context(
        fmt::format("{} is invalid; {}", policy_path.string(), up_repair_hint(repo)));
  }
  if (policy->repository.name != repo) {
    return AppError(fmt::format("{} enrolls {}, not {}; {}", policy_path.string(), policy->repository.name, repo,
                                up_repair_hint(repo)));
  }
  // Commands are checked before providers, and the first bad one ends the check.
  for (const MaintenanceCommand& command : policy->commands) {
    if (!up_is_executable_file(command.program)) {
      return AppError(fmt::format(
          "policy command `{}` runs {}, which is not an executable file here; install it or re-enroll with "
          "`quillhart maint enroll --repo {} --force …`",
          command.id, command.program, repo));
    }
  }
  for (PolicyProvider provider : policy->providers) {
    const AgentKind agent = maint_provider_agent(provider);
    if (!locate_agent_install(ctx.data_home, agent)) {
      return AppError(fmt::format("policy provider {} is not installed; install its CLI or set {}",
                                  agent_kind_debug_name(agent), agent_override_variable(agent)));
    }
  }

  // The id is fetched here but compared only after the intake is valid. An invalid intake is
  // therefore reported ahead of an id mismatch.
  QH_TRY_ASSIGN(id_run, up_run_gh({"api", "repos/" + repo, "--jq", ".id"}));
  if (id_run.wait_status != 0) {
    return AppError(
        fmt::format("gh api repos/{} failed: {}", repo, escape_control_chars_by_line(trim(utf8_lossy(id_run.err)))));
  }
  const std::string github_id(trim(utf8_lossy(id_run.out)));

  const fs::path intake_path = dir / "intake.json";
  QH_TRY_ASSIGN(intake_text, read_enrollment_file(repo, intake_path));
  auto intake = intake_parse(intake_text);
  // A parse error is wrapped as a Status so that parse and validation errors both get the same "is
  // invalid" context. Validation receives the policy's allowed paths together with the intake's
  // regression test paths and acceptance criteria.
  Status intake_ok = intake.ok() ? maintenance_intake_validate(policy->allowed_paths, intake->regression_test_paths,
                                                               intake->acceptance_criteria)
                                 : Status(AppError(intake.error()));
  if (!intake_ok.ok()) {
    return std::move(intake_ok).error().context(
        fmt::format("{} is invalid; {}", intake_path.string(), up_repair_hint(repo)));
  }

  const std::string pinned = std::to_string(policy->repository.id);
  // The trimmed gh output is compared as text with the pinned id written in decimal.
  if (github_id != pinned) {
    return AppError(fmt::format(
        "GitHub says {} is repository {}, but the policy pins {}; it was recreated or renamed, so re-enroll with "
        "--force",
        repo, escape_control_chars(github_id), pinned));
  }
  // intake is dereferenced only after intake_ok, which holds an error whenever parsing failed, so
  // it always has a value here.
  ctx.out << fmt::format("enrollment: {} ok (revision {}, {} command(s), {} regression test(s))\n",
                         escape_control_chars(display_path(dir)), policy->revision, policy->commands.size(),
                         intake->regression_test_paths.size());
  return {};
}

}  // namespace

// Only a time-out gets the "could not run gh" context, and other run errors pass through
// unchanged. A non-zero exit is not an error here: callers read wait_status.
Result<ChildRunResult> up_run_gh(std::vector<std::string> args, uint64_t limit_secs) {
  ChildCommand gh("gh");
  gh.args(std::move(args));
  auto run = run_tool_timed(gh, limit_secs, StopToken{});
  if (!run.ok() && run.error().payload<ToolTimedOut>() != nullptr) {
    return std::move(run).error().context("could not run gh");
  }
  return run;
}

// Any failure to run gh, including a time-out, counts as not authenticated and is logged only at
// debug level.
bool up_gh_authenticated(uint64_t limit_secs) {
  auto run = up_run_gh({"auth", "status"}, limit_secs);
  if (!run.ok()) {
    QH_LOG_DEBUG("up: gh auth status did not run: {}", run.error().to_string());
    return false;
  }
  return run->wait_status == 0;
}

Status up_command_run(const UpArgs& args, CommandContext& ctx) {
  // The data home is made private first, then each state directory in turn. Each directory is
  // reported only after it succeeds.
  QH_TRY_STATUS(state_dir_ensure_private(ctx.data_home, true));
  for (std::string_view name : kUpStateDirs) {
    const fs::path dir = ctx.data_home / name;
    QH_TRY_STATUS(state_dir_ensure_private(dir, false));
    ctx.out << fmt::format("dir {} (0700)\n", escape_control_chars(display_path(dir)));
  }

  if (up_gh_authenticated()) {
    ctx.out << "gh: authenticated\n";
  } else {
    ctx.out << "gh: NOT authenticated (run `gh auth login`)\n";
    // An unauthenticated gh fails the command only when --repo is given, because the repository
    // check calls the GitHub API. The flush makes sure the status line is written before the
    // error.
    if (args.repo) {
      ctx.out.flush();
      return AppError("gh auth login is required before verifying --repo");
    }
  }

  // A missing agent is only reported. It fails the command only through the provider check of
  // --repo.
  for (AgentKind agent : kUpAgents) {
    const auto install = locate_agent_install(ctx.data_home, agent);
    if (install) {
      ctx.out << fmt::format("{}: found ({})\n", agent_kind_debug_name(agent),
                             escape_control_chars(display_path(install->binary_path)));
    } else {
      ctx.out << fmt::format("{}: missing\n", agent_kind_debug_name(agent));
    }
  }

  if (args.repo) QH_TRY_STATUS(up_check_repo(*args.repo, ctx));

  ctx.out << fmt::format("ready: {} (settings: `quillhart config show`)\n",
                         escape_control_chars(display_path(ctx.data_home)));
  return {};
}

}  // namespace qh

/*
 * Plans and runs one dot task, and records it in the task log. dot_run_entry picks the mode: with
 * an explicit project, or a current directory inside a git repository, it calls dot_orchestrate on
 * that repository's root in this process. Otherwise it plans across the projects the task log
 * knows, takes a global slot and either dry-runs in this process or starts a child `do --json
 * --project`, whose report dot_child_report reads back. dot_orchestrate gathers memory, file
 * listing and recent commits for the brain's plan, checks the chosen agent and test command, then
 * writes a running row, runs the task in a worktree and rewrites the row with the outcome.
 * dot_background_run wraps dot_run_entry for MCP clients and stores either a report file or a
 * failed row.
 */
#include "dot/run/orchestrate.h"

#include <fmt/format.h>

#include <cstdio>

#include "adapters/install/agent_install.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "dot/memory.h"
#include "dot/plan/brain.h"
#include "dot/plan/planning.h"
#include "dot/plan/test_command.h"
#include "dot/project_root.h"
#include "dot/report_wording.h"
#include "dot/slots.h"
#include "logging/log_macros.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/child_run.h"
#include "process_group/git_command.h"
#include "provider_driver/unattended_args.h"
#include "task_worktrees/git_runner.h"

namespace qh {

namespace {

// Cap on the unverified note, which reads "<test command>: <refusal>".
constexpr size_t kUnverifiedMaxBytes = 200;
// Time limit for the `git log` call.
constexpr uint64_t kRecentCommitsLimitSecs = 5;

// `git log --oneline` of the newest 15 commits; empty when git cannot run.
std::string recent_commits(const std::filesystem::path& root) {
  // Any git failure only costs the plan its commit list; the task still goes on.
  auto git = find_git();
  if (!git.ok()) {
    QH_LOG_DEBUG("no commits for the plan: {}", git.error().to_string());
    return {};
  }
  auto out = run_git(*git, root, {"log", "--oneline", "--no-decorate", "-n", "15"}, kRecentCommitsLimitSecs);
  if (!out.ok()) {
    QH_LOG_DEBUG("no commits for the plan: {}", out.error().to_string());
    return {};
  }
  const std::string text = out->out_text();
  std::string joined;
  // Strips a trailing CR from each line so CRLF output comes out clean, and joins the lines with
  // "\n" and no trailing separator.
  for (std::string_view line : text_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

// The agent's command line as a single display string for the report: each word shell-quoted,
// joined by single spaces.
std::string agent_command_line(const std::filesystem::path& program, AgentKind agent, const std::string& prompt) {
  std::vector<std::string> words;
  shell_quote_arg(words, program.string());
  for (const auto& arg : unattended_agent_args(agent, prompt)) shell_quote_arg(words, arg);
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// Projects from the task log in the order task_log_projects_by_recency gives them, keeping only
// non-empty paths that are still directories; an is_directory error counts as not a directory.
Result<std::vector<std::filesystem::path>> known_projects(TaskLogStore& store) {
  QH_TRY_ASSIGN(texts, task_log_projects_by_recency(store));
  std::vector<std::filesystem::path> projects;
  for (const auto& text : texts) {
    std::error_code ec;
    if (!text.empty() && std::filesystem::is_directory(text, ec)) projects.emplace_back(text);
  }
  return projects;
}

}  // namespace

std::string dot_new_task_id() { return uuid_v4(); }

int64_t dot_unix_now_secs() { return static_cast<int64_t>(unix_now_secs()); }

// The task text is trimmed and cut to kTaskLogTaskMaxBytes (160); links is set only when the
// report has a branch.
TaskLogRow task_log_row_from_report(const Report& report, std::string result) {
  TaskLogRow row;
  row.id = report.id;
  row.ts = dot_unix_now_secs();
  row.project = report.project.string();
  row.agent = std::string(agent_kind_name(report.agent));
  row.task = truncate_with_marker(trim(report.task), kTaskLogTaskMaxBytes);
  row.result = std::move(result);
  if (report.branch) row.links = "branch " + *report.branch;
  return row;
}

// Row for a task before any plan exists: agent reads "pending" when the request named none,
// project is empty when none is known, and result is the running marker.
TaskLogRow task_log_row_new(const DotTaskRequest& request, std::string_view task_id,
                            const std::optional<std::filesystem::path>& project) {
  TaskLogRow row;
  row.id = std::string(task_id);
  row.ts = dot_unix_now_secs();
  row.project = project ? project->string() : std::string();
  row.agent = request.agent ? std::string(agent_kind_name(*request.agent)) : std::string("pending");
  row.task = truncate_with_marker(trim(request.task), kTaskLogTaskMaxBytes);
  row.result = std::string(kTaskRunningResult);
  return row;
}

std::string dot_failed_result(const AppError& error) {
  return "failed, " + truncate_with_marker(error.to_string(), kTaskLogTaskMaxBytes);
}

// The task log is settled and old tasks folded before task_log_recent reads it, so the memory
// index is rendered from the rows as they stand after that housekeeping.
Result<Report> dot_orchestrate(const DotTaskRequest& request, const std::filesystem::path& root,
                               const WorktreeRunLimits& limits) {
  QH_TRY_ASSIGN(brain, dot_choose_brain(request.data_home, request.brain));
  QH_TRY_ASSIGN(store, dot_db_open_in(request.data_home));
  dot_settle_stopped_tasks(store);
  QH_TRY_STATUS(dot_fold_old_tasks(store, dot_unix_now_secs()));
  QH_TRY_ASSIGN(recent, task_log_recent(store, root));
  QH_TRY_ASSIGN(memory, memory_render_index(request.data_home, root, recent));

  // projects and chosen_project are both just this root, so the plan can only target this
  // checkout.
  PlanRequest plan_request;
  plan_request.task = request.task;
  plan_request.memory = std::move(memory);
  plan_request.files = dot_project_file_listing(root);
  plan_request.commits = recent_commits(root);
  plan_request.projects = {root};
  plan_request.agents = dot_installed_agents(request.data_home);
  plan_request.chosen_project = root;
  plan_request.chosen_agent = request.agent;
  // The brain runs in this root with the planning time limit.
  QH_TRY_ASSIGN(plan, dot_plan_task(plan_request, [&](const std::string& prompt) {
    return run_brain(request.data_home, brain, root, prompt, kBrainPlanSeconds);
  }));

  // This agent kind runs on a remote lane, so it cannot be run in a local worktree; it is refused
  // before any install lookup.
  if (plan.agent == AgentKind::Hermes) {
    return AppError("Hermes runs on a remote lane, not in a local worktree; pick a local agent");
  }
  // The installed binary is used both for the displayed command and for the real run.
  const auto install = locate_agent_install(request.data_home, plan.agent);
  if (!install) return AppError(fmt::format("{} is not installed", agent_kind_name(plan.agent)));

  Report report;
  // A caller-given task id is kept, so the task log and any reports share it; otherwise a fresh
  // UUID v4 is used.
  report.id = request.task_id.value_or(dot_new_task_id());
  report.task = request.task;
  report.project = root;
  report.brain = brain_label(brain);
  report.agent = plan.agent;
  // DryRun holds only for dry runs; a real run returns the worktree run's own report.
  report.status = ReportStatus::DryRun;
  report.command = agent_command_line(install->binary_path, plan.agent, plan.prompt);
  // A planned test command is checked against the one recorded in project memory. On refusal the
  // note "cmd: reason" is cut to 200 bytes, and run_dot_task_in_worktree then skips the tests
  // because unverified is set.
  if (plan.test_command) {
    QH_TRY_ASSIGN(recorded, memory_test_command(root));
    const TestCommandVerdict verdict = test_command_check_allowed(
        *plan.test_command, recorded ? std::optional<std::string_view>(*recorded) : std::nullopt);
    if (!verdict.allowed()) {
      report.unverified = truncate_with_marker(
          fmt::format("{}: {}", trim(*plan.test_command), verdict.refusal), kUnverifiedMaxBytes);
    }
  }
  report.plan = std::move(plan);
  // A dry run returns here, before anything is written to the task log.
  if (request.dry_run) return report;

  // The row is stored as running before the run starts, so a run that never returns still leaves a
  // running row.
  TaskLogRow row = task_log_row_from_report(report, std::string(kTaskRunningResult));
  QH_TRY_STATUS(task_log_upsert(store, row));
  auto run = run_dot_task_in_worktree(request.data_home, report, install->binary_path, brain, root, limits);
  // On success the row is rebuilt from the finished report, with its one-line result and worktree
  // path; on failure the earlier row keeps its fields and only the result changes.
  if (run.ok()) {
    row = task_log_row_from_report(*run, dot_report_one_line(*run));
    row.worktree = run->worktree ? run->worktree->string() : std::string();
  } else {
    row.result = dot_failed_result(run.error());
  }
  // If this final upsert fails, its error is returned instead of the run's result.
  row.ts = dot_unix_now_secs();
  QH_TRY_STATUS(task_log_upsert(store, row));
  return run;
}

Result<Report> dot_run_entry(const DotTaskRequest& request) {
  // A blank or all-whitespace task is refused before anything is opened.
  if (trim(request.task).empty()) return AppError("give dot a task in one sentence");
  // An explicit project must lie inside a git repository, and that repository's root is what runs,
  // not the given path.
  if (request.project) {
    const auto root = git_repo_root(*request.project);
    if (!root) return AppError(fmt::format("{} is not inside a git repository", request.project->string()));
    return dot_orchestrate(request, *root);
  }
  // Project mode from the current directory; global mode only when it is outside any repository.
  if (const auto root = git_repo_root(request.current_dir)) return dot_orchestrate(request, *root);

  // Global mode: the plan chooses among every project the task log knows.
  QH_TRY_ASSIGN(brain, dot_choose_brain(request.data_home, request.brain));
  QH_TRY_ASSIGN(store, dot_db_open_in(request.data_home));
  dot_settle_stopped_tasks(store);
  QH_TRY_ASSIGN(projects, known_projects(store));
  if (projects.empty()) {
    return AppError("dot knows no projects yet; run it inside a repository or pass --project once");
  }
  // Recent tasks and memory cover all projects here, not one root.
  QH_TRY_ASSIGN(recent, task_log_recent(store, std::nullopt));
  QH_TRY_ASSIGN(memory, memory_render_index(request.data_home, std::nullopt, recent));
  PlanRequest plan_request;
  plan_request.task = request.task;
  plan_request.memory = std::move(memory);
  plan_request.projects = projects;
  plan_request.agents = dot_installed_agents(request.data_home);
  plan_request.chosen_agent = request.agent;
  QH_TRY_ASSIGN(plan, dot_plan_task(plan_request, [&](const std::string& prompt) {
    // No project yet, so the brain runs without a project directory.
    return run_brain(request.data_home, brain, std::nullopt, prompt, kBrainPlanSeconds);
  }));
  // The known project the plan named, as the task log has it: a plan may
  // write "~/shop" for it, which neither git nor the child would expand.
  const auto project = plan_known_project(plan, plan_request);
  // plan_known_project maps the plan's project to the task log's own path for it, so no "~"
  // reaches git or the child.
  if (!project) return AppError(fmt::format("plan.project {} is not a known project", plan.project));

  // The slot is taken only after planning and may wait up to kGlobalSlotWaitSeconds. No early
  // return comes between here and the release below, so the slot is always given back.
  QH_TRY_ASSIGN(slot, dot_acquire_slot(request.data_home, kGlobalSlotWaitSeconds, request.task_id));
  // Placeholder result; each branch below replaces it.
  Result<Report> run = AppError("the task did not run");
  // A dry run stays in this process with project set to the known path; that path is passed as the
  // root unchanged, without git_repo_root.
  if (request.dry_run) {
    DotTaskRequest in_project = request;
    in_project.project = *project;
    run = dot_orchestrate(in_project, *project);
  } else {
    // Turns the optional agent kinds into the names the child's --brain and --agent flags take;
    // absent kinds add no flag.
    const auto name = [](const std::optional<AgentKind>& kind) -> std::optional<std::string> {
      if (!kind) return std::nullopt;
      return std::string(agent_kind_name(*kind));
    };
    run = dot_run_project_child(*project, request.task, name(request.brain), name(request.agent), request.task_id);
  }
  dot_release_slot(slot);
  return run;
}

// A JSON object in stdout wins over any exit code. Without one, a clean exit means the report is
// missing. Otherwise the last prefixed stderr line gives the message; for example, stderr
// "warn\n<prefix>disk full" with exit 1 gives "disk full". If no such line exists, the error reads
// "exit 1".
Result<Report> dot_child_report(std::string_view out, std::string_view err, std::optional<int> exit_code) {
  if (const auto object = extract_json_object(out)) {
    auto report = report_from_json(*object);
    if (!report.ok()) return std::move(report).error().context("the project dot returned an unreadable report");
    return report;
  }
  // An absent exit code does not compare equal to 0, so it falls through to the stderr scan.
  if (exit_code == 0) return AppError("the project dot returned no report");
  std::vector<std::string_view> lines;
  for (std::string_view line : text_lines(err)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim(line));
  }
  constexpr std::string_view kPrefix = "quillhart: ";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // The size test admits only lines at least as long as the 11-byte prefix. Only the last
    // prefixed line counts: an empty message there stops the scan and falls back to the exit code.
    if (it->size() > 10 && it->starts_with(kPrefix)) {
      const std::string_view message = trim(it->substr(kPrefix.size()));
      if (!message.empty()) return AppError(std::string(message));
      break;
    }
  }
  return AppError(fmt::format("the project dot failed (exit {})", exit_code.value_or(-1)));
}

Result<Report> dot_run_project_child(const std::filesystem::path& project, std::string_view task,
                                     const std::optional<std::string>& brain, const std::optional<std::string>& agent,
                                     const std::optional<std::string>& task_id) {
  // The child is this same executable, so it runs the same `do` command.
  auto program = locate_own_executable(std::nullopt);
  if (!program.ok()) return std::move(program).error().context("could not locate the quillhart binary");
  ChildCommand command(*program);
  // "--" ends the options, so a task starting with "-" reaches the child as text.
  command.arg("do").arg("--json").arg("--project").arg(project.string());
  if (brain) command.arg("--brain").arg(*brain);
  if (agent) command.arg("--agent").arg(*agent);
  command.arg("--").arg(std::string(task));
  // The environment puts the child in project mode and passes the task id, so the child's task log
  // row and report carry the caller's id.
  command.env_set("QUILLHART_DOT_MODE", "project");
  if (task_id) command.env_set("QUILLHART_DOT_TASK_ID", *task_id);
  // Null stdin keeps the child from waiting on input; both output streams are captured.
  command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  // No limit of its own: the child's steps carry theirs. Both pipes drain
  // together, so a chatty child cannot stall.
  auto run = run_child(command, ChildLimits{});
  if (!run.ok()) return std::move(run).error().context("could not start the project dot");
  // Output is decoded lossily, and the child's stderr is echoed to ours after it exits and before
  // its report is read.
  const std::string out = utf8_lossy(run->out);
  const std::string err = utf8_lossy(run->err);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  return dot_child_report(out, err, run->exit_code());
}

void dot_background_run(DotBackgroundRun run) {
  auto outcome = dot_run_entry(run.request);
  // The lambda turns every early error into a Status that is printed below rather than returned,
  // so the slot release at the end still runs.
  Status recorded = [&]() -> Status {
    if (outcome.ok()) {
      QH_TRY_STATUS(create_private_dirs(run.reports_dir));
      QH_TRY_ASSIGN(text, report_to_json(*outcome));
      // On success, only the report file is written, replaced atomically at <reports dir>/<task
      // id>.json.
      return write_file_atomically(run.reports_dir / fmt::format("{}.json", run.task_id), text);
    }
    // On failure, an existing row for the task id is updated, or a new one is built from the
    // request; either way it gets a failed result and the current time.
    QH_TRY_ASSIGN(store, dot_db_open_in(run.request.data_home));
    QH_TRY_ASSIGN(existing, task_log_get(store, run.task_id));
    TaskLogRow row = existing ? *existing : task_log_row_new(run.request, run.task_id, run.request.project);
    row.ts = dot_unix_now_secs();
    row.result = dot_failed_result(outcome.error());
    return task_log_upsert(store, row);
  }();
  if (!recorded.ok()) {
    const std::string line =
        error_line("quillhart dot", fmt::format("task {}: {}", run.task_id, recorded.error().to_string())) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // The slot is given back last, even when recording failed.
  if (run.slot) dot_release_slot(*run.slot);
}

}  // namespace qh

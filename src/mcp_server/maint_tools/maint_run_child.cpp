/*
 * Starts `quillhart maint run` as a detached child for one job and restarts jobs through it.
 * start_maint_run_child first checks that the executable accepts --provider-order when an order is
 * given, then opens the job's private log, spawns the own executable in a new session writing to
 * that log, and hands the child to a detached reaper thread. When any step fails the job is reaped
 * with the reason and the answer says it did not start. The --provider-order probe is run once per
 * executable path and cached process-wide under a mutex. retry_and_relaunch_job loads the job,
 * checks enrollment and the order, expires leases, retries it, launches a run when the job was
 * requeued or sits queued and stale, then rereads the job for the answer.
 */
#include "mcp_server/maint_tools/maint_run_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/never_destroyed.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "logging/log_macros.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_recovery.h"
#include "mcp_server/maint_run_reaper.h"
#include "mcp_server/maint_tools/job_view.h"
#include "process_group/bounded.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "process_group/child_process.h"

namespace qh {

namespace {

constexpr std::string_view kNoProviderOrder =
    "this engine build has no `maint run --provider-order`; the run was not started";

nlohmann::json runner_object(bool started, std::string detail) {
  return {{"started", started}, {"detail", std::move(detail)}};
}

// Pairs each executable path with its probe answer, searched linearly; only definite answers are
// stored, so a failed probe is tried again on the next call.
struct ProbeCache {
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, bool>> answers;
};

ProbeCache& probe_cache() {
  static NeverDestroyed<ProbeCache> cache;
  return *cache;
}

// Runs `{exe} maint run --help`; nothing when it could not run or timed out.
std::optional<bool> probe_provider_order(const std::filesystem::path& exe, const EngineLimits& limits) {
  ChildCommand cmd(exe.string());
  cmd.args({"maint", "run", "--help"});
  // Credentials of the MCP server are scrubbed from the environment the probe child sees.
  sanitized_child_env(cmd, ChildEnvScrub::McpCredentials);
  cmd.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  cmd.grouping(ProcessGrouping::NewProcessGroup);
  auto child = cmd.spawn();
  if (!child) {
    QH_LOG_DEBUG("maint run --help of {} did not start: {}", display_path(exe), child.error().to_string());
    return std::nullopt;
  }
  // The probe is limited by probe_timeout_secs and by probe_output_cap on captured output.
  auto run = run_bounded_command(*child, limits.probe_timeout_secs, limits.probe_output_cap);
  if (!run) {
    QH_LOG_DEBUG("maint run --help of {} failed: {}", display_path(exe), run.error().to_string());
    return std::nullopt;
  }
  // Any end other than a normal exit counts as no answer, not as false.
  if (run->end != ChildEnd::Exited) {
    QH_LOG_DEBUG("maint run --help of {} timed out", display_path(exe));
    return std::nullopt;
  }
  // The answer is only whether the help text mentions the flag.
  return utf8_lossy(run->out).find("--provider-order") != std::string::npos;
}

// `maintenance-runs` (0700, never through a link) and the job's log in it
// (0600, appended to, never through a link), close-on-exec.
Result<UniqueFd> open_run_log(const std::filesystem::path& data_home, const std::string& job_id,
                              std::filesystem::path* log_path) {
  if (Status made = create_private_dirs(data_home); !made.ok()) {
    return AppError(
        fmt::format("cannot create {}: {}", display_path(data_home), errno_text(made.error().os_error())));
  }
  const auto dir = data_home / "maintenance-runs";
  // EEXIST is accepted so an existing directory is reused; opening it with O_NOFOLLOW then fails
  // if a link stands in its place.
  if (Status made = create_new_private_dir(dir); !made.ok() && made.error().os_error() != EEXIST) {
    return AppError::from_errno(made.error().os_error(), fmt::format("cannot create {}", display_path(dir)));
  }
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return AppError::from_errno(errno, fmt::format("cannot open {}", display_path(dir)));
  // The mode is set on the opened descriptor, so a directory that already existed is made 0700
  // too.
  if (::fchmod(dir_fd.get(), 0700) != 0) {
    return AppError::from_errno(errno, fmt::format("cannot make {} private", display_path(dir)));
  }
  const std::string name = job_id + ".log";
  *log_path = dir / name;
  // The log is opened relative to dir_fd, so it lands in the directory that was just checked and
  // not one reached through a path swapped afterwards.
  auto log = open_private_file(*log_path, {.append = true, .dir_fd = dir_fd.get()});
  if (!log.ok()) return std::move(log).error().context(fmt::format("cannot open {}", display_path(*log_path)));
  return std::move(log).value();
}

Result<ChildProcess> spawn_run_child(const EnginePaths& paths, const MaintRunLaunch& launch,
                                     const std::filesystem::path& data_home, int log_fd) {
  // QH_TRY_ASSIGN returns the lookup's error from this function when the executable cannot be
  // found.
  QH_TRY_ASSIGN(exe, locate_own_executable(paths.own_executable));
  ChildCommand cmd(exe.string());
  cmd.args(maint_run_child_args(launch));
  sanitized_child_env(cmd, ChildEnvScrub::McpCredentials);
  // The child is pointed at the same data home and told its job id through these two variables.
  cmd.env_set("QUILLHART_HOME", data_home.string());
  cmd.env_set("QUILLHART_MCP_JOB", launch.job_id);
  // Stdout and stderr both go to the job's log descriptor, which was opened for appending.
  cmd.stdin_mode(Stdio::Null).stdout_fd(log_fd).stderr_fd(log_fd);
  // A new session separates the run from the server's own session and process group.
  cmd.grouping(ProcessGrouping::NewSession);
  return cmd.spawn();
}

}  // namespace

// Example: repo "o/r", label "maint", issue 7, job "j1", order [a, b] give "maint run --repo o/r
// --label maint --issue 7 --job-id j1 --json --provider-order a,b".
std::vector<std::string> maint_run_child_args(const MaintRunLaunch& launch) {
  std::vector<std::string> args = {"maint",   "run",         "--repo",   launch.repository,
                                   "--label", launch.label,  "--issue",  std::to_string(launch.issue_number),
                                   "--job-id", launch.job_id, "--json"};
  if (launch.provider_order) {
    args.emplace_back("--provider-order");
    args.push_back(fmt::format("{}", fmt::join(*launch.provider_order, ",")));
  }
  return args;
}

// A failed lookup or probe answers false without caching it.
bool maint_run_supports_provider_order(const EnginePaths& paths) {
  auto exe = locate_own_executable(paths.own_executable);
  if (!exe) {
    QH_LOG_DEBUG("provider-order probe: {}", exe.error().to_string());
    return false;
  }
  ProbeCache& cache = probe_cache();
  // The lock is held during the probe itself, so concurrent callers for the same executable wait
  // and then reuse the stored answer.
  std::lock_guard lock(cache.mutex);
  for (const auto& [path, answer] : cache.answers) {
    if (path == *exe) return answer;
  }
  auto answer = probe_provider_order(*exe, paths.limits);
  if (!answer) return false;
  cache.answers.emplace_back(*exe, *answer);
  return *answer;
}

nlohmann::json start_maint_run_child(const EnginePaths& paths, const MaintRunLaunch& launch) {
  auto not_started = [&](std::string reason) {
    // Queued and unleased, whatever its update time: its runner never started.
    maint_run_reap_job(engine_data_home(paths), launch.tenant_id, launch.job_id, std::nullopt, reason);
    return runner_object(false, std::move(reason));
  };
  // The support check comes before any directory, log or process is created.
  if (launch.provider_order && !maint_run_supports_provider_order(paths)) {
    return not_started(std::string(kNoProviderOrder));
  }
  const auto data_home = engine_data_home(paths);
  std::filesystem::path log_path;
  auto log = open_run_log(data_home, launch.job_id, &log_path);
  if (!log) return not_started(fmt::format("the runner could not start: {}", log.error().to_string()));
  auto child = spawn_run_child(paths, launch, data_home, log->get());
  if (!child) return not_started(fmt::format("the runner could not start: {}", child.error().to_string()));
  // The reaper takes ownership of the child along with the job's identity, the log path and the
  // start time.
  MaintRunReaper reaper{std::move(*child), data_home, launch.tenant_id, launch.job_id, log_path, clock_now_ms()};
  auto thread = maint_run_reaper_spawn(std::move(reaper));
  if (!thread) return not_started(fmt::format("the runner could not start: {}", thread.error().to_string()));
  // Detaching leaves the reaper thread alone in charge of the child; this call returns without
  // waiting for the run.
  thread->detach();
  return runner_object(true, "quillhart maint run started for this job");
}

EngineResult retry_and_relaunch_job(const McpToolCall& call) {
  const auto& [args, principal, paths] = call;
  auto opened = engine_open_for_job(paths, args);
  if (auto* e = std::get_if<ControlError>(&opened)) return *e;
  auto& [job_id, opened_store] = std::get<EngineJobStore>(opened);
  JobStore* store = &opened_store;
  auto loaded = engine_load_job(*store, principal.tenant, job_id);
  if (auto* e = std::get_if<ControlError>(&loaded)) return *e;
  // A copy of the state before the retry is kept to tell whether this call requeued the job.
  const JobRecord before = std::get<JobRecord>(std::move(loaded));

  auto found = enrollment_lookup(engine_data_home(paths), before.repository);
  if (auto* e = std::get_if<ControlError>(&found)) return *e;
  const auto& record = std::get<std::optional<EnrollmentRecord>>(found);
  // A repository with no enrollment record cannot be relaunched, since the launch needs the
  // record's label.
  if (!record) return engine_not_enrolled(before.repository);
  auto order = engine_provider_order_arg(args);
  // A caller's provider order is checked against the enrollment record before anything is changed.
  if (order) {
    if (auto refused = engine_provider_order_check(*order, *record)) return *refused;
  }
  // Lapsed leases are expired before the retry, so the retry acts on the job's state after that
  // step.
  if (auto expired = job_store_expire_leases(*store, clock_now_ms()); !expired) {
    return job_store_error_to_tool_error(expired.error(), std::nullopt);
  }
  auto retried = job_store_retry_job(*store, principal.tenant, job_id, mcp_principal_actor_name(principal),
                                     clock_now_ms());
  if (!retried) return job_store_error_to_tool_error(retried.error(), job_id);
  const JobRecord& after = *retried;
  // Requeued means this retry moved the job into Queued from some other state.
  const bool requeued = before.state != JobState::Queued && after.state == JobState::Queued;
  // Stale catches a job already queued with no lease holder: with stale_queued_ms at 60000 and the
  // last update 90000 ms ago it counts as stale and a run is started again.
  const bool stale = after.state == JobState::Queued && !after.lease_owner &&
                     clock_now_ms() - after.updated_at_ms > paths.limits.stale_queued_ms;
  nlohmann::json runner;
  if (requeued || stale) {
    // The launch uses the enrollment's label and the caller's order, which is absent when none was
    // given.
    MaintRunLaunch launch{after.repository, record->label, after.job_id, principal.tenant, after.issue_number, order};
    runner = start_maint_run_child(paths, launch);
  } else {
    // Otherwise no run is started, and the answer names the job's state.
    runner = runner_object(false, fmt::format("the job is {}; no run was started", job_state_display(after.state)));
  }
  // The job is read again because starting the run, or failing to, may have changed it since the
  // retry.
  auto reread = engine_load_job(*store, principal.tenant, job_id);
  if (auto* e = std::get_if<ControlError>(&reread)) return *e;
  auto view = job_detail_view(*store, std::get<JobRecord>(reread), principal.correlation_id,
                              paths.limits.evidence_parse_max);
  if (auto* e = std::get_if<ControlError>(&view)) return *e;
  return nlohmann::json{{"job", std::move(std::get<nlohmann::json>(view))}, {"requeued", requeued},
                        {"runner", std::move(runner)}};
}

}  // namespace qh

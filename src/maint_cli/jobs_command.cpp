/*
 * Implements the job commands under `maint`. Status lists a page of jobs, get shows one job with
 * its attempts and PR, events lists a job's event log, and cancel and retry change a job's state.
 * Each command works on the single local tenant, and cancel and retry act as the local operator.
 * Each opens the job store from the data home: a missing store file means an empty list for status
 * and "no job" for the others, while anything else in its place is an error. Cancel and retry
 * first expire leases at the current time. Retry may also record a provider order, checked against
 * the repository's policy when that can be read.
 */
#include "maint_cli/jobs_command.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/provider_order.h"
#include "maintenance/job_json.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "maintenance/enrollment/enroll.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_evidence.h"
#include "maintenance/job_store/job_model.h"
#include "maintenance/job_store/job_provider_order.h"
#include "maintenance/job_store/job_recovery.h"
#include "logging/logging.h"
#include "maint_cli/json_output.h"
#include "maintenance/job/handoff_decision.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Every store call here uses this one tenant, and cancel and retry record this actor.
constexpr std::string_view kTenant = "local";
constexpr std::string_view kActor = "local-operator";
// policy.json is at most 128 KiB; a larger file is read so that its parse
// says so.
constexpr size_t kPolicyReadLimit = 1 << 20;

// Used only to list the valid states in the --state error, in this order.
constexpr JobState kAllStates[] = {
    JobState::Queued,
    JobState::Admitted,
    JobState::Claimed,
    JobState::Preparing,
    JobState::Reproducing,
    JobState::Running,
    JobState::WaitingForProvider,
    JobState::LimitDetected,
    JobState::HandingOff,
    JobState::Resumed,
    JobState::Checking,
    JobState::EvidenceGenerating,
    JobState::OpeningPr,
    JobState::Completed,
    JobState::Failed,
    JobState::Cancelled,
    JobState::TimedOut,
    JobState::Blocked,
};

AppError no_job(std::string_view job_id) { return AppError(fmt::format("no job {} in this $QUILLHART_HOME", job_id)); }

std::string state_name(JobState state) { return std::string(job_state_display(state)); }

// The store for a command about one job: missing means no such job.
Result<JobStore> open_store_for_job(const fs::path& data_home, std::string_view job_id) {
  // A store file that is present but fails to open is still an error; only an absent file becomes
  // "no job".
  QH_TRY_ASSIGN(store, open_job_store_if_present(data_home));
  if (!store) return no_job(job_id);
  return std::move(*store);
}

// The sequence number is right-aligned in 4 columns. The transition shows " A -> B" when both
// states are known, " -> B" when only the target is, and nothing otherwise.
std::string event_line(const JobEventRecord& e) {
  std::string transition;
  if (e.from_state && e.to_state) {
    transition = fmt::format(" {} -> {}", state_name(*e.from_state), state_name(*e.to_state));
  } else if (e.to_state) {
    transition = fmt::format(" -> {}", state_name(*e.to_state));
  }
  return fmt::format("{:>4} {} {}{} [{}] {}\n", e.seq, format_time_ms(e.at_ms), job_event_kind_text(e.kind), transition,
                     e.actor, e.detail);
}

nlohmann::json event_to_json(const JobEventRecord& e) {
  nlohmann::json j = {
      {"seq", e.seq},     {"at_ms", e.at_ms},   {"kind", std::string(job_event_kind_text(e.kind))},
      {"actor", e.actor}, {"detail", e.detail},
  };
  // The states are added by json_object_put_job_state, apart from the fixed keys.
  json_object_put_job_state(j, "from", e.from_state);
  json_object_put_job_state(j, "to", e.to_state);
  return j;
}

// The order checked against the repository's policy when its policy.json
// can be read; taken as given otherwise.
Result<std::vector<PolicyProvider>> checked_provider_order(const fs::path& data_home, const JobRecord& job,
                                                           const std::vector<PolicyProvider>& requested) {
  // The job's repository picks the enrollment directory, and the final link of policy.json is
  // followed.
  const fs::path file = maintenance_repo_dir(data_home, job.repository) / "policy.json";
  auto text = read_file_limited(file, kPolicyReadLimit, FinalLink::Follow);
  // Any read failure, a missing file included, is logged at debug and the requested order is used
  // unchecked. A file that is read but does not parse is an error.
  if (!text.ok()) {
    log_record(LogLevel::Debug, fmt::format("provider order of {} not checked against a policy: {}", job.job_id,
                                            text.error().to_string()));
    return requested;
  }
  QH_TRY_ASSIGN(policy, maintenance_policy_parse(*text));
  // Errors from checking the order against the policy's providers are labelled --provider-order.
  return provider_order_parse(policy.providers, requested).context("--provider-order");
}

// Returns one advice line, or "" when the attempts cannot be read or no attempt waited on a limit.
// A reset time still ahead says the run may switch providers or wait. A past or missing reset says
// the provider resumes its own session.
std::string retry_limit_line(JobStore& store, const JobRecord& job) {
  auto attempts = job_store_list_attempts(store, kTenant, job.job_id);
  if (!attempts.ok()) {
    log_record(LogLevel::Debug, fmt::format("attempts of {} not read: {}", job.job_id, attempts.error().to_string()));
    return "";
  }
  const auto wait = latest_attempt_limit_wait(*attempts);
  if (!wait) return "";
  const std::string_view agent = agent_kind_name(wait->agent);
  if (wait->resets_at_ms && *wait->resets_at_ms > clock_now_ms()) {
    return fmt::format(
        "{} reported that its limit resets at {}; until then the run continues with another provider you already "
        "authorized, or waits again.\n",
        agent, format_time_ms(*wait->resets_at_ms));
  }
  return fmt::format("The run continues in {}'s own session where it stopped.\n", agent);
}

}  // namespace

Result<std::optional<JobStore>> open_job_store_if_present(const fs::path& data_home) {
  const fs::path file = job_store_dir(data_home) / "maintenance-claims.sqlite3";
  // Absence gives an empty optional rather than an error, so status on a fresh data home shows no
  // jobs.
  if (!path_exists_no_follow(file)) {
    log_record(LogLevel::Debug, fmt::format("no job store at {}", display_path(file)));
    return std::optional<JobStore>();
  }
  // Something else in the store's place (a pipe, a directory, a link to
  // nothing) is no empty store: it is reported, never passed over.
  struct stat st {};
  // A failed stat and a non-regular file give the same error, labelled with
  // kJobStoreNotPrivateFile.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return AppError(fmt::format("{} is not a regular file", display_path(file)))
        .context(std::string(kJobStoreNotPrivateFile));
  }
  QH_TRY_ASSIGN(store, job_store_open(data_home));
  return std::optional<JobStore>(std::move(store));
}

// Names are trimmed and lower-cased before matching, so surrounding spaces or capitals still
// match. Duplicates are not rejected here, and an unknown name fails with the value as given.
Result<std::vector<PolicyProvider>> parse_provider_order_args(const std::vector<std::string>& values) {
  std::vector<PolicyProvider> out;
  for (const auto& value : values) {
    const std::string name = ascii_lower(trim(value));
    if (name == "claude") {
      out.push_back(PolicyProvider::Claude);
    } else if (name == "codex") {
      out.push_back(PolicyProvider::Codex);
    } else {
      return AppError(fmt::format("--provider-order: {} is not a maintenance provider; use claude or codex", value));
    }
  }
  return out;
}

// One line per job, with "-" for a missing provider or PR. The next-page cursor is printed as a
// ready --cursor option.
std::string print_job_page(const StatusArgs& args, const JobPage& page) {
  if (page.jobs.empty()) {
    // The empty message names the repository when the listing was filtered by one.
    return args.repo ? fmt::format("no maintenance jobs for {}\n", *args.repo) : "no maintenance jobs yet\n";
  }
  std::string out;
  for (const auto& job : page.jobs) {
    out += fmt::format("{} | {}#{} | {} | attempt {} | provider {} | pr {}\n", job.job_id, job.repository,
                       job.issue_number, state_name(job.state), job.attempt_number, job.current_provider.value_or("-"),
                       job.pr_url.value_or("-"));
  }
  if (page.next_cursor) out += fmt::format("more: --cursor {}\n", *page.next_cursor);
  return out;
}

std::string print_job_text(const JobRecord& job) {
  std::string out = fmt::format("job {}\n", job.job_id);
  out += fmt::format("  issue     {}#{}\n", job.repository, job.issue_number);
  out += fmt::format("  state     {}\n", state_name(job.state));
  out += fmt::format("  attempt   {} (handoffs {})\n", job.attempt_number, job.handoff_count);
  if (job.current_provider) out += fmt::format("  provider  {}\n", *job.current_provider);
  if (job.branch) out += fmt::format("  branch    {}\n", *job.branch);
  if (job.head_sha) out += fmt::format("  head      {}\n", *job.head_sha);
  // Evidence without a digest is marked partial and unverified; with no evidence ref, no line is
  // printed.
  if (job.evidence_ref && job.evidence_sha256) {
    out += fmt::format("  evidence  {} (sha256 {})\n", *job.evidence_ref, *job.evidence_sha256);
  } else if (job.evidence_ref) {
    out += fmt::format("  evidence  {} (partial, unverified)\n", *job.evidence_ref);
  }
  if (job.pr_url) out += fmt::format("  pr        {}\n", *job.pr_url);
  if (job.failure) {
    // A failure may lack a category, and "-" is shown in its place.
    const std::string category =
        job.failure->category ? std::string(failure_category_text(*job.failure->category)) : std::string("-");
    out += fmt::format("  failure   {}: {}\n", category, job.failure->detail);
    out += fmt::format("  next      {}\n", job.failure->action);
  }
  if (job.cancel_requested_by) out += fmt::format("  cancel    requested by {}\n", *job.cancel_requested_by);
  return out;
}

// An unknown --state is rejected before the store is opened, and the error lists every state name.
Status maint_status_run(const StatusArgs& args, CommandContext& ctx) {
  std::optional<JobState> state;
  if (args.state) {
    state = job_state_parse(*args.state);
    if (!state) {
      std::string names;
      for (JobState s : kAllStates) names += (names.empty() ? "" : ", ") + state_name(s);
      return AppError(fmt::format("--state {} is not a job state ({})", *args.state, names));
    }
  }
  QH_TRY_ASSIGN(store, open_job_store_if_present(ctx.data_home));
  JobPage page;
  // With no store the page stays empty, so the output matches a store holding no matching jobs.
  if (store) {
    JobListFilter filter;
    filter.repository = args.repo;
    filter.state = state;
    QH_TRY_ASSIGN(listed, job_store_list_jobs_page(*store, kTenant, filter, JobPageRequest{args.cursor, args.limit}));
    page = std::move(listed);
  }
  if (args.json) {
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : page.jobs) jobs.push_back(job_to_json(job));
    // next_cursor is always present in JSON output, and it is null on the last page.
    nlohmann::json cursor = page.next_cursor ? nlohmann::json(*page.next_cursor) : nlohmann::json(nullptr);
    return print_pretty_json(ctx.out, {{"jobs", std::move(jobs)}, {"next_cursor", std::move(cursor)}});
  }
  ctx.out << print_job_page(args, page);
  return ok_status();
}

Status maint_get_run(const JobArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(store, open_store_for_job(ctx.data_home, args.job_id));
  // A job id the store does not hold is reported the same way as a missing store.
  QH_TRY_ASSIGN(found, job_store_get_checked(store, kTenant, args.job_id));
  if (!found) return no_job(args.job_id);
  const JobRecord& job = *found;
  QH_TRY_ASSIGN(attempts, job_store_list_attempts(store, kTenant, job.job_id));
  QH_TRY_ASSIGN(pr, job_store_get_job_pr(store, kTenant, job.job_id));
  if (args.json) {
    return print_pretty_json(
        ctx.out, {{"job", job_to_json(job)}, {"attempts", job_attempt_to_json(attempts)}, {"pr", job_pr_to_json(pr)}});
  }
  std::string out = print_job_text(job);
  // Each line shows the attempt and turn as "attempt.turn", e.g. 2.1, and the session only when
  // one is recorded.
  for (const auto& a : attempts) {
    out +=
        fmt::format("  attempt {}.{} {} {}{}\n", a.attempt_number, a.turn, a.provider, attempt_outcome_text(a.outcome),
                    a.session_ref ? fmt::format(" (session {})", *a.session_ref) : std::string());
  }
  ctx.out << out;
  return ok_status();
}

Status maint_events_run(const EventsArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(store, open_store_for_job(ctx.data_home, args.job_id));
  // Events come from after args.after, up to args.limit, printed in the order the store returns
  // them.
  QH_TRY_ASSIGN(events, job_store_list_events(store, kTenant, args.job_id, args.after, args.limit));
  if (args.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : events) list.push_back(event_to_json(e));
    return print_pretty_json(ctx.out, {{"events", std::move(list)}});
  }
  std::string out;
  for (const auto& e : events) out += event_line(e);
  ctx.out << out;
  return ok_status();
}

Status maint_cancel_run(const JobArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(store, open_store_for_job(ctx.data_home, args.job_id));
  // One timestamp serves both lease expiry and the cancel, so both work from the same moment.
  const int64_t now = clock_now_ms();
  QH_TRY_STATUS(job_store_expire_leases(store, now));
  QH_TRY_ASSIGN(
      job,
      job_store_cancel_job(store, kTenant, args.job_id, kActor, now).context(fmt::format("cancel {}", args.job_id)));
  if (args.json) return print_pretty_json(ctx.out, {{"job", job_to_json(job)}});
  // The returned job tells what the cancel did. A finished job is reported as already in its
  // state, and Cancelled means it stopped at once. Any other state means only the request was
  // recorded.
  switch (job.state) {
    case JobState::Completed:
    case JobState::Failed:
    case JobState::TimedOut: ctx.out << fmt::format("{} is already {}\n", job.job_id, state_name(job.state)); break;
    case JobState::Cancelled: ctx.out << fmt::format("{} cancelled\n", job.job_id); break;
    default:
      ctx.out << fmt::format("{} cancel requested while {}; the running process stops at its next checkpoint\n",
                             job.job_id, state_name(job.state));
  }
  return ok_status();
}

Status maint_retry_run(const RetryArgs& args, CommandContext& ctx) {
  QH_TRY_ASSIGN(store, open_store_for_job(ctx.data_home, args.job_id));
  QH_TRY_STATUS(job_store_expire_leases(store, clock_now_ms()));
  std::optional<std::vector<PolicyProvider>> order;
  // The order is parsed and checked before the retry, so a bad --provider-order fails with the job
  // left as it was.
  if (!args.provider_order.empty()) {
    // The job is fetched here only to find its repository's policy.
    QH_TRY_ASSIGN(found, job_store_get_checked(store, kTenant, args.job_id));
    if (!found) return no_job(args.job_id);
    QH_TRY_ASSIGN(requested, parse_provider_order_args(args.provider_order));
    QH_TRY_ASSIGN(checked, checked_provider_order(ctx.data_home, *found, requested));
    order = std::move(checked);
  }
  QH_TRY_ASSIGN(job, job_store_retry_job(store, kTenant, args.job_id, kActor, clock_now_ms())
                         .context(fmt::format("retry {}", args.job_id)));
  // The order is stored only when the retry left the job queued; otherwise the checked order is
  // dropped.
  if (order && job.state == JobState::Queued) {
    std::vector<std::string> names;
    for (PolicyProvider p : *order) names.emplace_back(provider_short_name(p));
    QH_TRY_STATUS(job_store_set_provider_order(store, job.job_id, names, clock_now_ms()));
  }
  // Read back whether or not an order was set just now, so the output shows whatever order the
  // store holds.
  QH_TRY_ASSIGN(stored_order, job_store_get_provider_order(store, job.job_id));
  if (args.json) {
    nlohmann::json provider_order = stored_order ? nlohmann::json(*stored_order) : nlohmann::json(nullptr);
    return print_pretty_json(ctx.out, {{"job", job_to_json(job)}, {"provider_order", std::move(provider_order)}});
  }
  if (job.state == JobState::Queued) {
    ctx.out << fmt::format(
        "{0} queued again; start it with `quillhart maint run --repo {1} --label <label> --job-id {0}`\n", job.job_id,
        job.repository);
    // Queued output adds the advice from the latest attempt's limit wait, or nothing.
    ctx.out << retry_limit_line(store, job);
  } else if (job.state == JobState::Completed) {
    // Names the stored PR URL, or "its draft PR" when none is stored.
    ctx.out << fmt::format("{} already completed with {}\n", job.job_id, job.pr_url.value_or("its draft PR"));
  } else {
    ctx.out << fmt::format("{} is {}\n", job.job_id, state_name(job.state));
  }
  return ok_status();
}

}  // namespace qh

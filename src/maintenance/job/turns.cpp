/*
 * Runs a job's provider turns and works out how a job resumes after a provider limit.
 * resume_after_provider_wait reads the job's attempt rows and picks a ResumePlan: a fresh start,
 * the same agent in its own session, a handoff to another agent, or a wait. run_provider_turns
 * takes that plan, moves the job to Running (and to LimitDetected for a handoff), then loops. Each
 * turn opens an attempt row under the lease, runs the lane's program with a time limit cut to the
 * job deadline, and closes the row. It then ends the step, hands off to another agent and loops,
 * or waits.
 */
#include "maintenance/job/turns.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/clock.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/maint_provider.h"
#include "maintenance/policy/contract.h"
#include "maintenance/process/provider_turn.h"
#include "maintenance/workspace/maintenance_workspace.h"
#include "process_group/child_command.h"

namespace qh {

namespace {

struct TurnRecord {
  AttemptOutcome outcome = AttemptOutcome::Failed;
  std::optional<FailureCategory> category;
};

// Maps a turn's outcome to the attempt's outcome and failure category. Limit and billing both
// count as Limited. A timeout whose limit was cut to the job deadline is charged as JobTimeout,
// not ProviderTimeout. Any kind not listed is Failed with ProviderFailure.
TurnRecord turn_record(ProviderOutcomeKind kind, bool deadline_limited) {
  using K = ProviderOutcomeKind;
  using C = FailureCategory;
  switch (kind) {
    case K::Completed: return {AttemptOutcome::Completed, std::nullopt};
    case K::ProviderLimit:
    case K::ProviderBilling: return {AttemptOutcome::Limited, C::ProviderLimit};
    case K::ProviderAuthentication: return {AttemptOutcome::Failed, C::ProviderAuthentication};
    case K::ProviderInvalidModel: return {AttemptOutcome::Failed, C::Configuration};
    case K::Network: return {AttemptOutcome::Failed, C::Network};
    case K::ProviderTimeout: return {AttemptOutcome::TimedOut, deadline_limited ? C::JobTimeout : C::ProviderTimeout};
    case K::Cancelled: return {AttemptOutcome::Cancelled, std::nullopt};
    case K::ProviderInstallation: return {AttemptOutcome::Failed, C::ProviderInstallation};
    default: return {AttemptOutcome::Failed, C::ProviderFailure};
  }
}

// Every agent that already ran a turn of the job: its attempt rows, then
// this run's turns.
std::vector<AgentKind> agents_that_ran(const std::vector<JobAttemptRow>& rows, const std::vector<RememberedTurn>& turns) {
  // The agents from the rows come first; this run's turns then add only agents not yet listed, so
  // the order of first appearance is kept.
  std::vector<AgentKind> agents = job_distinct_providers(rows, {});
  for (const auto& t : turns) {
    if (std::find(agents.begin(), agents.end(), t.agent) == agents.end()) agents.push_back(t.agent);
  }
  return agents;
}

// Only a ProviderLimit that carries a reset time gives a value; billing never does. Seconds become
// milliseconds, and anything above INT64_MAX / 1000 seconds is clamped to INT64_MAX instead of
// overflowing.
std::optional<int64_t> reset_ms(const ProviderOutcome& outcome) {
  if (outcome.kind != ProviderOutcomeKind::ProviderLimit || !outcome.resets_at_unix) return std::nullopt;
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (*outcome.resets_at_unix > kMaxSecs) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*outcome.resets_at_unix * 1000);
}

// The reproduction comes first and then each check in contract order, each as program followed by
// its args. With 2 checks: after the first push next is 0, which takes checks[0]; then next is 1,
// which takes checks[1]; then next is 2, which is not below 2, so the loop ends with 3 command
// lines.
std::vector<std::vector<std::string>> contract_commands(const MaintenanceContract& c) {
  std::vector<std::vector<std::string>> out;
  for (const MaintenanceCommand* cmd = &c.reproduction;;) {
    std::vector<std::string> argv{cmd->program};
    argv.insert(argv.end(), cmd->args.begin(), cmd->args.end());
    out.push_back(std::move(argv));
    const size_t next = out.size() - 1;
    if (next >= c.checks.size()) break;
    cmd = &c.checks[next];
  }
  return out;
}

}  // namespace

ProviderOutcome handoff_cause_from_limit(const AttemptLimitWait& wait) {
  // A billing wait carries no reset time.
  if (wait.billing) return ProviderOutcome{ProviderOutcomeKind::ProviderBilling, wait.detail, std::nullopt};
  ProviderOutcome cause{ProviderOutcomeKind::ProviderLimit, wait.detail, std::nullopt};
  // Division truncates toward zero, so any value from -999 up gives a non-negative second count
  // (-500 becomes 0, 1500 becomes 1). A value further below would turn negative before the
  // unsigned cast, so it is left unset.
  if (wait.resets_at_ms && *wait.resets_at_ms >= -999) {
    cause.resets_at_unix = static_cast<uint64_t>(*wait.resets_at_ms / 1000);
  }
  return cause;
}

// Each (agent, reference) pair appears once, in row order and then turn order. Rows whose provider
// name does not parse, and rows without a session, are skipped.
std::vector<SessionReference> distinct_provider_sessions(const std::vector<JobAttemptRow>& rows,
                                                         const std::vector<RememberedTurn>& turns) {
  std::vector<SessionReference> out;
  const auto add = [&](AgentKind agent, const std::string& session) {
    for (const auto& s : out) {
      if (s.agent == agent && s.reference == session) return;
    }
    out.push_back(SessionReference{agent, session});
  };
  for (const auto& row : rows) {
    auto agent = agent_kind_parse(row.provider);
    if (!agent.ok() || !row.session_ref) continue;
    add(*agent, *row.session_ref);
  }
  for (const auto& t : turns) {
    if (t.session) add(t.agent, *t.session);
  }
  return out;
}

Result<ResumePlan> resume_after_provider_wait(MaintenanceRunContext& ctx, JobRunState& run) {
  if (ctx.store == nullptr) return AppError("the run has no job store");
  QH_TRY_ASSIGN(rows, job_store_list_attempts(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
  const auto wait = latest_attempt_limit_wait(rows);
  // A latest attempt that ended with no limit wait means a fresh start.
  if (!wait) return ResumePlan{ResumePlan::Fresh{}};
  bool admitted = false;
  // The waiting agent is admitted when any provider in the contract maps to it.
  for (PolicyProvider p : ctx.contract.providers) admitted = admitted || maint_provider_agent(p) == wait->agent;
  // A missing reset time counts as already passed, so an admitted agent without one continues at
  // once.
  if ((!wait->resets_at_ms || *wait->resets_at_ms <= clock_now_ms()) && admitted) {
    const std::string_view name = agent_kind_name(wait->agent);
    maintenance_job_record_step_text(
        run, "resume", JobStepStatus::Pass,
        fmt::format("{} can run again; continuing {}", name,
                    wait->session_ref ? fmt::format("session {}", *wait->session_ref) : "in a new session"));
    return ResumePlan{ResumePlan::Continue{wait->agent, wait->session_ref}};
  }
  HandoffDecision decision =
      choose_handoff_target(ctx, wait->agent, handoff_cause_from_limit(*wait), agents_that_ran(rows, {}), run.handoffs);
  if (std::holds_alternative<HandoffDecision::NoHandoff>(decision.value)) return ResumePlan{ResumePlan::Fresh{}};
  if (auto* handoff = std::get_if<HandoffDecision::Handoff>(&decision.value)) {
    return ResumePlan{ResumePlan::HandOff{*wait, handoff->target, std::move(handoff->skipped)}};
  }
  // The remaining alternative is a wait, whose result becomes the plan itself.
  return ResumePlan{job_wait_for_provider(run, std::get<ProviderWaitData>(decision.value), std::nullopt)};
}

StepOutcome run_provider_turns(MaintenanceRunContext& ctx, JobRunState& run, const ResumePlan& plan) {
  if (ctx.store == nullptr) return AppError("the run has no job store");
  // A plan that already holds a StepFailure, such as a wait, stops before any transition.
  if (const auto* stop = std::get_if<StepFailure>(&plan.value)) return step_stop(*stop);
  QH_TRY_ASSIGN(contract_json, maintenance_contract_to_json(ctx.contract, ctx.policy));
  AgentKind agent = AgentKind::Claude;
  std::string package;
  std::optional<std::string> session;
  JobTransition running;
  if (std::holds_alternative<ResumePlan::Fresh>(plan.value)) {
    if (ctx.contract.providers.empty()) return AppError("the contract admits no provider");
    agent = maint_provider_agent(ctx.contract.providers.front());
    package = contract_json;
    running.event_detail = fmt::format("{} is working on the issue", agent_kind_name(agent));
    running.current_provider = std::optional<std::string>(std::string(agent_kind_name(agent)));
  } else if (const auto* cont = std::get_if<ResumePlan::Continue>(&plan.value)) {
    agent = cont->agent;
    package = std::string(kContinueOwnSessionText) + contract_json;
    session = cont->session;
    running.event_detail = fmt::format("{} continues in its own session", agent_kind_name(agent));
    running.current_provider = std::optional<std::string>(std::string(agent_kind_name(agent)));
  } else {
    const auto& handoff = std::get<ResumePlan::HandOff>(plan.value);
    agent = handoff.target;
    running.event_detail = fmt::format("{} is still limited; {} continues the job",
                                       agent_kind_name(handoff.limited.agent), agent_kind_name(agent));
    // On a handoff the current provider named at this point is still the limited agent; the
    // package for the target is built below.
    running.current_provider = std::optional<std::string>(std::string(agent_kind_name(handoff.limited.agent)));
  }
  // The deadline is checked before the Running transition, so a job that is already out of time is
  // not moved.
  QH_TRY_STATUS(job_deadline_passed(ctx.stop));
  QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::Running, running));

  std::vector<RememberedTurn> remembered;
  if (const auto* handoff = std::get_if<ResumePlan::HandOff>(&plan.value)) {
    JobTransition limited;
    limited.event_detail = fmt::format("{} is still limited (attempt {}): {}", agent_kind_name(handoff->limited.agent),
                                       handoff->limited.attempt_number, handoff->limited.detail);
    QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::LimitDetected, limited));
    QH_TRY_ASSIGN(rows, job_store_list_attempts(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
    HandoffRequest request;
    request.from = handoff->limited.agent;
    request.to = handoff->target;
    request.outcome = handoff_cause_from_limit(handoff->limited);
    request.last_report = handoff->limited.detail;
    request.skipped = handoff->skipped;
    // This run has no turns yet, so the sessions come from the stored rows only.
    request.sessions = distinct_provider_sessions(rows, remembered);
    QH_TRY_ASSIGN(built, build_turn_package(ctx, run, request));
    if (auto* stop = std::get_if<StepFailure>(&built)) return step_stop(std::move(*stop));
    package = std::move(std::get<std::string>(built));
  }

  const auto commands = contract_commands(ctx.contract);
  // Turn numbers start at 1 and count within run.job_attempt. Each one opens its attempt row
  // before the provider runs, and a handoff continues the loop with the next number.
  for (uint32_t turn = 1;; ++turn) {
    QH_TRY_STATUS(job_deadline_passed(ctx.stop));
    const std::string name(agent_kind_name(agent));
    QH_TRY_STATUS(job_store_begin_attempt_turn(*ctx.store, ctx.lease, run.job_attempt, turn, name, clock_now_ms()));
    run.providers.push_back(name);

    // The limit is the contract's attempt timeout, unless the job deadline leaves less. For
    // example, with a 600 s timeout and 200 s left, the limit becomes 200 s and deadline_limited
    // is set. A remaining time that has already passed is clamped to zero.
    std::chrono::nanoseconds limit = std::chrono::seconds(ctx.contract.budget.attempt_timeout_seconds);
    bool deadline_limited = false;
    if (ctx.stop.deadline) {
      const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                 *ctx.stop.deadline - std::chrono::steady_clock::now());
      if (left <= limit) {
        limit = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        deadline_limited = true;
      }
    }
    MaintenanceTurnRequest request;
    request.workspace = ctx.workspace;
    request.package = package;
    request.resume_session = session;
    request.commands = commands;
    // The provider runs without the secrets a provider must not see, the
    // GitHub tokens among them.
    request.command_hook = [](ChildCommand& cmd) { engine_provider_child_env(cmd); };
    request.cancel = ctx.stop.own_flag;
    request.time_limit = limit;
    // An agent with no lane in ctx.provider_lanes ends the step with that lookup's error.
    QH_TRY_ASSIGN(slot, job_provider_slot_index(ctx.provider_lanes, agent));
    const ProviderLane& lane = ctx.provider_lanes[slot];
    const TurnResult result = provider_lane_run_turn(lane.agent, lane.executable, request);

    const TurnRecord record = turn_record(result.outcome.kind, deadline_limited);
    const std::string_view outcome_text = provider_outcome_name(result.outcome.kind);
    const std::string report = turn_outcome_report_text(result.outcome);
    AttemptEnd end;
    end.outcome = record.outcome;
    end.failure_category = record.category;
    end.detail = report;
    end.cli_version = lane.installation;
    end.session_ref = result.session_ref;
    end.provider_outcome = std::string(outcome_text);
    end.resets_at_ms = reset_ms(result.outcome);
    // The attempt row is closed, and the event appended, before the outcome is judged, so every
    // turn is stored whatever happens next.
    QH_TRY_STATUS(job_store_finish_attempt_turn(*ctx.store, ctx.lease, run.job_attempt, turn, end, clock_now_ms()));
    QH_TRY_STATUS(job_store_append_leased_event(
        *ctx.store, ctx.lease,
        fmt::format("attempt {}.{} {}: {}{}", run.job_attempt, turn, name, outcome_text,
                    report.empty() ? std::string() : fmt::format(" ({})", report)),
        clock_now_ms()));
    // Remembered turns let the handoff choice and the session list see this run's turns along with
    // the stored rows.
    remembered.push_back(RememberedTurn{agent, result.outcome, report, result.session_ref});
    const JobStepKind kind = lane.real ? JobStepKind::Real : JobStepKind::Simulated;

    switch (result.outcome.kind) {
      case ProviderOutcomeKind::Completed:
        maintenance_job_record_step(run, "provider", JobStepStatus::Pass, kind, fmt::format("{} completed", name));
        return step_continue();
      case ProviderOutcomeKind::Cancelled: return stopped_error(StopReason::Cancelled);
      // Only a timeout caused by the job deadline becomes a Deadline stop; any other timeout falls
      // through to the failure below.
      case ProviderOutcomeKind::ProviderTimeout:
        if (deadline_limited) return stopped_error(StopReason::Deadline);
        break;
      case ProviderOutcomeKind::ProviderLimit:
      case ProviderOutcomeKind::ProviderBilling: {
        // A limit or billing outcome is logged as a passing step that carries the outcome and the
        // report.
        maintenance_job_record_step(run, "provider", JobStepStatus::Pass, kind,
                                    fmt::format("{} {}: {}", name, outcome_text, report));
        JobTransition limited;
        limited.event_detail = fmt::format("{} reported its own {}: {}", name, outcome_text, report);
        QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::LimitDetected, limited));
        QH_TRY_ASSIGN(rows, job_store_list_attempts(*ctx.store, ctx.lease.tenant_id, ctx.job_id));
        HandoffDecision decision =
            choose_handoff_target(ctx, agent, result.outcome, agents_that_ran(rows, remembered), run.handoffs);
        if (auto* handoff = std::get_if<HandoffDecision::Handoff>(&decision.value)) {
          HandoffRequest request_package;
          request_package.from = agent;
          request_package.to = handoff->target;
          request_package.outcome = result.outcome;
          // The provider's final text, when it has one, is handed on in place of the outcome
          // report.
          request_package.last_report = result.final_text.value_or(report);
          request_package.skipped = handoff->skipped;
          request_package.sessions = distinct_provider_sessions(rows, remembered);
          QH_TRY_ASSIGN(built, build_turn_package(ctx, run, request_package));
          if (auto* stop = std::get_if<StepFailure>(&built)) return step_stop(std::move(*stop));
          package = std::move(std::get<std::string>(built));
          agent = handoff->target;
          // The session is cleared because the new agent must start its own rather than resume the
          // limited agent's.
          session.reset();
          continue;
        }
        if (auto* wait = std::get_if<ProviderWaitData>(&decision.value)) {
          return step_stop(job_wait_for_provider(run, *wait, std::nullopt));
        }
        // A decision that is neither a handoff nor a wait ends the job as a failed turn.
        return step_stop(provider_turn_failure(agent, result.outcome, ctx.contract.budget.attempt_timeout_seconds));
      }
      default: break;
    }
    // Every other outcome, including a timeout not caused by the deadline, is logged as a failed
    // step and ends the job.
    maintenance_job_record_step(run, "provider", JobStepStatus::Fail, kind, fmt::format("{}: {}", name, report));
    return step_stop(provider_turn_failure(agent, result.outcome, ctx.contract.budget.attempt_timeout_seconds));
  }
}

}  // namespace qh

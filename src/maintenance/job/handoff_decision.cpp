/*
 * Turns the end of a provider turn into a report, a job failure or a handoff decision, and records
 * the wait when nobody can take over. choose_handoff_target first gathers lane readiness. Then,
 * only for a limit or billing outcome within the allowance, it walks the provider order and
 * returns the first agent with no skip reason. When the allowance or the walk runs out, its
 * ProviderWaitData is what job_wait_for_provider turns into run.wait, a failed "handoff" step and
 * a waiting_for_provider failure.
 */
#include "maintenance/job/handoff_decision.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/clock.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "maintenance/maint_provider.h"
#include "process_group/child_command.h"
#include "process_group/child_env.h"
#include "provider_driver/provider_profile.h"
#include "redact/redact.h"

namespace qh {

namespace {

// Counted in characters after utf8_lossy, not in bytes, by str_take_chars below.
constexpr size_t kOutputLineChars = 500;

// A reset time above INT64_MAX counts as unknown, so the cast below never turns it negative;
// callers then fall back to wording without a time.
std::optional<std::string> reset_text(std::optional<uint64_t> resets_at_unix) {
  if (!resets_at_unix || *resets_at_unix > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return format_reset_time_utc(static_cast<int64_t>(*resets_at_unix));
}

// Only Claude and Codex can be driven by the engine; other agents in the order are skipped with
// NoEngineDriver.
bool is_engine_agent(AgentKind agent) { return agent == AgentKind::Claude || agent == AgentKind::Codex; }

bool contains(const std::vector<AgentKind>& agents, AgentKind agent) {
  return std::find(agents.begin(), agents.end(), agent) != agents.end();
}

}  // namespace

// Completed leaves the text empty, and timeout and cancellation use fixed phrases that drop the
// provider's message; a limit adds the reset time when known. Every result passes through
// redact_secrets.
std::string turn_outcome_report_text(const ProviderOutcome& outcome) {
  std::string text;
  switch (outcome.kind) {
    case ProviderOutcomeKind::ProviderTimeout: text = "the turn timed out"; break;
    case ProviderOutcomeKind::Cancelled: text = "the turn was cancelled"; break;
    case ProviderOutcomeKind::Completed: break;
    case ProviderOutcomeKind::ProviderLimit:
      if (auto at = reset_text(outcome.resets_at_unix)) {
        text = fmt::format("{} (resets {})", outcome.message, *at);
      } else {
        text = outcome.message;
      }
      break;
    default: text = outcome.message; break;
  }
  return redact_secrets(text).text;
}

// Each kind picks both wording and category; an outage keeps the ProviderFailure default, and a
// timeout names the configured limit instead of the message. Other kinds use the report text,
// redacted there and again below.
StepFailure provider_turn_failure(AgentKind agent, const ProviderOutcome& outcome, uint64_t time_limit_secs) {
  const std::string_view name = agent_kind_name(agent);
  const std::string& message = outcome.message;
  std::string detail;
  FailureCategory category = FailureCategory::ProviderFailure;
  switch (outcome.kind) {
    case ProviderOutcomeKind::ProviderAuthentication:
      detail = fmt::format("{} is not signed in ({}); {} yourself, then retry", name, message, agent_login_hint(agent));
      category = FailureCategory::ProviderAuthentication;
      break;
    case ProviderOutcomeKind::ProviderInvalidModel:
      detail =
          fmt::format("{0} refused its model ({1}); choose another in {0}'s own settings, then retry", name, message);
      category = FailureCategory::Configuration;
      break;
    case ProviderOutcomeKind::ProviderOutage:
      detail = fmt::format("{} reported an outage ({}); retry once it is healthy", name, message);
      break;
    case ProviderOutcomeKind::Network:
      detail = fmt::format("{} could not reach its service ({})", name, message);
      category = FailureCategory::Network;
      break;
    case ProviderOutcomeKind::ProviderTimeout:
      detail = fmt::format("{} exceeded attemptTimeoutSeconds ({}s)", name, time_limit_secs);
      category = FailureCategory::ProviderTimeout;
      break;
    case ProviderOutcomeKind::ProviderInstallation:
      detail = fmt::format("{} could not start: {}", name, message);
      category = FailureCategory::ProviderInstallation;
      break;
    default: detail = fmt::format("{} failed: {}", name, turn_outcome_report_text(outcome)); break;
  }
  return StepFailure{redact_secrets(detail).text, "provider", JobState::Failed, category};
}

HandoffDecision choose_handoff_target(const std::vector<ProviderLane>& lanes, const std::vector<AgentKind>& order,
                                      uint8_t max_handoffs, AgentKind ended_agent, const ProviderOutcome& outcome,
                                      const std::vector<AgentKind>& used_agents, uint32_t handoffs_used,
                                      int64_t now_secs) {
  // Readiness of the lanes that could take over, in lane order, until a
  // check gives nothing.
  std::vector<ProviderReadiness> readiness;
  // Lanes of the ended agent and of used agents get no check. A lane without a readiness function
  // also ends the loop, so agents whose lanes come later are reported as NotChecked.
  for (const auto& lane : lanes) {
    if (lane.agent == ended_agent || contains(used_agents, lane.agent)) continue;
    std::optional<ProviderReadiness> r = lane.readiness ? lane.readiness() : std::nullopt;
    if (!r) break;
    r->agent = lane.agent;
    readiness.push_back(*r);
  }
  const bool limit = outcome.kind == ProviderOutcomeKind::ProviderLimit;
  // Only limit and billing outcomes can hand over; any other outcome gives NoHandoff.
  if (!limit && outcome.kind != ProviderOutcomeKind::ProviderBilling) return {HandoffDecision::NoHandoff{}};
  ProviderWaitData wait;
  wait.limited_provider = ended_agent;
  wait.category = outcome.kind;
  if (limit) wait.resets_at_unix = outcome.resets_at_unix;
  // The allowance is tested before the walk, so this wait lists no skipped agents; with
  // max_handoffs 0 every limit or billing outcome waits.
  if (handoffs_used >= max_handoffs) {
    wait.max_handoffs_reached = true;
    return {std::move(wait)};
  }
  std::vector<AgentKind> walked;
  // The ended agent and repeats in the order are dropped without a skip entry. The tests below run
  // in a fixed priority, so an agent is reported for the first reason that holds, e.g. a used
  // agent is AlreadyRan even when not installed.
  for (AgentKind agent : order) {
    if (agent == ended_agent || contains(walked, agent)) continue;
    walked.push_back(agent);
    const auto r =
        std::find_if(readiness.begin(), readiness.end(), [&](const ProviderReadiness& x) { return x.agent == agent; });
    ProviderSkipReason reason;
    if (contains(used_agents, agent)) {
      reason.value = ProviderSkipReason::AlreadyRan{};
    } else if (!is_engine_agent(agent)) {
      reason.value = ProviderSkipReason::NoEngineDriver{};
    } else if (r == readiness.end()) {
      reason.value = ProviderSkipReason::NotChecked{};
    } else if (!r->installed) {
      reason.value = ProviderSkipReason::NotInstalled{};
    } else if (!r->flags_accepted) {
      reason.value = ProviderSkipReason::FlagsMissing{};
    } else if (r->signed_in == false) {
      reason.value = ProviderSkipReason::NotSignedIn{};
    } else if (!r->signed_in) {
      reason.value = ProviderSkipReason::SignInUnconfirmed{};
    } else if (r->limited_until && *r->limited_until > now_secs) {
      reason.value = ProviderSkipReason::Limited{r->limited_until};
    } else {
      // The first agent with no skip reason wins, carrying the reasons of those before it.
      // Example: order Claude, Codex; Claude ended; Codex unused and ready gives Handoff to Codex,
      // nothing skipped.
      return {HandoffDecision::Handoff{agent, std::move(wait.skipped)}};
    }
    wait.skipped.push_back(SkippedProvider{agent, std::move(reason)});
  }
  return {std::move(wait)};
}

HandoffDecision choose_handoff_target(const MaintenanceRunContext& ctx, AgentKind ended_agent,
                                      const ProviderOutcome& outcome, const std::vector<AgentKind>& used_agents,
                                      uint32_t handoffs_used) {
  std::vector<AgentKind> order;
  // The clock's milliseconds are cut to whole seconds, the unit that limited_until is compared in.
  for (PolicyProvider p : ctx.contract.providers) order.push_back(maint_provider_agent(p));
  return choose_handoff_target(ctx.provider_lanes, order, ctx.contract.budget.max_handoffs, ended_agent, outcome,
                               used_agents, handoffs_used, clock_now_ms() / 1000);
}

StepFailure job_wait_for_provider(JobRunState& run, const ProviderWaitData& wait,
                                  const std::optional<std::string>& note) {
  const std::string_view agent = agent_kind_name(wait.limited_provider);
  const std::string resume = fmt::format("quillhart maint retry {}", run.job_id);
  std::vector<std::string> lines;
  if (auto at = reset_text(wait.resets_at_unix)) {
    lines.push_back(fmt::format(
        "{0} reported that its limit resets at {1}. After that, run `{2}` to continue in {0}'s own session.", agent,
        *at, resume));
  } else {
    lines.push_back(
        fmt::format("Run `{0}` once {1} can run again; the job continues in {1}'s own session.", resume, agent));
  }
  if (wait.max_handoffs_reached) {
    lines.emplace_back("This job already continued with another provider as many times as the policy allows.");
  }
  ProviderWait stored;
  stored.limited_provider = std::string(agent);
  stored.category = std::string(provider_outcome_name(wait.category));
  if (wait.resets_at_unix) {
    // Seconds become milliseconds; a value whose product would not fit int64_t saturates at
    // INT64_MAX instead of overflowing. Example: 90 s is stored as 90000 ms.
    constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
    stored.resets_at_ms = *wait.resets_at_unix > kMaxSecs ? std::numeric_limits<int64_t>::max()
                                                          : static_cast<int64_t>(*wait.resets_at_unix * 1000);
  }
  stored.how_to_resume = resume;
  stored.max_handoffs_reached = wait.max_handoffs_reached;
  for (const auto& s : wait.skipped) {
    stored.skipped.push_back(provider_skip_reason_text(s.agent, s.reason));
    lines.push_back(stored.skipped.back());
  }
  std::string explanation;
  for (const auto& line : lines) explanation += (explanation.empty() ? "" : "\n") + line;
  run.wait = std::move(stored);
  maintenance_job_record_step_text(run, "handoff", JobStepStatus::Fail, fmt::format("waiting for {}", agent));
  // A caller's note comes first on its own line. The category is ProviderLimit even for a billing
  // wait.
  std::string detail = note ? fmt::format("{}\n{}", *note, explanation) : explanation;
  return StepFailure{std::move(detail), "handoff", JobState::WaitingForProvider, FailureCategory::ProviderLimit};
}

Result<size_t> job_provider_slot_index(const std::vector<ProviderLane>& lanes, AgentKind agent) {
  // If several lanes share the agent, the first wins.
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (lanes[i].agent == agent) return i;
  }
  return AppError(fmt::format("{} has no provider slot in this job", agent_kind_name(agent)));
}

std::vector<AgentKind> job_distinct_providers(const std::vector<JobAttemptRow>& attempts,
                                              const std::vector<ProviderLane>& lanes) {
  std::vector<AgentKind> out;
  // First appearance decides the position, and attempts are read before lanes, so an agent seen in
  // an attempt keeps that earlier place.
  const auto add = [&](AgentKind agent) {
    if (!contains(out, agent)) out.push_back(agent);
  };
  for (const auto& a : attempts) {
    if (auto agent = agent_kind_parse(a.provider); agent.ok()) {
      add(*agent);
    } else {
      QH_LOG_DEBUG("attempt {} passed over: {}", a.attempt_number, agent.error().to_string());
    }
  }
  for (const auto& lane : lanes) add(lane.agent);
  return out;
}

std::optional<AttemptLimitWait> latest_attempt_limit_wait(const std::vector<JobAttemptRow>& attempts) {
  const JobAttemptRow* latest = nullptr;
  for (const auto& a : attempts) {
    if (latest == nullptr || a.attempt_number > latest->attempt_number ||
        (a.attempt_number == latest->attempt_number && a.turn >= latest->turn)) {
      latest = &a;
    }
  }
  // Only the latest attempt is judged: an earlier limited attempt gives nothing once a later one
  // ended otherwise.
  if (latest == nullptr || latest->outcome != AttemptOutcome::Limited) return std::nullopt;
  auto agent = agent_kind_parse(latest->provider);
  if (!agent.ok()) {
    QH_LOG_DEBUG("no limit wait from attempt {}: {}", latest->attempt_number, agent.error().to_string());
    return std::nullopt;
  }
  AttemptLimitWait wait;
  wait.agent = *agent;
  wait.resets_at_ms = latest->resets_at_ms;
  wait.detail = latest->detail;
  wait.session_ref = latest->session_ref;
  wait.attempt_number = latest->attempt_number;
  // Billing comes from the stored outcome name, since the attempt outcome is Limited either way
  // here.
  wait.billing = latest->provider_outcome == "provider_billing";
  return wait;
}

std::optional<std::string> first_nonempty_output_line(std::string_view out, std::string_view err) {
  // Standard error is read only when standard output has no line with more than white space. The
  // returned line keeps its white space; only the test trims.
  for (std::string_view stream : {out, err}) {
    for (std::string_view line : text_lines(stream)) {
      if (!trim(line).empty()) return str_take_chars(utf8_lossy(line), kOutputLineChars);
    }
  }
  return std::nullopt;
}

ChildCommand& engine_provider_child_env(ChildCommand& cmd) {
  // Only the GitHub-token scrub is asked for; the same command comes back for chaining.
  return sanitized_child_env(cmd, ChildEnvScrub::GithubTokens);
}

}  // namespace qh

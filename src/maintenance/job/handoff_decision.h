#pragma once
// What the maintenance engine decides when a provider turn ends: the turn's
// outcome as a report, a failed turn as a job failure, whether and to whom
// the job is handed over when its agent hit a usage limit or a billing
// problem, and, when nobody can take over, the record that the job waits
// for a provider. Also small helpers over a job's provider lanes and its
// attempts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"
#include "maintenance/job/run_context.h"
#include "base/result.h"
#include "maintenance/job_records.h"
#include "provider_driver/outcome.h"
#include "provider_driver/readiness.h"

namespace qh {

class ChildCommand;

// A provider that was not chosen, and why.
struct SkippedProvider {
  AgentKind agent = AgentKind::Claude;
  ProviderSkipReason reason;
};

// The wait to record when no provider can take over.
struct ProviderWaitData {
  AgentKind limited_provider = AgentKind::Claude;                     // the agent whose turn ended
  ProviderOutcomeKind category = ProviderOutcomeKind::ProviderLimit;  // provider_limit or provider_billing
  std::optional<uint64_t> resets_at_unix;
  std::vector<SkippedProvider> skipped;
  bool max_handoffs_reached = false;
};

struct HandoffDecision {
  struct NoHandoff {};
  struct Handoff {
    AgentKind target = AgentKind::Claude;
    std::vector<SkippedProvider> skipped;
  };
  std::variant<NoHandoff, Handoff, ProviderWaitData> value;
};

// The report of a finished turn, redacted.
std::string turn_outcome_report_text(const ProviderOutcome& outcome);

// The job failure of a failed turn (step "provider", state failed).
StepFailure provider_turn_failure(AgentKind agent, const ProviderOutcome& outcome, uint64_t time_limit_secs);

// Whether the job moves to another engine agent after `ended_agent`'s turn
// ended with `outcome`: only limits and billing problems hand over, within
// the contract's handoff allowance, to the first ready agent of the
// contract's provider order.
HandoffDecision choose_handoff_target(const MaintenanceRunContext& ctx, AgentKind ended_agent,
                                      const ProviderOutcome& outcome, const std::vector<AgentKind>& used_agents,
                                      uint32_t handoffs_used);
// The same over an explicit provider order and handoff allowance, at
// `now_secs`.
HandoffDecision choose_handoff_target(const std::vector<ProviderLane>& lanes, const std::vector<AgentKind>& order,
                                      uint8_t max_handoffs, AgentKind ended_agent, const ProviderOutcome& outcome,
                                      const std::vector<AgentKind>& used_agents, uint32_t handoffs_used,
                                      int64_t now_secs);

// Records the wait on the run (replacing an earlier one) and in its step
// log; the failure that stops the job in waiting_for_provider.
StepFailure job_wait_for_provider(JobRunState& run, const ProviderWaitData& wait,
                                  const std::optional<std::string>& note);

// The lane of the agent, or "{agent} has no provider slot in this job".
Result<size_t> job_provider_slot_index(const std::vector<ProviderLane>& lanes, AgentKind agent);

// The agents of the job's attempts (in attempt order; unreadable names
// skipped), then of its lanes, each once.
std::vector<AgentKind> job_distinct_providers(const std::vector<JobAttemptRow>& attempts,
                                              const std::vector<ProviderLane>& lanes);

// What the latest attempt that ended limited leaves for the next run.
struct AttemptLimitWait {
  AgentKind agent = AgentKind::Claude;
  std::optional<int64_t> resets_at_ms;
  std::string detail;
  std::optional<std::string> session_ref;
  uint32_t attempt_number = 0;
  bool billing = false;
};

// The latest attempt (highest attempt number, then turn; a later row wins a
// full tie), when it ended limited and names an agent.
std::optional<AttemptLimitWait> latest_attempt_limit_wait(const std::vector<JobAttemptRow>& attempts);

// The first line of standard output that is not blank, else of standard
// error, cut to 500 characters.
std::optional<std::string> first_nonempty_output_line(std::string_view out, std::string_view err);

// The environment of engine provider turns: the inherited one without the
// secrets provider turns must not see.
ChildCommand& engine_provider_child_env(ChildCommand& cmd);

}  // namespace qh

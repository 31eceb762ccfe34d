#pragma once
// The provider turns of an attempt: before the branch is prepared, whether
// a job whose latest turn stopped at a usage limit continues that provider,
// hands off at once or keeps waiting; after the reproduction, the turn loop
// itself, one job_attempts row per turn, with handoffs to the contract's
// next provider or a wait for one.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"
#include "maintenance/job/handoff_decision.h"
#include "maintenance/job/handoff_package.h"
#include "maintenance/job/run_context.h"
#include "provider_driver/outcome.h"

namespace qh {

// The fixed text in front of the contract when a limited provider continues
// its own session.
inline constexpr std::string_view kContinueOwnSessionText =
    "Your earlier turn on this Quillhart maintenance job stopped at your own limit. Continue the same job in this "
    "worktree; the changes made so far are still in its files. Do not commit; Quillhart commits the result. The task "
    "contract is unchanged:\n\n";

struct ResumePlan {
  struct Fresh {};
  struct Continue {
    AgentKind agent = AgentKind::Claude;
    std::optional<std::string> session;
  };
  struct HandOff {
    AttemptLimitWait limited;
    AgentKind target = AgentKind::Claude;
    std::vector<SkippedProvider> skipped;
  };
  std::variant<Fresh, Continue, HandOff, StepFailure> value;
};

// A turn this run has finished, for later handoff packages.
struct RememberedTurn {
  AgentKind agent = AgentKind::Claude;
  ProviderOutcome outcome;
  std::string report;
  std::optional<std::string> session;
};

Result<ResumePlan> resume_after_provider_wait(MaintenanceRunContext& ctx, JobRunState& run);
StepOutcome run_provider_turns(MaintenanceRunContext& ctx, JobRunState& run, const ResumePlan& plan);

// The cause of a handoff from the limit the job's latest attempt recorded:
// a billing problem with its message, or a usage limit with its message and
// reset time (whole seconds; none for a time before the epoch).
ProviderOutcome handoff_cause_from_limit(const AttemptLimitWait& wait);

// The native sessions the job used: of its attempt rows, then of this run's
// turns, each (agent, session) pair once, in first-seen order.
std::vector<SessionReference> distinct_provider_sessions(const std::vector<JobAttemptRow>& rows,
                                                         const std::vector<RememberedTurn>& turns);

}  // namespace qh

#pragma once
// The package with which a maintenance job moves from an agent that stopped
// on a usage limit or a billing problem to the next engine agent, in the
// same worktree: a prompt that carries the task contract, the rules of
// unattended work, what has been done and what to do next, redacted and
// bounded. It is kept as evidence (handoff-N.md and handoff-N.json under the
// job's `handoffs`), recorded as a receipt in the worktree's ledger, and the
// job moves on to the new agent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"
#include "maintenance/job/run_context.h"
#include "base/result.h"
#include "maintenance/handoff_record.h"
#include "maintenance/job/handoff_decision.h"
#include "provider_driver/outcome.h"

namespace qh {

// Largest package prompt sent.
inline constexpr size_t kHandoffPackageMaxBytes = 524288;
// The stopped agent's last report is cut to this.
inline constexpr size_t kHandoffReportMaxBytes = 4000;

// One of an agent's own session ids.
struct SessionReference {
  AgentKind agent = AgentKind::Claude;
  std::string reference;
};

struct HandoffRequest {
  AgentKind from = AgentKind::Codex;
  AgentKind to = AgentKind::Claude;
  ProviderOutcome outcome;  // what ended the stopped turn
  std::string last_report;
  std::vector<SkippedProvider> skipped;
  std::vector<SessionReference> sessions;
};

// The prompt for the target agent, or the failure that makes the job wait
// instead (a package that is not clean after redaction, or too large:
// nothing is written then).
using TurnPackage = std::variant<std::string, StepFailure>;

Result<TurnPackage> build_turn_package(MaintenanceRunContext& ctx, JobRunState& run, const HandoffRequest& request);

// Why a package is not sent: its redacted document still changes when
// redacted again (texts are compared; the markers of the first pass are no
// secrets), or its prompt is above the bound. Nothing when it may be sent.
std::optional<AppError> handoff_package_refusal(std::string_view redacted_document, std::string_view prompt);

// The paths `git status --porcelain -uall` reports in the worktree (both of
// a rename), except those under ".quillhart/".
Result<std::vector<std::string>> worktree_changed_paths(const std::filesystem::path& worktree);

// "handoff {from} -> {to} ({category}): {reason}; package sha256 {digest};
// {n} redaction(s)" and, when the report was cut, "; previous report cut to
// 4000 bytes".
std::string handoff_record_summary(const HandoffRecord& record);

}  // namespace qh

#pragma once
// `continue`: which session work moves away from, which agent takes it, the
// chain that links successive continuations, and the continuation receipt
// recorded in the workspace's handoff ledger.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "handoff/handoff_source.h"
#include "handoff/ledger.h"
#include "supervisor/continue_args.h"

namespace qh {

// A receipt links into the chain of a continuation into its source made
// this close to now, in either direction.
inline constexpr uint64_t kContinuationChainWindowSecs = 43200;

struct ContinuationChoice {
  HandoffSource source;
  AgentKind target = AgentKind::Claude;
};

// The source: `--from`, else the most recently limited agent when it has a
// session here, else the newest session of any agent. The target: `--to`,
// else the first eligible agent of the effective failover policy. The limit
// history is read only when one of the two is chosen from it, so a history
// that cannot be read does not stand in the way of `--from X --to Y`.
Result<ContinuationChoice> choose_continuation(const ContinueArgs& args, const std::filesystem::path& data_home,
                                               const std::filesystem::path& workspace);

// Whether the receipt handed work to `agent`.
bool receipt_targets_agent(const LedgerEntry& entry, AgentKind agent);

// The chain of a new continuation from `source`: the chain id of the newest
// receipt (by time; the later line on a tie) that targeted `source` within
// the window around `now`, copied as it is; nothing when none qualifies or
// it has no chain id. `entries` are every ledger line, in file order.
std::optional<std::string> continuation_chain_of(const std::vector<LedgerEntry>& entries, AgentKind source,
                                                 uint64_t now);

// The same over the workspace's ledger, read under its lock; a new random
// chain id when nothing qualifies.
Result<std::string> continuation_chain_id(const std::filesystem::path& workspace, AgentKind source, uint64_t now);

// Builds the prepared receipt (the source extracted again for its fidelity,
// limitations and git head) and appends it under the ledger lock. Returns
// its id; on any failure says so on `err` and returns nothing, and the
// continuation goes on without a receipt.
std::optional<std::string> record_continuation_receipt(const std::string& chain_id,
                                                       const std::filesystem::path& workspace,
                                                       const HandoffSource& source, AgentKind target,
                                                       bool note_present, std::ostream& err);

// Closes a recorded receipt with the outcome: launched, or failed with the
// error and its causes. A failure to close is reported on `err` only.
void close_continuation_receipt(const std::filesystem::path& workspace, const std::string& receipt_id,
                                const Status& outcome, std::ostream& err);

}  // namespace qh

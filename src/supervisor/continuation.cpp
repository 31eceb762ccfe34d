/*
 * Picks the session a continuation moves away from and the agent that takes it, finds or makes the
 * chain id linking continuations, and writes and closes the continuation receipt in the handoff
 * ledger. choose_continuation runs choose_source, then choose_target; both share one LazyLimits,
 * so the limit history is read at most once and only when a choice depends on it.
 * continuation_chain_id reads the ledger under its lock and hands the entries to
 * continuation_chain_of. A receipt id from record_continuation_receipt is later passed to
 * close_continuation_receipt; both report failures on the error stream rather than returning them.
 */
#include "supervisor/continuation.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <ostream>

#include "adapters/transcript/native_transcript.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "diagnostics/workspace_git.h"
#include "handoff/git_context.h"
#include "handoff/handoff_files.h"
#include "handoff/ledger_update.h"
#include "limits/latest_limit.h"
#include "policy/eligibility.h"
#include "policy/failover_policy.h"
#include "supervisor/switch_plan.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// The limits in force, read from the history the first time they are asked for.
class LazyLimits {
 public:
  LazyLimits(const fs::path& workspace, uint64_t now) : workspace_(workspace), now_(now) {}
  // The first call reads latest_limit_per_agent with the workspace and time given at construction,
  // and later calls return the cached vector. A failed read caches nothing, so the next call tries
  // again. The pointer stays valid for this object's lifetime.
  Result<const std::vector<LimitRecord>*> get() {
    if (!limits_) {
      QH_TRY_ASSIGN(read, latest_limit_per_agent(workspace_, now_));
      limits_ = std::move(read);
    }
    return &*limits_;
  }

 private:
  fs::path workspace_;
  uint64_t now_;
  std::optional<std::vector<LimitRecord>> limits_;
};

// `--from` goes straight to resolve_handoff_source without touching the limits. Otherwise the
// agent of the most recent limit is tried, and when there is no such limit or that agent has no
// session here, resolve_handoff_source picks with no agent given.
Result<HandoffSource> choose_source(const ContinueArgs& args, const fs::path& data_home, const fs::path& workspace,
                                    LazyLimits& limits) {
  if (args.from) return resolve_handoff_source(data_home, args.from, workspace);
  QH_TRY_ASSIGN(in_force, limits.get());
  if (const LimitRecord* latest = most_recent_limit(*in_force)) {
    if (auto source = find_session_if_installed(data_home, workspace, latest->event.agent)) return std::move(*source);
  }
  return resolve_handoff_source(data_home, std::nullopt, workspace);
}

// `--to` wins without loading the policy or the limits. With mode Off there is no order to follow,
// so this fails with guidance. Otherwise eligibility is built from the installed agents, the
// currently limited ones and the source, and the first candidate returned is taken.
Result<AgentKind> choose_target(const ContinueArgs& args, const fs::path& data_home, const fs::path& workspace,
                                AgentKind source, LazyLimits& limits) {
  if (args.to) return *args.to;
  QH_TRY_ASSIGN(policy, load_effective_policy(data_home, workspace));
  if (policy.mode == FailoverMode::Off) {
    return AppError(
        "policy mode is off; pass `--to <agent>` or run `quillhart policy mode suggest` to pick a failover order");
  }
  QH_TRY_ASSIGN(in_force, limits.get());
  EligibilityInputs in;
  in.installed = installed_agents(data_home);
  in.limited = limited_agents(*in_force);
  in.source = source;
  const auto candidates = continuation_candidates(policy, in);
  if (candidates.empty()) {
    return AppError(fmt::format("no eligible continuation target for {}: {}; pass `--to <agent>` to choose one",
                                agent_kind_name(source), no_candidate_reason(in)));
  }
  return candidates.front();
}

// Absolute difference without unsigned wrap: distance(100, 130) and distance(130, 100) are both
// 30, so a receipt stamped after now counts the same as one before it.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

Result<ContinuationChoice> choose_continuation(const ContinueArgs& args, const fs::path& data_home,
                                               const fs::path& workspace) {
  // The clock is read once, so source and target both see the limits as of the same instant.
  LazyLimits limits(workspace, unix_now_secs());
  QH_TRY_ASSIGN(source, choose_source(args, data_home, workspace, limits));
  QH_TRY_ASSIGN(target, choose_target(args, data_home, workspace, source.agent, limits));
  return ContinuationChoice{std::move(source), target};
}

bool receipt_targets_agent(const LedgerEntry& entry, AgentKind agent) {
  return entry.target_agent == agent_kind_name(agent);
}

std::optional<std::string> continuation_chain_of(const std::vector<LedgerEntry>& entries, AgentKind source,
                                                 uint64_t now) {
  const LedgerEntry* best = nullptr;
  for (const LedgerEntry& e : entries) {
    // Example with the 43200-second window at now = 100000: an entry at ts 60000 (distance 40000)
    // qualifies, one at 50000 (distance 50000) does not.
    if (!receipt_targets_agent(e, source) || distance(e.ts, now) > kContinuationChainWindowSecs) continue;
    // The `>=` lets a later line with an equal ts replace an earlier one.
    if (!best || e.ts >= best->ts) best = &e;
  }
  if (!best) return std::nullopt;
  return best->chain_id;
}

Result<std::string> continuation_chain_id(const fs::path& workspace, AgentKind source, uint64_t now) {
  // The lock is taken before opening, so the read does not interleave with an append made under
  // the same lock.
  QH_TRY_ASSIGN(lock, ledger_lock(workspace));
  const fs::path path = ledger_path(workspace);
  std::vector<LedgerEntry> entries;
  // O_NOFOLLOW makes the open fail on a symlink at the ledger path; O_NONBLOCK keeps the open from
  // blocking if a FIFO sits there.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // A missing ledger is not an error: it leaves entries empty, which leads to a new chain id.
  if (!fd.valid() && errno != ENOENT) {
    return AppError::from_errno(errno).context(fmt::format("could not read ledger {}", display_path(path)));
  }
  if (fd.valid()) {
    Status read = ledger_for_each_entry(std::move(fd), [&](LedgerEntry&& e) { entries.push_back(std::move(e)); });
    if (!read.ok()) return std::move(read).error().context(fmt::format("could not read ledger {}", display_path(path)));
  }
  // The lock is released once the entries are in memory, since the choice below needs no file
  // access.
  lock.release();
  if (auto chain = continuation_chain_of(entries, source, now)) return std::move(*chain);
  // With no qualifying receipt, a new chain starts with a random UUID.
  return uuid_v4();
}

std::optional<std::string> record_continuation_receipt(const std::string& chain_id, const fs::path& workspace,
                                                       const HandoffSource& source, AgentKind target,
                                                       bool note_present, std::ostream& err) {
  // Every failure inside returns early through QH_TRY_*, so the single check below handles all of
  // them.
  auto record = [&]() -> Result<std::string> {
    QH_TRY_ASSIGN(ctx, extract_native_transcript(source.agent, source.install, source.session));
    collect_git_handoff_context(ctx);
    const fs::path handoff_path = handoff_latest_path(workspace);
    LedgerEntryInit init;
    init.source_agent = std::string(agent_kind_name(source.agent));
    init.source_session = source.session.id;
    init.target_agent = std::string(agent_kind_name(target));
    init.workspace = workspace.string();
    // A detached HEAD reports the branch as "HEAD", which is left out rather than recorded as a
    // branch name.
    if (auto branch = git_current_branch(workspace); branch && *branch != "HEAD") init.git_branch = std::move(*branch);
    init.git_head = ctx.git_head;
    init.handoff_path = handoff_path.string();
    // Only the hash of the takeover prompt built from the handoff path is stored, not the prompt.
    init.prompt_sha256 = sha256_hex(takeover_prompt(handoff_path));
    init.fidelity = std::string(handoff_fidelity_name(ctx.fidelity));
    init.limitations = ctx.limitations;
    LedgerEntry entry = ledger_entry_new(std::move(init));
    entry.kind = "continuation";
    entry.note_present = note_present;
    entry.chain_id = chain_id;
    // The ledger lock is taken after the transcript extraction and git queries, so it is held only
    // for the append.
    QH_TRY_ASSIGN(lock, ledger_lock(workspace));
    QH_TRY_STATUS(ledger_append_entry(lock, workspace, entry));
    return entry.id;
  };
  auto id = record();
  if (!id.ok()) {
    err << error_line("quillhart", "could not record continuation in ledger: " + id.error().to_string()) << "\n"
        << std::flush;
    return std::nullopt;
  }
  return std::move(id).value();
}

void close_continuation_receipt(const fs::path& workspace, const std::string& receipt_id, const Status& outcome,
                                std::ostream& err) {
  // A failure records the error's full text, causes included, on the receipt.
  const LedgerStatus status =
      outcome.ok() ? LedgerStatus::launched() : LedgerStatus::failed(outcome.error().to_string());
  Status closed = ledger_update_receipt(workspace, receipt_id, status);
  if (!closed.ok()) {
    err << error_line("quillhart", fmt::format("could not close continuation receipt {}: {}", receipt_id,
                                               closed.error().to_string()))
        << "\n"
        << std::flush;
  }
}

}  // namespace qh

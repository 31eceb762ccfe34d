#pragma once
// `pr fix`: hands the failed CI checks of one GitHub pull request to claude
// or codex, unattended, in a fresh local worktree of the pull request's head.
// It never pushes, comments or changes the pull request; the result stays in
// the worktree for review, and a handoff receipt in the project's ledger
// says how the run went.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "automations/pr_command.h"
#include "base/result.h"
#include "core/command_context.h"
#include "process_group/child_run.h"

namespace qh {

// The agent runs at most this long.
inline constexpr std::chrono::seconds kPrFixAgentLimit{1200};

// Runs `pr fix` in the context's working directory (the repository root)
// and prints the result lines. The agent's own outcome does not make the
// command fail.
Status run_command_pr(const PrFixArgs& args, CommandContext& ctx,
                      std::chrono::steady_clock::duration agent_limit = kPrFixAgentLimit);

// Appends the `prepared` receipt of a fix to the ledger of `root` and returns
// its id; a failure to write is reported on `err` and the id returned anyway.
std::string record_pr_fix_ledger_entry(const std::filesystem::path& root, AgentKind agent, uint64_t number,
                                       const std::filesystem::path& worktree, const std::string& branch,
                                       const std::string& prompt, std::ostream& err);

// The agent's unattended command line in the worktree, with the secrets of
// this process's environment (GitHub tokens, the program's own keys) kept
// from it, captured within the limit. The output is not kept.
Result<ChildRunResult> run_pr_fix_agent(AgentKind agent, const std::filesystem::path& program,
                                        const std::filesystem::path& worktree, std::string prompt,
                                        std::chrono::steady_clock::duration limit = kPrFixAgentLimit);

}  // namespace qh

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "core/command_context.h"

namespace qh {

// `quillhart pr fix [NUMBER] [--agent AGENT] [--remote REMOTE]`.
struct PrFixArgs {
  std::optional<uint64_t> number;  // none: the pull request open for the current branch
  AgentKind agent = AgentKind::Claude;
  std::string remote = "origin";
  friend bool operator==(const PrFixArgs&, const PrFixArgs&) = default;
};

// The decoded `quillhart pr` command line; `fix` is its only subcommand.
struct PrCommand {
  std::variant<PrFixArgs> value;
  friend bool operator==(const PrCommand&, const PrCommand&) = default;
};

// Runs the subcommand in the context's working directory.
Status pr_command_run(const PrCommand& cmd, CommandContext& ctx);

}  // namespace qh

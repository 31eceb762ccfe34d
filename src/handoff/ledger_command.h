#pragma once
// The `ledger` command: list the workspace's receipts, or copy them to a file.

#include <cstdint>
#include <filesystem>
#include <variant>

#include "base/result.h"
#include "core/command_context.h"

namespace qh {

// The decoded `quillhart ledger` command line.
struct LedgerCommand {
  // `ledger ls [--limit N]`: the newest receipts first.
  struct Ls {
    uint64_t limit = 20;
  };
  // `ledger export PATH`: every receipt as JSON lines; the path as typed.
  struct Export {
    std::filesystem::path path;
  };
  std::variant<Ls, Export> command;
};

// Runs the subcommand for the workspace at the context's working directory.
Status ledger_command_run(const LedgerCommand& cmd, CommandContext& ctx);

}  // namespace qh

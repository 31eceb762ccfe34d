#pragma once
// The `ledger` command: list the workspace's receipts, or copy them to a file.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <variant>

#include "base/result.h"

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

// Runs the subcommand for the workspace `cwd`, printing on standard output.
Status ledger_command_run(const LedgerCommand& cmd, const std::filesystem::path& cwd);
// The same, printing on `out`.
Status ledger_command_run(const LedgerCommand& cmd, const std::filesystem::path& cwd, std::ostream& out);

}  // namespace qh

#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>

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

}  // namespace qh

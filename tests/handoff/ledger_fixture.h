#pragma once
// A receipt for ledger tests: claude to codex in workspace /w, with the
// given id, time and status.

#include <cstdint>
#include <string>

#include "handoff/ledger.h"

namespace qh::test {

inline LedgerEntry sample_receipt(std::string id, uint64_t ts, LedgerStatus status = LedgerStatus::prepared(),
                                  std::string prompt_sha256 = std::string(64, 'a')) {
  LedgerEntry e = ledger_entry_new({.source_agent = "claude",
                                    .source_session = "sess",
                                    .target_agent = "codex",
                                    .workspace = "/w",
                                    .handoff_path = "/w/.quillhart/handoff.md",
                                    .prompt_sha256 = std::move(prompt_sha256),
                                    .fidelity = "full"});
  e.id = std::move(id);
  e.ts = ts;
  e.status = std::move(status);
  return e;
}

}  // namespace qh::test

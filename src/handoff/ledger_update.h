#pragma once
// Closing a receipt: a copy with the new status and time is appended.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "handoff/ledger.h"

namespace qh {

// Finds the receipt `id` in the workspace's ledger or, failing that, in the
// archived `ledger-export-*.jsonl` files beside it, and appends it with
// `status` and the current time. One lock is held from the read to the end
// of the append. Fails with "no ledger entry with id {}" when no file holds it.
Status ledger_update_receipt(const std::filesystem::path& workspace, std::string_view id, const LedgerStatus& status);

}  // namespace qh

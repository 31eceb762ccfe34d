#pragma once
// The statements that create the task store's tables, in creation order.

#include <array>
#include <string_view>

namespace qh {

// Run in order on every open; each only adds what is missing.
extern const std::array<std::string_view, 6> kTaskStoreSchemaBatches;
// The bookkeeping of the legacy import, created by the full open only.
extern const std::string_view kTaskStoreImportBookkeeping;
extern const std::string_view kTaskWorktreesTable;

}  // namespace qh

#pragma once
// The quick way through a cost ledger: a line in the form the ledger writes
// it, read with simdjson's on-demand parser instead of the strict reader.

#include <optional>
#include <string_view>

#include "cost_cap/cost_ledger.h"

namespace qh {

// The record a line holds, when the line is plainly in the written form:
// printable ASCII without escapes, one flat object (no brace inside it) of
// exactly the four keys, each once, the cost a floating point number and
// `ts` an unsigned 64-bit integer. Nothing for any other line, valid or not: the strict reader
// decides those, so what is accepted and every message stay its own.
std::optional<CostRecord> cost_record_from_written_line(std::string_view line);

}  // namespace qh

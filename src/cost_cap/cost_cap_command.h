#pragma once
// `quillhart cost-cap get|set|resume`: the dollar caps, and the way back for
// an agent the cost guard paused.

#include <optional>
#include <string>

#include "base/result.h"
#include "core/command_context.h"
#include "cost_cap/cost_cap_args.h"

namespace qh {

// "cap must be a finite number", "cap must be greater than $0", "cap must be
// at most $100,000"; nothing for a usable cap.
std::optional<std::string> cap_value_error(double usd);

Status cost_cap_command_run(const CostCapCommand& command, CommandContext& ctx);

}  // namespace qh

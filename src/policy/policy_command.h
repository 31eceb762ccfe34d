#pragma once
// `quillhart policy show|mode|order|test`: the failover policy shown, changed
// and tried out without starting anything.

#include <iosfwd>

#include "base/result.h"
#include "core/command_context.h"
#include "policy/failover_policy.h"
#include "policy/policy_args.h"

namespace qh {

// "mode: {}", "order: {}" (names joined by ","), "skip_busy: {}".
void print_policy(std::ostream& out, const Policy& policy);

Status policy_command_run(const PolicyCommand& command, CommandContext& ctx);

}  // namespace qh

#pragma once
// A job's provider order against its repository's policy: an ordered subset
// of the policy's providers, written with the names "claude" and "codex".

#include <string>
#include <string_view>
#include <vector>

#include "maintenance/policy/policy_types.h"
#include "base/result.h"

namespace qh {

// "claude" or "codex".
std::string_view provider_short_name(PolicyProvider provider);
// The names joined by "," without blanks ("claude,codex").
std::string provider_list_join(const std::vector<PolicyProvider>& providers);

// The policy's order when nothing is requested; else the requested order,
// which must list only approved providers, each after the one before in the
// policy's order.
Result<std::vector<PolicyProvider>> provider_order_parse(const std::vector<PolicyProvider>& policy_providers,
                                                         const std::vector<PolicyProvider>& requested);

}  // namespace qh

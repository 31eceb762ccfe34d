/*
 * Checks a job's requested providers against its repository's policy and names providers in
 * messages. provider_order_parse walks the request once: it finds each provider's position in the
 * policy list and requires those positions to rise strictly. The result is the policy's list, or
 * an ordered subset of it, or an error that names both lists.
 */
#include "maintenance/policy/provider_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace qh {

std::string_view provider_short_name(PolicyProvider provider) {
  return provider == PolicyProvider::Claude ? "claude" : "codex";
}

std::string provider_list_join(const std::vector<PolicyProvider>& providers) {
  std::string out;
  for (PolicyProvider p : providers) {
    if (!out.empty()) out.push_back(',');
    out += provider_short_name(p);
  }
  return out;
}

Result<std::vector<PolicyProvider>> provider_order_parse(const std::vector<PolicyProvider>& policy_providers,
                                                         const std::vector<PolicyProvider>& requested) {
  // An empty request stands for the policy's own order and is returned unchanged, even when the
  // policy list is itself empty.
  if (requested.empty()) return policy_providers;
  std::optional<size_t> previous;
  for (PolicyProvider p : requested) {
    const auto it = std::find(policy_providers.begin(), policy_providers.end(), p);
    if (it == policy_providers.end()) {
      return AppError(fmt::format(
          "{} is not approved by this repository's policy, which allows {}; add it to the policy's providers first",
          provider_short_name(p), provider_list_join(policy_providers)));
    }
    const auto position = static_cast<size_t>(it - policy_providers.begin());
    // Requiring a strictly greater position also refuses a repeat. With policy {claude, codex},
    // the request {codex, claude} gives positions 1 then 0 and {claude, claude} gives 0 then 0, so
    // both fail here.
    if (previous && position <= *previous) {
      return AppError(fmt::format(
          "{} does not follow the policy order {}; list providers in that order and leave out the ones this job "
          "should not use",
          provider_list_join(requested), provider_list_join(policy_providers)));
    }
    previous = position;
  }
  return requested;
}

}  // namespace qh

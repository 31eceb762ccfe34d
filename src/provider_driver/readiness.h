#pragma once
// Short fixed sentences about an agent's readiness: the hint block `doctor`
// prints after its per-agent lines, and why the maintenance engine did not
// hand a job to a provider.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

// One agent as `doctor` saw it.
struct DoctorProviderEntry {
  AgentKind agent = AgentKind::Claude;
  bool installed = false;
  std::optional<bool> signed_in;  // nothing: unknown
  std::optional<std::string> version;
};

// Zero or more lines "- {agent}: {issues} (override binary via `{var}`)",
// or the all-ready sentence when no agent has an issue. Hermes is skipped.
std::string doctor_provider_sign_in_hints(const std::vector<DoctorProviderEntry>& entries);

struct ProviderSkipReason {
  struct Limited {
    std::optional<int64_t> resets_at_unix;
  };
  struct AlreadyRan {};
  struct NoEngineDriver {};
  struct NotChecked {};
  struct NotInstalled {};
  struct FlagsMissing {};
  struct NotSignedIn {};
  struct SignInUnconfirmed {};
  std::variant<Limited, AlreadyRan, NoEngineDriver, NotChecked, NotInstalled, FlagsMissing, NotSignedIn,
               SignInUnconfirmed>
      value;
};

std::string provider_skip_reason_text(AgentKind agent, const ProviderSkipReason& reason);

// "%Y-%m-%d %H:%M UTC", or nothing for a negative or unrepresentable time.
std::optional<std::string> format_reset_time_utc(int64_t unix_secs);

}  // namespace qh

#pragma once
// Before an agent runs with nobody at the terminal: does the installed
// program still declare every flag of the unattended command line? Only its
// `--version` and `--help` are run; nothing signs in, no prompt is sent.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"

namespace qh {

struct CapabilityCheck {
  std::string checked_at;  // RFC 3339 UTC with "+00:00"
  std::string detail;      // the confirmation or refusal sentence
  std::optional<std::string> version;
  bool ok = false;
  AgentKind agent = AgentKind::Claude;
};

// Never fails: every problem is a refusal. Probes share one budget of 12
// seconds (36 when CI is set). Not for Hermes, whose SSH lane is checked by
// verify_hermes_ssh_lane.
CapabilityCheck verify_provider_capabilities(AgentKind agent, const std::filesystem::path& executable,
                                             const std::filesystem::path& dir, const std::atomic<bool>& cancel);

// The time all probes of one verification share: 12 seconds, or 36 when the
// variable CI is present with any value, even an empty one.
std::chrono::seconds capability_check_budget();

// A not-ok check stamped now: "{agent} {version} cannot run this automation:
// {reason}. Update or repair the provider CLI, then review again. No model
// prompt was submitted." ("(version unknown)" without a version).
CapabilityCheck capability_refusal_new(AgentKind agent, std::optional<std::string> version, std::string_view reason);

// A warning when the version is unknown or its major number differs from
// the one whose flags were last verified; nothing otherwise.
std::optional<std::string> provider_version_warning(AgentKind agent, std::string_view version);

// The first version number in a `--version` output, as the verification reads it.
std::optional<std::string> capability_version_in(std::string_view output);

}  // namespace qh

#pragma once
// Which program an agent run of an automation starts, and whether that
// program can run unattended at all: a fixed search per agent (PATH, then
// the agent's usual install places, then the login shell), followed by the
// capability verification of its flags; hermes checks its SSH lane instead.
// Also the readiness summary the maintenance job driver asks of an agent.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

struct ProviderCapabilityCheck {
  bool passed = false;
  AgentKind agent = AgentKind::Claude;
  std::string message;  // the confirmation, or the refusal that becomes the run's error
  std::optional<std::string> version;
  std::string checked_at;
  std::optional<std::filesystem::path> executable;  // hermes: the SSH client
  std::optional<std::filesystem::path> data_home;   // hermes only: where hermes.toml lives
};

// The install places tried after PATH, in order, with "~" already expanded.
std::vector<std::filesystem::path> provider_executable_candidates(AgentKind agent);

// Never fails: every refusal is a record that did not pass. A raised stop
// flag refuses at once with "Capability check was cancelled".
// Hermes's lane is read from hermes.toml in `data_home`.
ProviderCapabilityCheck provider_executable_locate(const std::filesystem::path& data_home, AgentKind agent,
                                                   const std::filesystem::path& project, const std::atomic<bool>& stop);

// What the maintenance job driver needs to know of an agent before it picks
// it: from the health report with the engine probe requested.
struct MaintenanceReadiness {
  AgentKind agent = AgentKind::Claude;
  bool installed = false;
  bool engine_probe_ok = false;  // absent or passed
  std::optional<bool> authenticated;
};
MaintenanceReadiness provider_maintenance_readiness(const std::filesystem::path& data_home, AgentKind agent);

}  // namespace qh

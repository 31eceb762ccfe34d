#pragma once
// Everything a person or a client needs to decide whether one agent can be
// used: install, version, sign-in, optional flag checks, the static profile,
// readiness for maintenance jobs, and plain remedies.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/install/agent_install.h"
#include "adapters/install/sign_in_status.h"
#include "base/result.h"
#include "provider_driver/provider_check.h"
#include "provider_driver/provider_profile.h"

namespace qh {

class JsonWriter;

struct ProviderHealth {
  AgentKind agent = AgentKind::Claude;
  bool installed = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> version;
  std::optional<std::string> version_warning;
  std::optional<bool> authenticated;  // nothing: unknown (and when not installed)
  std::optional<std::string> auth_detail;
  std::optional<ProviderCheckResult> automation_probe;
  std::optional<ProviderCheckResult> engine_probe;
  ProviderProfile profile;
  bool engine_ready = false;
  std::vector<std::string> remediation;
};

// Never fails. With `run_probes`, an installed agent's capability
// verification runs, and for claude and codex the engine driver's probes.
ProviderHealth provider_health_check(const std::filesystem::path& data_home, AgentKind agent, bool run_probes);

// The report from what was found: the install (nothing when not installed),
// its sign-in state and the probe results that ran.
ProviderHealth provider_health_from(AgentKind agent, const std::optional<AgentInstall>& install,
                                    const SignInStatus& sign_in, std::optional<ProviderCheckResult> automation_probe,
                                    std::optional<ProviderCheckResult> engine_probe);

// The engine driver's help probes of an installed claude or codex, under one
// 20-second deadline; the first missing flag decides.
ProviderCheckResult run_engine_probe(AgentKind agent, const std::filesystem::path& program,
                                     const std::filesystem::path& dir);

// The JSON form: members in declared order, absent values as null.
void write_provider_health_json(JsonWriter& w, const ProviderHealth& health);
void json_object_put_agent(JsonWriter& w, std::string_view key, AgentKind agent);
void json_object_put_authenticated(JsonWriter& w, std::optional<bool> state);
void json_object_put_check_result(JsonWriter& w, std::string_view key, const std::optional<ProviderCheckResult>& r);
void json_object_put_maturity(JsonWriter& w, const ProviderProfile& profile);
void json_object_put_provider_profile(JsonWriter& w, const ProviderProfile& profile);

}  // namespace qh

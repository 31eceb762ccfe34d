/*
 * Finds the program each agent runs and checks that it can run unattended. The lower-level
 * capability and health records are converted into this module's ProviderCapabilityCheck and
 * MaintenanceReadiness. Candidate places are built per agent from home-relative paths and fixed
 * install locations, then handed to resolve_executable. The program found is then verified against
 * the project and the stop flag. Hermes is never searched for: its SSH lane check stands in for
 * the whole lookup.
 */
#include "automations/runner/provider_lookup.h"

#include "core/env.h"
#include "process_group/resolve_executable.h"
#include "provider_driver/capability_check.h"
#include "provider_driver/hermes_lane.h"
#include "provider_driver/provider_health.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

ProviderCapabilityCheck from_check(const CapabilityCheck& check) {
  ProviderCapabilityCheck out;
  out.passed = check.ok;
  out.agent = check.agent;
  out.message = check.detail;
  out.version = check.version;
  out.checked_at = check.checked_at;
  return out;
}

ProviderCapabilityCheck refusal(AgentKind agent, std::string_view reason) {
  return from_check(capability_refusal_new(agent, std::nullopt, reason));
}

// "~" is joined with the rest and expanded, so ".local/bin/<name>" becomes a path inside the
// user's home.
fs::path home_path(std::string_view rest) { return expand_tilde_provider_paths(fs::path("~") / rest); }

// Inside the user's home: the agent's own directory, then the usual user
// installs of its name.
std::vector<fs::path> user_candidates(AgentKind agent, const std::vector<std::string>& first) {
  const std::string name(agent_kind_name(agent));
  std::vector<fs::path> out;
  for (const auto& f : first) out.push_back(home_path(f));
  out.push_back(home_path(".local/bin/" + name));
  out.push_back(home_path(".bun/bin/" + name));
  return out;
}

fs::path grok_home() {
  // When GROK_HOME is set it replaces ~/.grok, and a '~' inside it is expanded too.
  const auto set = env_raw("GROK_HOME");
  if (!set) return home_path(".grok");
  return expand_tilde_provider_paths(fs::path(*set));
}

}  // namespace

std::vector<fs::path> provider_executable_candidates(AgentKind agent) {
  switch (agent) {
    case AgentKind::Claude: {
      auto out = user_candidates(agent, {});
      out.push_back(home_path(".claude/local/claude"));
      return out;
    }
    case AgentKind::Codex: {
      // The app bundle's copy comes first, ahead of the home-relative places.
      std::vector<fs::path> out = {"/Applications/Codex.app/Contents/Resources/codex"};
      for (auto& p : user_candidates(agent, {})) out.push_back(std::move(p));
      return out;
    }
    case AgentKind::OpenCode: return user_candidates(agent, {".opencode/bin/opencode"});
    case AgentKind::Goose: {
      auto out = user_candidates(agent, {});
      out.push_back("/Applications/Goose.app/Contents/MacOS/goose");
      return out;
    }
    case AgentKind::Muse: {
      auto out = user_candidates(agent, {});
      out.push_back("/opt/homebrew/bin/muse");
      out.push_back("/usr/local/bin/muse");
      return out;
    }
    case AgentKind::Kilo: return user_candidates(agent, {".kilo/bin/kilo"});
    case AgentKind::Grok: {
      std::vector<fs::path> out = {grok_home() / "bin" / "grok"};
      for (auto& p : user_candidates(agent, {})) out.push_back(std::move(p));
      return out;
    }
    // An empty list, because hermes is never looked up as an executable;
    // provider_executable_locate checks its lane instead.
    case AgentKind::Hermes: return {};
    case AgentKind::Agy:
    case AgentKind::Pi:
    case AgentKind::Copilot:
    case AgentKind::Kimi: break;
  }
  // Agents with no places of their own get only ~/.local/bin/<name> and ~/.bun/bin/<name>.
  return user_candidates(agent, {});
}

ProviderCapabilityCheck provider_executable_locate(const fs::path& data_home, AgentKind agent, const fs::path& project,
                                                   const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_acquire)) return refusal(agent, "Capability check was cancelled");
  if (agent == AgentKind::Hermes) {
    HermesLaneCheck lane = verify_hermes_ssh_lane(data_home);
    ProviderCapabilityCheck out = from_check(lane.check);
    // The SSH client and data_home are filled in only on a pass. This lets automation_agent_args
    // tell from data_home whether a lane is usable.
    if (out.passed) {
      out.executable = lane.ssh_client;
      out.data_home = data_home;
    }
    return out;
  }
  auto found = resolve_executable(agent_kind_name(agent), provider_executable_candidates(agent));
  if (!found) {
    return refusal(agent, "Provider executable was not found. Install it or choose another saved task.");
  }
  // executable is set even when the verification fails, so a refusal still names the program that
  // was checked.
  ProviderCapabilityCheck out = from_check(verify_provider_capabilities(agent, found->path, project, stop));
  out.executable = found->path;
  return out;
}

MaintenanceReadiness provider_maintenance_readiness(const std::filesystem::path& data_home, AgentKind agent) {
  const ProviderHealth health = provider_health_check(data_home, agent, /*run_probes=*/true);
  MaintenanceReadiness out;
  out.agent = health.agent;
  out.installed = health.installed;
  // A report without an engine probe counts as ready; only a probe that ran and failed makes this
  // false.
  out.engine_probe_ok = !health.engine_probe || health.engine_probe->ok;
  out.authenticated = health.authenticated;
  return out;
}

}  // namespace qh

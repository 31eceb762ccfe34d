/*
 * Builds each agent's health report. provider_health_check locates the install and checks sign-in.
 * When probes are requested, it runs the automation check (the SSH-lane check for Hermes, the
 * capability check for other agents) and, for claude and codex, run_engine_probe, which reads the
 * driver's help commands for the flags engine turns need. provider_health_from combines these into
 * a ProviderHealth and derives engine_ready. It fills remediation last, because remediation_for
 * reads the fields already set.
 */
#include "provider_driver/provider_health.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "adapters/install/sign_in.h"
#include "core/text.h"
#include "platform/platform.h"
#include "provider_driver/capability_check.h"
#include "provider_driver/capability_probe.h"
#include "provider_driver/help_flags.h"
#include "provider_driver/hermes_lane.h"
#include "provider_driver/provider_driver.h"

namespace qh {

namespace {

// One deadline covers all of a driver's help probes together, not each probe separately.
constexpr auto kEngineProbeBudget = std::chrono::seconds(20);

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> remediation_for(const ProviderHealth& h) {
  const std::string_view name = agent_kind_name(h.agent);
  std::vector<std::string> out;
  // An uninstalled agent gets only the install line; every other hint assumes a program is
  // present.
  if (!h.installed) {
    const std::string_view command = agent_install_command(h.agent);
    out.push_back(command.empty() ? fmt::format("Install {}: see {}.", name, agent_install_page(h.agent))
                                  : fmt::format("Install {}: `{}`.", name, command));
    return out;
  }
  // authenticated is an optional bool: absent means the sign-in state is unknown, false means
  // signed out.
  if (!h.authenticated) {
    out.push_back(fmt::format("{} sign-in could not be confirmed; if runs fail with an authentication error, {}.", name,
                              agent_login_hint(h.agent)));
  } else if (!*h.authenticated) {
    out.push_back(
        fmt::format("Sign in to {} yourself: {}. Quillhart never signs in for you.", name, agent_login_hint(h.agent)));
  }
  if (h.version_warning) {
    const std::string version = h.version.value_or("");
    // An empty or "unknown" version gets its own message, since there is no version number to
    // show.
    if (trim(version).empty() || trim(version) == "unknown") {
      out.push_back(fmt::format(
          "{} did not report a version, so Quillhart cannot tell whether its flags changed; if a run fails, update {}.",
          name, name));
    } else {
      out.push_back(fmt::format(
          "{} {} is outside the major version Quillhart last verified; if a run fails, update {}.", name, version, name));
    }
  }
  // A failing probe's own message is added as it stands.
  if (h.automation_probe && !h.automation_probe->ok) out.push_back(h.automation_probe->message);
  if (h.engine_probe && !h.engine_probe->ok) out.push_back(h.engine_probe->message);
  return out;
}

}  // namespace

ProviderCheckResult run_engine_probe(AgentKind agent, const std::filesystem::path& program,
                                     const std::filesystem::path& dir) {
  const std::string_view name = agent_kind_name(agent);
  const ProviderDriver* driver = provider_driver_for(agent);
  if (driver == nullptr) return {false, fmt::format("{} has no maintenance engine driver", name)};
  // This flag is never set, so only the deadline can stop a probe.
  const std::atomic<bool> cancel{false};
  const auto deadline = std::chrono::steady_clock::now() + kEngineProbeBudget;
  for (const CapabilityProbe& probe : driver->capability_probes()) {
    auto help = run_capability_probe(program, dir, probe.args, cancel, deadline);
    if (!help.ok()) {
      return {false, fmt::format("{} `{}` could not be read: {}", name, joined(probe.args), help.error().message())};
    }
    // The index maps each flag to its own declaring line, so a required value is looked for only
    // on that line.
    const auto index = help_flag_index(*help);
    for (const RequiredFlag& r : probe.required_flags) {
      auto it = index.find(r.flag);
      // The first missing flag or value ends the probe. If `--output-format` must name
      // `stream-json` and its line names only `json`, the whole-word test fails and the message
      // names "`--output-format` stream-json".
      if (it == index.end() || (r.value && !help_text_has_token(it->second, *r.value))) {
        return {false, fmt::format("Installed {} does not declare `{}`{} that engine turns need; update {}.", name,
                                   r.flag, r.value ? " " + *r.value : std::string(), name)};
      }
    }
  }
  return {true, fmt::format("{} declares every flag engine turns use.", name)};
}

ProviderHealth provider_health_from(AgentKind agent, const std::optional<AgentInstall>& install,
                                    const SignInStatus& sign_in, std::optional<ProviderCheckResult> automation_probe,
                                    std::optional<ProviderCheckResult> engine_probe) {
  ProviderHealth h;
  h.agent = agent;
  h.profile = provider_profile(agent);
  h.installed = install.has_value();
  // Version, sign-in and probe fields are filled only with an install, so probe results passed for
  // an uninstalled agent are dropped.
  if (install) {
    h.binary_path = display_path(install->binary_path);
    h.version = install->version;
    h.version_warning = provider_version_warning(agent, install->version);
    h.authenticated = sign_in.state;
    h.auth_detail = sign_in.detail;
    h.automation_probe = std::move(automation_probe);
    h.engine_probe = std::move(engine_probe);
  }
  // An engine probe that never ran does not block readiness. authenticated must be exactly true;
  // an unknown state is not enough.
  h.engine_ready = h.profile.engine_driver && h.installed && h.authenticated == true &&
                   (!h.engine_probe || h.engine_probe->ok);
  h.remediation = remediation_for(h);
  return h;
}

ProviderHealth provider_health_check(const std::filesystem::path& data_home, AgentKind agent, bool run_probes) {
  const std::optional<AgentInstall> install = locate_agent_install(data_home, agent);
  // Without an install, sign-in and all probes are skipped.
  if (!install) return provider_health_from(agent, std::nullopt, SignInStatus{}, std::nullopt, std::nullopt);
  const SignInStatus sign_in = check_agent_sign_in(agent, *install);
  std::optional<ProviderCheckResult> automation;
  std::optional<ProviderCheckResult> engine;
  if (run_probes) {
    const std::filesystem::path dir = platform::system_temp_dir();
    const std::atomic<bool> cancel{false};
    // Hermes's install is its lane: hermes.toml in the data home it names.
    const CapabilityCheck check = agent == AgentKind::Hermes
                                      ? verify_hermes_ssh_lane(install->config_dir).check
                                      : verify_provider_capabilities(agent, install->binary_path, dir, cancel);
    // Only the check's ok flag and detail are kept.
    automation = ProviderCheckResult{check.ok, check.detail};
    // Automation is checked for every installed agent, but the engine probe runs only for the two
    // agents that have drivers.
    if (agent == AgentKind::Claude || agent == AgentKind::Codex) {
      engine = run_engine_probe(agent, install->binary_path, dir);
    }
  }
  return provider_health_from(agent, install, sign_in, std::move(automation), std::move(engine));
}

}  // namespace qh

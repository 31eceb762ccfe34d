/*
 * Builds the fixed text pieces of the doctor's agents section from per-agent lookups, and turns
 * doctor rows into the entries that the sign-in hint builder takes.
 */
#include "diagnostics/doctor_agents.h"

#include <fmt/format.h>

#include "core/text.h"
#include "provider_driver/provider_profile.h"
#include "provider_driver/readiness.h"

namespace qh {

std::string describe_agent_install(const AgentInstall& install) {
  // The empty check guards the index: "1.2.3" gives "v1.2.3", while "beta" or an empty version
  // gives no "v".
  const bool numeric = !install.version.empty() && install.version[0] >= '0' && install.version[0] <= '9';
  return fmt::format("{} ({}) {}{}", escape_control_chars(display_path(install.binary_path)), install.source,
                     numeric ? "v" : "", escape_control_chars(install.version));
}

std::string doctor_not_found_line(AgentKind agent) {
  const std::string_view command = agent_install_command(agent);
  // An empty install command falls back to the agent's install page.
  if (!command.empty()) return fmt::format("{}: not found \xE2\x80\x94 install with `{}`", agent_kind_name(agent), command);
  return fmt::format("{}: not found \xE2\x80\x94 see {}", agent_kind_name(agent), agent_install_page(agent));
}

std::string doctor_login_line(AgentKind agent) {
  const std::string_view command = agent_login_command(agent);
  if (command.empty()) return "  login: sign in inside the agent";
  return fmt::format("  login: `{}`", command);
}

std::string_view doctor_auth_word(std::optional<bool> auth) {
  if (!auth) return "unknown";
  return *auth ? "ok" : "not ready";
}

std::string doctor_next_steps(const std::vector<DoctorAgentRow>& rows) {
  std::vector<DoctorProviderEntry> entries;
  entries.reserve(rows.size());
  // Only agent, installed, auth and version feed the hints; the report-only fields are dropped.
  for (const auto& row : rows) entries.push_back({row.agent, row.installed, row.auth, row.version});
  return doctor_provider_sign_in_hints(entries);
}

}  // namespace qh

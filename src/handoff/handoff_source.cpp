/*
 * Looks up the agent's installation under the data home, then its newest session for the
 * workspace, and pairs them; either lookup coming up empty yields nothing.
 */
#include "handoff/handoff_source.h"

#include "adapters/latest_session.h"

namespace qh {

std::optional<HandoffSource> find_session_if_installed(const std::filesystem::path& data_home,
                                                       const std::filesystem::path& workspace, AgentKind agent) {
  auto install = locate_agent_install(data_home, agent);
  if (!install) return std::nullopt;
  auto session = find_latest_native_session(agent, *install, workspace);
  if (!session) return std::nullopt;
  return HandoffSource{agent, std::move(*install), std::move(*session)};
}

}  // namespace qh

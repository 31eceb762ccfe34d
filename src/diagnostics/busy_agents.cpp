/*
 * Finds which agents have a running session in a given directory by asking the session daemon for
 * its session list. daemon_busy_agents checks the socket file, connects, bounds receives by
 * kBusyListLimit, lists the sessions and filters them with busy_agents_in. Each failure goes
 * through none_busy and yields an empty list.
 */
#include "diagnostics/busy_agents.h"

#include <system_error>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/unix_socket.h"
#include "daemon/protocol/daemon_client.h"
#include "logging/logging.h"

namespace qh {

namespace {

std::vector<AgentKind> none_busy(std::string_view why) {
  log_record(LogLevel::Debug, fmt::format("no busy agents read from the daemon: {}", why));
  return {};
}

}  // namespace

std::vector<AgentKind> busy_agents_in(const std::vector<SessionInfo>& sessions, const std::filesystem::path& dir) {
  std::vector<AgentKind> busy;
  for (const auto& session : sessions) {
    // A session with no agent target (a shell) is skipped, and so is any session that is not
    // running.
    if (session.state.kind != SessionState::Kind::Running || !session.target.agent) continue;
    if (!paths_equal_by_components(session.cwd, dir)) continue;
    busy.push_back(*session.target.agent);
  }
  return busy;
}

std::vector<AgentKind> daemon_busy_agents(const DaemonPaths& paths, const std::filesystem::path& dir) {
  std::error_code ec;
  (void)std::filesystem::status(paths.socket, ec);
  if (ec) return none_busy(fmt::format("{}: {}", display_path(paths.socket), ec.message()));
  auto client = daemon_connect(paths);
  if (!client.ok()) return none_busy(client.error().to_string());
  // A daemon that took the connection but never answers must not hold
  // `status` up.
  if (auto limited = socket_set_receive_limit(client->socket_fd(), kBusyListLimit); !limited.ok()) {
    return none_busy(limited.error().to_string());
  }
  auto sessions = daemon_list_sessions(*client);
  if (!sessions.ok()) return none_busy(sessions.error().to_string());
  return busy_agents_in(*sessions, dir);
}

}  // namespace qh

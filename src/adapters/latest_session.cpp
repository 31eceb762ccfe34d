/*
 * Picks the newest stored session of an agent for a workspace. Each agent kind goes to its own
 * finder, or, for the remaining kinds, to the full native inventory.
 */
#include "adapters/latest_session.h"

#include <fmt/format.h>

#include "adapters/codex/codex_sessions.h"
#include "adapters/session_inventory.h"
#include "adapters/shared/antigravity_sessions.h"
#include "adapters/shared/claude_sessions.h"
#include "adapters/shared/copilot_sessions.h"
#include "adapters/shared/goose_sessions.h"
#include "adapters/shared/opencode_store.h"
#include "adapters/shared/pi_sessions.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

std::optional<SessionRef> find_latest_native_session(AgentKind agent, const AgentInstall& install,
                                                     const fs::path& workspace) {
  const fs::path& cfg = install.config_dir;
  switch (agent) {
    case AgentKind::Claude: return find_latest_claude_session(cfg, workspace);
    case AgentKind::Codex: return find_latest_codex_session(cfg, workspace);
    case AgentKind::OpenCode: return find_latest_opencode_session(cfg, workspace);
    case AgentKind::Agy: return find_latest_antigravity_session(cfg, workspace);
    case AgentKind::Pi: return find_latest_pi_session(cfg, workspace);
    // Goose gets the whole install, not just its config directory.
    case AgentKind::Goose: return find_latest_goose_session(install, workspace);
    case AgentKind::Copilot: return find_latest_copilot_session(cfg, workspace);
    case AgentKind::Muse:
    case AgentKind::Kilo:
    case AgentKind::Kimi:
    case AgentKind::Grok:
    case AgentKind::Hermes: {
      // These kinds have no dedicated finder, so the whole inventory is built and its newest
      // session taken. A failed inventory is logged and treated as no session.
      auto inv = inventory_native_sessions(agent, install, workspace);
      if (!inv.ok()) {
        log_record(LogLevel::Debug, fmt::format("no {} session found in {}: {}", agent_kind_debug_name(agent),
                                                display_path(cfg), inv.error().to_string()));
        return std::nullopt;
      }
      return newest_session_ref(inv->sessions);
    }
  }
  // Reached only for a value outside the enumerators handled above.
  return std::nullopt;
}

}  // namespace qh

/*
 * Dispatches a session inventory to the adapter for the given agent, then usually normalises the
 * result by sorting it and removing duplicate references. Each adapter gets the install's config
 * directory, except Goose, which gets the whole install. For adapters flagged with sorted = false,
 * the order and any duplicates they return reach the caller unchanged. A failed Result is passed
 * back as it is.
 */
#include "adapters/session_inventory.h"

#include <algorithm>

#include "adapters/codex/codex_sessions.h"
#include "adapters/hermes/hermes_sessions.h"
#include "adapters/kimi/kimi_sessions.h"
#include "adapters/muse/muse_sessions.h"
#include "adapters/shared/antigravity_sessions.h"
#include "adapters/shared/claude_sessions.h"
#include "adapters/shared/copilot_sessions.h"
#include "adapters/shared/goose_sessions.h"
#include "adapters/shared/grok_sessions.h"
#include "adapters/shared/kilo_sessions.h"
#include "adapters/shared/opencode_store.h"
#include "adapters/shared/pi_sessions.h"
#include "core/paths.h"

namespace qh {

namespace fs = std::filesystem;

void sort_and_dedupe_sessions(std::vector<SessionRef>& sessions) {
  // The stable sort keeps equal entries in the order the adapter produced them, so the entry kept
  // from a run of duplicates is the one listed first. Ordering by id first brings references to
  // the same session together.
  std::stable_sort(sessions.begin(), sessions.end(), [](const SessionRef& a, const SessionRef& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.native_path < b.native_path;
  });
  auto same = [](const SessionRef& a, const SessionRef& b) {
    return a.id == b.id && paths_equal_by_components(a.native_path, b.native_path);
  };
  // std::unique removes only adjacent matches, so it depends on the sort above. erase then drops
  // the leftover tail.
  sessions.erase(std::unique(sessions.begin(), sessions.end(), same), sessions.end());
}

Result<SessionInventory> inventory_native_sessions(AgentKind agent, const AgentInstall& install,
                                                   const fs::path& workspace) {
  const fs::path& cfg = install.config_dir;
  // Starting from an empty inventory means an AgentKind the switch does not list yields an empty,
  // successful result.
  Result<SessionInventory> result = SessionInventory{};
  bool sorted = true;
  switch (agent) {
    case AgentKind::Claude: result = inventory_claude_sessions(cfg, workspace); break;
    case AgentKind::Codex: result = inventory_codex_sessions(cfg, workspace); break;
    case AgentKind::OpenCode: result = inventory_opencode_sessions(cfg, workspace); break;
    case AgentKind::Agy: result = inventory_antigravity_sessions(cfg, workspace); break;
    case AgentKind::Pi: result = inventory_pi_sessions(cfg, workspace); break;
    case AgentKind::Goose: result = inventory_goose_sessions(install, workspace); break;
    case AgentKind::Copilot: result = inventory_copilot_sessions(cfg, workspace); break;
    // From here on, the adapters' results skip the sort and dedupe step, so their own order and
    // any duplicates are kept.
    case AgentKind::Muse: result = inventory_muse_sessions(cfg, workspace); sorted = false; break;
    case AgentKind::Kilo: result = inventory_kilo_sessions(cfg, workspace); sorted = false; break;
    case AgentKind::Kimi: result = inventory_kimi_sessions(cfg, workspace); sorted = false; break;
    case AgentKind::Grok: result = inventory_grok_sessions(cfg, workspace); sorted = false; break;
    case AgentKind::Hermes: result = inventory_hermes_sessions(cfg, workspace); sorted = false; break;
  }
  // Only a successful inventory is sorted, because result-> may be used only then.
  if (result.ok() && sorted) sort_and_dedupe_sessions(result->sessions);
  return result;
}

}  // namespace qh

/*
 * Builds the bindings the daemon creates itself and passes each through binding_within_limits
 * before returning it. A baseline binding records the agent's current native sessions for the
 * working directory, plus the start time, so that later resolution can tell which native session
 * appeared afterwards. When the inventory cannot be read, the binding gets an untracked origin
 * carrying the error text instead. Every made binding gets a fresh token and the installation's
 * path, configuration and version fields. It is then normalized and checked against the
 * stored-binding rules and the frame size, and falls back to untracked on any failure.
 */
#include "daemon/sessions/binding_made.h"

#include <fmt/format.h>

#include "adapters/session_inventory.h"
#include "base/daemon_error.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "daemon/sessions/daemon_session.h"
#include "daemon/protocol/response.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

ProviderSessionBindingSnapshot binding_of(AgentKind agent, const AgentInstall& install, fs::path cwd,
                                          BindingOrigin origin) {
  // Each made binding gets a new random token here; the origin passes through unchanged, though
  // binding_within_limits may still turn it untracked.
  ProviderSessionBindingSnapshot b;
  b.token = uuid_v4();
  b.agent = agent;
  b.binary_path = install.binary_path;
  b.config_dir = install.config_dir;
  b.version = install.version;
  b.cwd = std::move(cwd);
  b.origin = std::move(origin);
  return binding_within_limits(std::move(b));
}

// Why the binding cannot travel in one frame, if it cannot.
std::optional<std::string> frame_problem(const ProviderSessionBindingSnapshot& b) {
  auto text = response_to_json(response::Binding{b});
  if (!text.ok()) return "Provider binding cannot be recorded: " + text.error().to_string();
  // One byte beyond the JSON text is reserved, so text of exactly kDaemonFrameLimit bytes already
  // fails; with a limit of 100, 99 bytes pass and 100 do not.
  if (text->size() + 1 > kDaemonFrameLimit) return std::string("Provider binding exceeds its size limit");
  return std::nullopt;
}

}  // namespace

AgentInstall binding_install(const ProviderSessionBindingSnapshot& binding) {
  return AgentInstall{binding.binary_path, binding.version, binding.config_dir, "binding"};
}

Result<std::vector<SessionRef>> list_provider_sessions(const ProviderSessionBindingSnapshot& binding) {
  QH_TRY_ASSIGN(inventory, inventory_native_sessions(binding.agent, binding_install(binding), binding.cwd));
  return std::move(inventory.sessions);
}

ProviderSessionBindingSnapshot provider_binding_baseline(AgentKind agent, const AgentInstall& install,
                                                         const fs::path& cwd) {
  auto inventory = inventory_native_sessions(agent, install, cwd);
  // A failed inventory does not stop the launch: the session still gets a binding, but an
  // untracked one, whose diagnostic binding_resolve_against later reports when it refuses.
  if (!inventory.ok()) return binding_of(agent, install, cwd, UntrackedOrigin{inventory.error().to_string()});
  FreshOrigin fresh;
  for (const SessionRef& ref : inventory->sessions) fresh.baseline.insert(BindingIdentity{ref.id, ref.native_path});
  fresh.baseline_paths = std::move(inventory->paths);
  fresh.started_at = session_time_now();
  return binding_of(agent, install, cwd, std::move(fresh));
}

ProviderSessionBindingSnapshot exact_binding_new(AgentKind agent, const AgentInstall& install, const SessionRef& ref) {
  return binding_of(agent, install, ref.cwd, ExactOrigin{ref});
}

ProviderSessionBindingSnapshot binding_within_limits(ProviderSessionBindingSnapshot b) {
  b.binary_path = absolute_lexically(b.binary_path);
  b.config_dir = absolute_lexically(b.config_dir);
  b.cwd = absolute_lexically(b.cwd);
  if (b.version.size() > kBindingMaxVersionBytes)
    b.version = std::string(utf8_prefix(b.version, kBindingMaxVersionBytes));
  // Validation runs after the normalization above, so only failures those fixes cannot cure turn
  // the origin untracked; the frame check runs only on a binding that already passed validation.
  auto valid = validate_provider_binding(b);
  if (!valid.ok()) {
    b.origin = UntrackedOrigin{valid.error().to_string()};
  } else if (auto problem = frame_problem(b)) {
    b.origin = UntrackedOrigin{*problem};
  }
  return b;
}

}  // namespace qh

/*
 * Answers the two provider tools for an MCP caller. list_providers chooses the agents the caller
 * may see: every agent for the local tenant, otherwise the agents named by the tenant's provider
 * grants in the auth store. It then health-checks each agent and reports installation,
 * authentication, version and readiness. get_provider_health checks one named agent, strips the
 * binary path and auth detail for other tenants, and returns the report in the shape
 * write_provider_health_json emits.
 */
#include "mcp_server/maint_tools/provider_tools.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_reader.h"
#include "json/writer.h"
#include "mcp_server/auth/auth_store.h"
#include "provider_driver/provider_health.h"

namespace qh {

// The loop runs over kAllAgents rather than over the grants, so the result keeps the canonical
// order and lists an agent once even when several grants name it. Grant targets that name no agent
// are dropped.
std::vector<AgentKind> granted_agent_kinds(const std::vector<GrantRow>& grants) {
  std::vector<AgentKind> out;
  for (AgentKind agent : kAllAgents) {
    const std::string_view name = agent_kind_name(agent);
    if (std::any_of(grants.begin(), grants.end(), [&](const GrantRow& g) { return g.target == name; })) {
      out.push_back(agent);
    }
  }
  return out;
}

EngineResult engine_list_providers(const McpToolCall& call) {
  const McpPrincipal& principal = call.principal;
  std::vector<AgentKind> agents;
  // The local tenant sees every agent and never opens the auth store.
  if (principal.tenant == kLocalTenant) {
    agents.assign(kAllAgents.begin(), kAllAgents.end());
  } else {
    auto unavailable = [](const AppError& e) {
      return engine_error(ControlErrorCode::Internal, fmt::format("auth store unavailable: {}", e.to_string()));
    };
    // This yields an error, or an empty optional when no store exists. With no store, `agents`
    // stays empty and the tool answers with empty lists instead of an error.
    auto store = auth_store_open_if_present(principal.auth_dir);
    if (!store) return unavailable(store.error());
    if (*store) {
      auto grants = auth_store_list_grants(**store, GrantKind::Provider, principal.tenant);
      if (!grants) return unavailable(grants.error());
      agents = granted_agent_kinds(*grants);
    }
  }
  nlohmann::json providers = nlohmann::json::array();
  nlohmann::json ready = nlohmann::json::array();
  for (AgentKind agent : agents) {
    // The third argument is the slot that get_provider_health fills from its `probe` flag. Here it
    // is always false.
    const ProviderHealth h = provider_health_check(call.paths.data_home, agent, false);
    providers.push_back({{"provider", agent_kind_name(agent)},
                         {"installed", h.installed},
                         {"authenticated", h.authenticated ? nlohmann::json(*h.authenticated) : nlohmann::json()},
                         {"engine_driver", agent == AgentKind::Claude || agent == AgentKind::Codex},
                         {"engine_ready", h.engine_ready},
                         {"version", h.version ? nlohmann::json(*h.version) : nlohmann::json()}});
    if (h.engine_ready) ready.push_back(agent_kind_name(agent));
  }
  return nlohmann::json{{"providers", std::move(providers)}, {"engine_ready", std::move(ready)}};
}

EngineResult engine_provider_health(const McpToolCall& call) {
  const auto& [args, principal, paths] = call;
  auto name = engine_required_text(args, "provider");
  if (auto* e = std::get_if<ControlError>(&name)) return *e;
  auto agent = agent_kind_parse(std::get<std::string>(name));
  if (!agent) return engine_error(ControlErrorCode::InvalidParams, agent.error().to_string());
  // The `probe` argument is optional and is passed straight to the health check.
  ProviderHealth health = provider_health_check(paths.data_home, *agent, engine_optional_flag(args, "probe"));
  // Paths and account text stay with the machine's owner.
  if (principal.tenant != kLocalTenant) {
    health.binary_path.reset();
    health.auth_detail.reset();
  }
  // The report is written with the project's JSON writer and parsed back strictly, so the tool
  // returns exactly the writer's fields. Either step failing is reported as Internal.
  JsonWriter w;
  write_provider_health_json(w, health);
  auto text = std::move(w).finish();
  if (!text) return engine_error(ControlErrorCode::Internal, fmt::format("health report: {}", text.error().to_string()));
  auto parsed = json_parse_strict(*text);
  if (!parsed) {
    return engine_error(ControlErrorCode::Internal, fmt::format("health report: {}", parsed.error().to_string()));
  }
  return nlohmann::json{{"provider", agent_kind_name(*agent)}, {"health", std::move(*parsed)}};
}

}  // namespace qh

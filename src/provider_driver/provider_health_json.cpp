// The JSON form of a provider health report, shared by the `provider health`
// command and the MCP tools.

#include "json/writer.h"
#include "provider_driver/provider_health.h"

namespace qh {

// Writes the agent under the given key by its name string, so the report's own agent and the
// profile's nested agent use one spelling.
void json_object_put_agent(JsonWriter& w, std::string_view key, AgentKind agent) {
  w.member(key, agent_kind_name(agent));
}

void json_object_put_authenticated(JsonWriter& w, std::optional<bool> state) { w.member("authenticated", state); }

// Always writes the key: a probe that did not run becomes null, and one that ran becomes an object
// of its ok flag and message.
void json_object_put_check_result(JsonWriter& w, std::string_view key, const std::optional<ProviderCheckResult>& r) {
  w.key(key);
  if (!r) {
    w.null();
    return;
  }
  w.begin_object().member("ok", r->ok).member("message", r->message).end_object();
}

void json_object_put_maturity(JsonWriter& w, const ProviderProfile& profile) {
  w.key("maturity")
      .begin_object()
      .member("engine", provider_maturity_name(profile.engine))
      .member("desktop", provider_maturity_name(profile.desktop))
      .end_object();
}

// Nests the static profile as one object holding the agent, the twelve capability flags, the
// maturity pair, and then the driver flag and note.
void json_object_put_provider_profile(JsonWriter& w, const ProviderProfile& profile) {
  w.key("profile").begin_object();
  json_object_put_agent(w, "agent", profile.agent);
  w.key("capabilities").begin_object();
  // The keys and their order come from named(), so a capability added there appears here with no
  // other change.
  for (const auto& [name, value] : profile.capabilities.named()) w.member(name, value);
  w.end_object();
  json_object_put_maturity(w, profile);
  w.member("engine_driver", profile.engine_driver).member("engine_note", profile.engine_note).end_object();
}

// Members go out in the order ProviderHealth declares them, and the optional values pass through
// member() unchanged.
void write_provider_health_json(JsonWriter& w, const ProviderHealth& h) {
  w.begin_object();
  json_object_put_agent(w, "agent", h.agent);
  w.member("installed", h.installed)
      .member("binary_path", h.binary_path)
      .member("version", h.version)
      .member("version_warning", h.version_warning);
  json_object_put_authenticated(w, h.authenticated);
  w.member("auth_detail", h.auth_detail);
  json_object_put_check_result(w, "automation_probe", h.automation_probe);
  json_object_put_check_result(w, "engine_probe", h.engine_probe);
  json_object_put_provider_profile(w, h.profile);
  w.member("engine_ready", h.engine_ready).member("remediation", h.remediation).end_object();
}

}  // namespace qh

/*
 * Builds the value parsers for the program's own enumerations and composite values. Enumerations
 * go through enum_value, so they match names and aliases exactly and list their possible values.
 * The agent-name, socket-address and placeholder parsers instead wrap a parsing function and pass
 * its error on as the refusal. The agent table is generated from kAllAgents, so each AgentKind
 * gets its canonical name from agent_kind_name, and a case is needed here only to add extra
 * aliases.
 */
#include "cli/values.h"

#include "adapters/agent_kind.h"
#include "cli/names.h"
#include "cli/value_parsers.h"
#include "core/socket_address.h"
#include "core/text.h"
#include "logging/logging.h"
#include "maintenance/maint_provider.h"
#include "policy/failover_mode.h"
#include "service/service_what.h"

namespace qh {

ValueParser agent_kind_value_parser() {
  std::vector<std::pair<PossibleValue, AgentKind>> table;
  for (AgentKind k : kAllAgents) {
    // Each agent starts with its canonical name and no aliases; only the cases below add
    // spellings.
    PossibleValue pv{std::string(agent_kind_name(k)), {}, {}, false};
    switch (k) {
      // Earlier releases showed "open-code"; command lines written then
      // keep working.
      case AgentKind::OpenCode:
        pv.aliases = {"open-code"};
        break;
      case AgentKind::Kilo:
        pv.aliases = {"kilocode", "kilo-code"};
        break;
      case AgentKind::Kimi:
        pv.aliases = {"kimi-code"};
        break;
      case AgentKind::Grok:
        pv.aliases = {"grok-build"};
        break;
      default:
        break;
    }
    table.emplace_back(std::move(pv), k);
  }
  // enum_value keeps the order of kAllAgents, so the listed possible values follow that order.
  return enum_value(std::move(table));
}

// Unlike agent_kind_value_parser, this parser lists no possible values and defers to
// agent_kind_parse, so the error text comes from that function.
ValueParser agent_kind_name_value_parser() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       if (!is_valid_utf8(raw)) return AppError("invalid UTF-8 was detected");
                       auto kind = agent_kind_parse(raw);
                       if (!kind.ok()) return std::move(kind).error();
                       return std::any(kind.value());
                     },
                     {}};
}

ValueParser failover_mode_value_parser() {
  std::vector<std::pair<PossibleValue, FailoverMode>> table;
  // The modes are listed explicitly, so a FailoverMode that is not named here is refused. Each
  // name comes from display_failover_mode, so the command-line spelling matches the displayed one.
  for (FailoverMode mode : {FailoverMode::Off, FailoverMode::Suggest, FailoverMode::Auto}) {
    table.emplace_back(PossibleValue{std::string(display_failover_mode(mode)), {}, {}, false}, mode);
  }
  return enum_value(std::move(table));
}

ValueParser log_format_value_parser() {
  return enum_value<LogFormat>({
      {{"text", {}, {}, false}, LogFormat::Text},
      {{"json", {}, {}, false}, LogFormat::Json},
  });
}

ValueParser maint_provider_value_parser() {
  return enum_value<MaintProvider>({
      {{"claude", {}, {}, false}, MaintProvider::Claude},
      {{"codex", {}, {}, false}, MaintProvider::Codex},
  });
}

// This is the only possible value; service.h says the `service` defaults are read from this entry
// itself.
ValueParser service_what_value_parser() {
  return enum_value<ServiceWhat>({
      {{"mcp-serve", {}, "`quillhart mcp serve`: the remote MCP server, on loopback", false}, ServiceWhat::McpServe},
  });
}

// There is no UTF-8 check here; the error from parse_socket_address is the refusal.
ValueParser socket_address_value_parser() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       auto addr = parse_socket_address(raw);
                       if (!addr.ok()) return std::move(addr).error();
                       return std::any(addr.value());
                     },
                     {}};
}

ValueParser placeholder_value_parser() {
  return ValueParser{[](std::string_view raw) -> Result<std::any> {
                       // UTF-8 is checked first, so only valid text reaches the split.
                       if (!is_valid_utf8(raw)) return AppError("invalid UTF-8 was detected");
                       auto pair = parse_placeholder_pair(raw);
                       if (!pair.ok()) return std::move(pair).error();
                       return std::any(std::move(pair).value());
                     },
                     {}};
}

Result<Placeholder> parse_placeholder_pair(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return AppError("Use --placeholder key=value");
  // For example, "a=b=c" gives key "a" and value "b=c"; "=x" gives an empty key; "x", which has no
  // '=', is refused.
  return Placeholder{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace qh

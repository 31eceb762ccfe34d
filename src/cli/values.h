#pragma once
// Value parsers of the program's command-line enumerations and composite
// values. The stored type of each is named; decoders read exactly that.

#include <string_view>

#include "automations/placeholder.h"
#include "base/result.h"
#include "cli/command_spec.h"

namespace qh {

// AgentKind: claude, codex, opencode (also open-code), agy, pi, goose, copilot, muse, kilo
// (also kilocode, kilo-code), kimi (also kimi-code), grok (also grok-build),
// hermes; exact and case-sensitive. Every agent argument but those of `do`.
ValueParser agent_kind_value_parser();
// AgentKind by the lenient agent-name parse (any letter case, the further
// spellings too); its message is the refusal. No possible values are shown.
ValueParser agent_kind_name_value_parser();
// FailoverMode: off, suggest, auto.
ValueParser failover_mode_value_parser();
// LogFormat: text, json.
ValueParser log_format_value_parser();
// MaintProvider: claude, codex.
ValueParser maint_provider_value_parser();
// ServiceWhat: mcp-serve.
ValueParser service_what_value_parser();
// SocketAddress: an IP address and port.
ValueParser socket_address_value_parser();
// Placeholder: "key=value" split at the first '='.
ValueParser placeholder_value_parser();

// Splits at the first '=': key before it (possibly empty), value after it
// (possibly containing further '='). Fails with "Use --placeholder key=value".
Result<Placeholder> parse_placeholder_pair(std::string_view text);

}  // namespace qh

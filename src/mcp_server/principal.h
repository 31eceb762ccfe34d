#pragma once
// Who is calling the MCP server: the tenant it acts for, its effective
// scopes, how it proved itself, and what the server hides from it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp_server/auth/scopes.h"

namespace qh {

// How a caller authenticated.
struct McpCredential {
  enum class Kind : uint8_t { LocalOperator, LegacyToken, ApiKey };
  Kind kind = Kind::LocalOperator;
  std::string public_id;  // ApiKey only: 12 lower-case hex digits
  KeyKind key_kind = KeyKind::Operator;  // ApiKey only
};

struct McpPrincipal {
  std::string tenant;                    // "local" for the machine's owner
  std::vector<Scope> scopes;             // effective, ascending, without repeats
  std::filesystem::path auth_dir;        // where the authentication store lives
  std::optional<std::string> correlation_id;  // the HTTP request id
  McpCredential credential;
  bool remote = false;        // path arguments restricted, host paths scrubbed
  bool hide_desktop = false;  // desktop tools neither listed nor callable
};

// The local operator of the standard input/output transport: tenant
// "local", the given scopes, no correlation id, neither remote nor hiding.
McpPrincipal mcp_local_operator(std::vector<Scope> scopes, std::filesystem::path auth_dir);

// "local-operator", "legacy-token" or "key:{public id}".
std::string mcp_principal_actor_name(const McpPrincipal& principal);

}  // namespace qh

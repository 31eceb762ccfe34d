/*
 * Builds the stdio local-operator principal and names a principal's actor from how it
 * authenticated: fixed names for local operator and legacy token, "key:" plus the public id for
 * API keys.
 */
#include "mcp_server/principal.h"

#include "mcp_server/auth/auth_store.h"

namespace qh {

McpPrincipal mcp_local_operator(std::vector<Scope> scopes, std::filesystem::path auth_dir) {
  McpPrincipal p;
  p.tenant = std::string(kLocalTenant);
  p.scopes = std::move(scopes);
  p.auth_dir = std::move(auth_dir);
  return p;
}

std::string mcp_principal_actor_name(const McpPrincipal& principal) {
  switch (principal.credential.kind) {
    case McpCredential::Kind::LocalOperator: return std::string(kLocalOperator);
    case McpCredential::Kind::LegacyToken: return "legacy-token";
    case McpCredential::Kind::ApiKey: return "key:" + principal.credential.public_id;
  }
  return std::string(kLocalOperator);
}

}  // namespace qh

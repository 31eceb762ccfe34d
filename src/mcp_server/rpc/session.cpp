/*
 * Builds the per-run RpcSession from DispatchSettings. The principal comes from the expanded
 * scopes and the auth directory of the data home. The desktop bridge comes from the data home and
 * socket and is given the tool host. Receipts go to the override file if one is set, else to the
 * data home's receipts path.
 */
#include "mcp_server/rpc/session.h"

#include "mcp_server/auth/auth_store.h"
#include "mcp_server/receipts/receipts.h"

namespace qh {

std::filesystem::path RpcSession::receipts_target() const {
  if (receipts_file) return *receipts_file;
  return receipts_path(backend.data_home);
}

RpcSession rpc_session_new(DispatchSettings settings, std::shared_ptr<const McpToolHost> host) {
  RpcSession session;
  // Scope expansion reads settings.scope_set, so it must run before scope_set is moved into the
  // session.
  session.principal = mcp_local_operator(expand_role_scopes(settings.scope_set.classes, settings.scope_set.scopes),
                                         mcp_auth_dir(settings.data_home));
  session.backend = desktop_bridge_for(settings.data_home, settings.socket);
  session.backend.host = std::move(host);
  session.scope_set = std::move(settings.scope_set);
  session.client = std::move(settings.client);
  session.socket = std::move(settings.socket);
  session.broker = std::move(settings.broker);
  session.chat = std::move(settings.chat);
  session.receipts_file = std::move(settings.receipts_file);
  return session;
}

}  // namespace qh

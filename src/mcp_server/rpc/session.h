#pragma once
// The state every JSON-RPC handler of the MCP server reads: who is calling
// with which scopes, where receipts go, and the tool back end. Standard
// input/output builds one session for the whole run.

#include <filesystem>
#include <optional>
#include <string>

#include "mcp_server/auth/scopes.h"
#include "mcp_server/desktop/bridge.h"
#include "mcp_server/principal.h"

namespace qh {

// What a transport hands the dispatcher.
struct DispatchSettings {
  ClientScopes scope_set;  // as given, before expansion
  std::string client = "stdio";
  std::optional<std::filesystem::path> socket;  // replaces control.sock
  std::optional<std::string> broker;            // broker mode: one permission-prompt run
  std::optional<std::string> chat;              // the run's chat id
  std::optional<std::filesystem::path> receipts_file;  // replaces the data home's receipts file
  std::filesystem::path data_home;                     // the command's: authentication store, desktop bridge
};

struct RpcSession {
  ClientScopes scope_set;
  std::string client;
  std::optional<std::filesystem::path> socket;
  std::optional<std::string> broker;
  std::optional<std::string> chat;
  std::optional<std::filesystem::path> receipts_file;
  McpPrincipal principal;
  std::optional<std::string> protocol_version;  // set by initialize
  DesktopBridge backend;

  bool broker_mode() const { return broker.has_value(); }
  // Where this session's receipts go.
  std::filesystem::path receipts_target() const;
};

// The session of the local operator: tenant "local", the expanded scopes,
// the authentication store and the desktop bridge of the settings' data
// home, and the given tool host.
RpcSession rpc_session_new(DispatchSettings settings,
                           std::shared_ptr<const McpToolHost> host = mcp_default_tool_host());

}  // namespace qh

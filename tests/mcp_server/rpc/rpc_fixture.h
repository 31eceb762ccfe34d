#pragma once
// A session of the MCP server for one test: a data home and a chats folder
// under a temporary directory, a tool host that records what reaches it and
// answers as scripted, and the receipts the calls leave.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/data_home.h"
#include "mcp_server/auth/auth_store.h"
#include "mcp_server/receipts/receipts.h"
#include "mcp_server/rpc/session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {

class RecordingToolHost final : public McpToolHost {
 public:
  struct Call {
    std::string tool;
    nlohmann::json arguments;
    std::string tenant;
  };

  ToolResult run_tool(const McpToolDef& tool, const McpToolCall& call) const override {
    // The task-assistant tools are called for nobody in particular.
    return answer(tool, call.arguments, tool.back_end == ToolBackEnd::Engine ? call.principal.tenant : "");
  }

  // What the tool answers from now on; default {"tool": name}.
  void script(std::string tool, ToolResult result) { answers_[std::move(tool)] = std::move(result); }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  ToolResult answer(const McpToolDef& tool, const nlohmann::json& arguments, std::string tenant) const {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(tool.name), arguments, std::move(tenant)});
    }
    const auto it = answers_.find(std::string(tool.name));
    if (it != answers_.end()) return it->second;
    return nlohmann::json{{"tool", tool.name}};
  }

  std::map<std::string, ToolResult> answers_;
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

class RpcFixture : public ::testing::Test {
 protected:
  RpcFixture()
      : home_env_("QUILLHART_HOME", (tmp_ / "home").string()),
        chats_env_("QUILLHART_CHATS_DIR", (tmp_ / "desktop" / "chats").string()),
        host_(std::make_shared<RecordingToolHost>()) {}

  // The local operator's session with the `--scope` values given.
  RpcSession local_session(std::vector<std::string> scopes = {}, std::optional<std::string> broker = std::nullopt) {
    DispatchSettings settings;
    settings.scope_set = broker ? broker_client_scopes() : parse_client_scopes(scopes).value();
    settings.broker = std::move(broker);
    settings.chat = "chat-1";
    settings.data_home = quillhart_home_dir();
    return rpc_session_new(std::move(settings), host_);
  }

  // A remote caller of `tenant` holding `scopes` through an API key.
  RpcSession remote_session(std::string tenant, std::vector<Scope> scopes) {
    RpcSession session = local_session();
    session.principal.tenant = std::move(tenant);
    session.principal.scopes = std::move(scopes);
    session.principal.remote = true;
    session.principal.credential = McpCredential{McpCredential::Kind::ApiKey, "0123456789ab", KeyKind::Tenant};
    session.principal.correlation_id = "req-1";
    return session;
  }

  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path chats() const { return tmp_ / "desktop" / "chats"; }

  std::vector<Receipt> receipts() const {
    auto all = receipts_read_all(receipts_path(home()));
    EXPECT_TRUE(all.ok()) << all.error().to_string();
    return all.ok() ? std::move(all).value() : std::vector<Receipt>{};
  }

  AuthStore auth_store() const { return open_auth_store(mcp_auth_dir(home())).value(); }

  TempDir tmp_;
  ScopedEnv home_env_;
  ScopedEnv chats_env_;
  std::shared_ptr<RecordingToolHost> host_;
};

}  // namespace qh::test

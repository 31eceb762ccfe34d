#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp_server/serve_args.h"

namespace qh {

// `quillhart mcp <serve|notify|receipts>`.
struct McpCommand {
  // Configure or test the outbound webhook.
  struct Notify {
    std::optional<std::string> url;
    std::optional<std::string> secret_env;  // name of the variable holding the signing secret
    std::vector<std::string> events;        // event kinds as typed, not checked here
    bool test = false;
  };
  // Print the chained connector receipts.
  struct Receipts {
    uint64_t limit = 0;
    std::optional<std::string> project;  // a project path as text
  };

  std::variant<ServeArgs, Notify, Receipts> value;
};

// `quillhart mcp [OPTIONS] [COMMAND]`: without a subcommand, MCP over
// standard input and output.
struct McpArgs {
  std::optional<McpCommand> command;
  // One element per --scope, commas kept: splitting, checking and the
  // default grant (when the list is empty) are the server's.
  std::vector<std::string> scopes;
  std::optional<std::filesystem::path> socket;  // desktop control socket
  std::string client;                           // label written into receipts
  std::optional<std::string> broker;
  std::optional<std::string> chat;
};

}  // namespace qh

// libFuzzer target for the MCP server's dispatcher and argument validator:
// whatever JSON arrives, the dispatcher answers with one well-formed
// JSON-RPC response or none and never crashes, and the validator checks any
// value against any schema. The input is split at its first NUL byte: the
// first part is a message (or a value), the second a schema.
//
// Tool calls run against a data home and chats folder under a private
// temporary directory made once per process.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/data_home.h"
#include "json/strict_reader.h"
#include "mcp_server/rpc/dispatch.h"
#include "mcp_server/rpc/schema_validate.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

qh::RpcSession& fuzz_session() {
  static qh::RpcSession* session = [] {
    static char dir[] = "/tmp/quillhart-mcp-fuzz-XXXXXX";
    require(::mkdtemp(dir) != nullptr);
    ::setenv("QUILLHART_HOME", (std::string(dir) + "/home").c_str(), 1);
    ::setenv("QUILLHART_CHATS_DIR", (std::string(dir) + "/chats").c_str(), 1);
    qh::DispatchSettings settings;
    settings.scope_set = qh::parse_client_scopes({"read"}).value();
    settings.data_home = qh::quillhart_home_dir();
    return new qh::RpcSession(qh::rpc_session_new(std::move(settings)));
  }();
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  auto message = qh::json_parse_strict(input.substr(0, cut));
  if (!message.ok()) return 0;
  if (cut == std::string_view::npos) {
    const auto answer = qh::dispatch_rpc_method(fuzz_session(), *message);
    if (answer) {
      require(answer->is_object() && (*answer)["jsonrpc"] == "2.0" && answer->contains("id"));
      require(answer->contains("result") != answer->contains("error"));
    }
    return 0;
  }
  auto schema = qh::json_parse_strict(input.substr(cut + 1));
  if (!schema.ok()) return 0;
  const auto checked = qh::validate_against_schema(*message, *schema, "$");
  if (!checked.ok()) require(checked.error().message().rfind("$", 0) == 0);
  return 0;
}

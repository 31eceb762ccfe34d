#pragma once
// A tool's answer as one comparable text: "code: message" for an error, the
// compact JSON of a result.

#include <string>

#include "mcp_server/tool_host.h"

namespace qh::test {

inline std::string tool_result_text(const ToolResult& r) {
  if (const auto* e = std::get_if<ControlError>(&r)) {
    return std::string(control_error_code_name(e->code)) + ": " + e->message;
  }
  return std::get<nlohmann::json>(r).dump();
}

}  // namespace qh::test

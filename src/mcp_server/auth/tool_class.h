#pragma once
// What a tool may do. The names are also the role words of a local client
// (`mcp --scope read`), which stand for the scopes of their group.

#include <cstdint>
#include <string_view>

namespace qh {

enum class ToolClass : uint8_t { Read = 0, Write = 1, Approve = 2, Admin = 3, Broker = 4, Execute = 5 };

// "read", "write", "approve", "admin", "broker", "execute".
std::string_view tool_class_name(ToolClass tool_class);

}  // namespace qh

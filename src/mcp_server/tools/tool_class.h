#pragma once
// What a tool may do, and so which scope `tools/call` asks of its caller.
// The names are also the role words of a local client.

#include <cstdint>
#include <string_view>

namespace qh {

enum class ToolClass : uint8_t { Read = 0, Write = 1, Approve = 2, Admin = 3, Broker = 4, Execute = 5 };

// "read", "write", "approve", "admin", "broker", "execute".
std::string_view tool_class_name(ToolClass tool_class);

}  // namespace qh

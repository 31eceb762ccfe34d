#pragma once
// The error every MCP tool back end answers with: the desktop application's
// control socket, the local answers while it is closed, and the engine's own
// tools. `tools/call` turns it into an error result; it never becomes a
// JSON-RPC error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// The numbers are ours; only the names travel.
enum class ControlErrorCode : uint8_t {
  Unauthorized = 0,
  VersionMismatch = 1,
  NotRunning = 2,
  Unsupported = 3,
  InvalidParams = 4,
  NotFound = 5,
  Timeout = 6,
  Denied = 7,
  Internal = 8,
  Busy = 9,
  Conflict = 10,
};

struct ControlError {
  ControlErrorCode code = ControlErrorCode::Internal;
  std::string message;
};

// "unauthorized", "version_mismatch", … "conflict".
std::string_view control_error_code_name(ControlErrorCode code);

// The code of a wire name; nothing for a name that is not one of the eleven.
std::optional<ControlErrorCode> control_error_code_from_name(std::string_view name);

// The advice `tools/call` gives the client for an error of this code.
std::string_view control_error_recommended_action(ControlErrorCode code);

// True only where the same call may simply be tried again: timeout and busy.
bool control_error_retry_safe(ControlErrorCode code);

}  // namespace qh

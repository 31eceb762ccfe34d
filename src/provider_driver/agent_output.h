#pragma once
// An agent program's final answer, read from what it printed in its JSON or
// JSON-lines output mode, for every agent kind.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"

namespace qh {

// The trimmed answer text, or nothing when none can be found. Output that
// looks like JSON but holds no answer is never taken for one; plain text
// output is its own answer.
std::optional<std::string> agent_output_extract_text(AgentKind kind, std::string_view output);

// The error an agent reported when its output is, or ends with, a JSON object
// saying so ("error", "is_error", an "error..." subtype or type "error"):
// the error's text, possibly empty. Nothing when no such object is found.
std::optional<std::string> agent_output_error_text(std::string_view output);

}  // namespace qh

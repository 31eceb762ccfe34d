#pragma once
// Reading an agent's version from what its `--version` printed.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"

namespace qh {

// The version by the agent's rule, or "unknown" when the rule finds nothing.
std::string extract_agent_version(AgentKind agent, std::string_view out, std::string_view err);

// The first run that starts with an ASCII digit, holds only digits and dots,
// has at least two dots and ends with a digit.
std::optional<std::string> first_dotted_version(std::string_view text);

// The first number of the first run of digits and dots, when there is one.
std::optional<unsigned long long> parse_leading_version_major(std::string_view version);

}  // namespace qh

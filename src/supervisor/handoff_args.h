#pragma once
// The decoded `quillhart handoff` command line.

#include <optional>
#include <string>

#include "adapters/agent_kind.h"

namespace qh {

struct HandoffArgs {
  std::optional<AgentKind> from;
  std::optional<std::string> note;
  bool include_transcript = false;
};

}  // namespace qh

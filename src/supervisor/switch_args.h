#pragma once
// The decoded `quillhart switch TARGET` command line.

#include <optional>
#include <string>

#include "adapters/agent_kind.h"

namespace qh {

struct SwitchArgs {
  AgentKind target = AgentKind::Claude;
  std::optional<AgentKind> from;
  std::optional<std::string> note;
  bool include_transcript = false;
};

}  // namespace qh

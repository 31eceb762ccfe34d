#pragma once

#include <optional>
#include <string>

#include "adapters/agent_kind.h"

namespace qh {

// `quillhart continue`: move the latest or limited session to the next
// eligible agent. Absent fields are chosen by the handler (policy order,
// most recently limited or latest session).
struct ContinueArgs {
  std::optional<AgentKind> to;
  std::optional<AgentKind> from;
  std::optional<std::string> note;
  bool include_transcript = false;
  bool dry_run = false;
};

}  // namespace qh

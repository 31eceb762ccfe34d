#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

// `quillhart do [OPTIONS] <TASK>...`: one task for dot. The words stay
// separate; the handler joins them. Absent options are chosen by dot.
struct DoArgs {
  std::vector<std::string> task;  // one or more words, in order
  std::optional<std::filesystem::path> project;
  std::optional<AgentKind> agent;
  std::optional<AgentKind> brain;  // any agent; the handler decides which may plan
  bool dry_run = false;
  bool json = false;
};

}  // namespace qh

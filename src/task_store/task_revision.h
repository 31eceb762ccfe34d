#pragma once
// One saved version of an agent task, with the configuration it was saved
// with: the records that conversations and automation runs both start from.

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

struct SkillReference {
  std::string id;
  std::string name;
  std::string path;
};

struct TaskConfig {
  std::string name;
  AgentKind agent = AgentKind::Claude;
  std::string instructions;
  std::vector<std::string> files;
  std::vector<SkillReference> skills;
};

// One saved version of an agent task.
struct TaskRevision {
  std::string task_id;
  std::string revision_id;
  int64_t version = 0;
  int64_t created_at = 0;
  TaskConfig config;
};

}  // namespace qh

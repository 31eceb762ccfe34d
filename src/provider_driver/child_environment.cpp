#include "provider_driver/child_environment.h"

namespace qh {

ChildCommand command_scrub_agent_env(const std::filesystem::path& program, const std::filesystem::path& dir) {
  ChildCommand cmd = command_set_git_quiet_env(program, dir);
  for (std::string_view name : kAgentScrubList) cmd.env_remove(std::string(name));
  cmd.env_set("QUILLHART_ACTIVE", "1");
  cmd.env_set("QUILLHART_AUTOMATION", "1");
  return cmd;
}

}  // namespace qh

#pragma once
// The process of one automation run: the prompt of an agent run, the
// argument list and environment of its agent, and the command of a command
// run, each with the run's own variables.

#include <filesystem>
#include <string>
#include <vector>

#include "automations/automation_records.h"
#include "automations/runner/provider_lookup.h"
#include "base/result.h"
#include "process_group/child_command.h"

namespace qh {

// The revision with each selected skill that lies inside the project moved
// to the same place in the work directory, where it must exist ("An
// attached project skill is missing from committed HEAD. Commit it or
// update the task attachment"). Skills outside the project stay.
Result<TaskRevision> automation_reroot_skills(const TaskRevision& revision, const std::filesystem::path& project,
                                              const std::filesystem::path& workdir);

// The agent's prompt: the task prompt with the run's request (and, for a
// GitHub-triggered run, the event as untrusted data), then what an
// unattended run must report.
std::string automation_agent_prompt(const AutomationRun& run, const TaskRevision& revision);

// The agent's arguments: its unattended command line ending in the prompt;
// for hermes the SSH arguments that run `chat` in the lane's remote
// directory.
Result<std::vector<std::string>> automation_agent_args(AgentKind agent, const ProviderCapabilityCheck& check,
                                                       std::string prompt);

// The agent's command in `workdir`: the quiet git/gh environment, agent
// session variables and GitHub tokens removed, the run's variables set.
ChildCommand automation_agent_command(const std::filesystem::path& program, const std::filesystem::path& workdir,
                                      std::vector<std::string> args, const AutomationRun& run);

// A command run: only the allow-listed variables of this process (and
// SSH_AUTH_SOCK), PWD, QUILLHART_ACTIVE, QUILLHART_AUTOMATION,
// QUILLHART_REQUEST and the run's variables.
ChildCommand automation_command_command(const CommandExecution& execution, const std::filesystem::path& workdir,
                                        const AutomationRun& run);

}  // namespace qh

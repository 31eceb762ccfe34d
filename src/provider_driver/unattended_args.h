#pragma once
// The fixed argument lists that put each agent's program into its one-shot,
// non-interactive mode, the prompt always last and always one argument.

#include <string>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

class ChildCommand;

// The arguments after the program path, ending with the prompt unchanged.
//
// hermes: the words are sent over SSH, and ssh joins its arguments into one
// remote shell line, so the caller must quote each word with
// shell_single_quote_always before handing it to ssh.
std::vector<std::string> unattended_agent_args(AgentKind agent, std::string prompt);

// Appends each argument, in order, to the command.
void command_add_args(ChildCommand& cmd, std::vector<std::string> args);

}  // namespace qh

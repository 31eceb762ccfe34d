#pragma once
// Which variables of the scheduler's environment reach the workers it
// starts: the usual system names, GitHub and agent-provider credentials
// (the workers hand them on to the programs they run), and the program's
// own QUILLHART_ settings except those that look secret.

#include <string_view>

namespace qh {

class ChildCommand;

// Compares without regard to ASCII case; a name that is not UTF-8 is
// compared in its lossy form.
bool worker_env_name_allowed(std::string_view name);

// Empties the command's environment and adds the allowed variables of the
// current process, in their order, values unchanged.
void apply_worker_environment(ChildCommand& command);

}  // namespace qh

#pragma once
// `quillhart update`: look for a newer release and record what was seen,
// install it (asking, notifying or automatic, by QUILLHART_UPDATE_MODE)
// through the verified release chain, or switch back with `--rollback`.

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "base/result.h"
#include "core/command_context.h"
#include "update/update_args.h"
#include "update/update_status.h"

namespace qh {

// Messages go to the context's standard output; warnings of the
// work-in-flight guard and of pruning to its standard error.
Status update_command_run(const UpdateArgs& args, CommandContext& ctx);

// `--check`: the record as JSON (built anew with the current time), or the
// notice / up-to-date line.
void report_update_check(const ReleaseCheck& check, bool json, std::ostream& out);

// Prints the question and " [y/N] ", then reads one line from standard
// input: "y", "Y", "yes" and "Yes" (blanks around them aside) mean yes;
// anything else, an empty line and end of input included, means no.
Result<bool> confirm_prompt(std::string_view question, std::ostream& out, int input_fd);

// The line that asks to restart the background service, when the data home
// holds a service record.
void print_service_restart_hint(const std::filesystem::path& data_home, std::ostream& out);

}  // namespace qh

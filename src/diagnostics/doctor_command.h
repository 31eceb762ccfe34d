#pragma once
// `quillhart doctor`: what the machine offers and what to fix, section by
// section; with `--report`, the troubleshooting report instead. Cannot fail:
// every failed probe is a printed value.

#include <string>

#include "base/result.h"
#include "core/command_context.h"
#include "diagnostics/doctor_args.h"

namespace qh {

// The PATH of this process as text; empty when unset or not UTF-8.
std::string current_path_text();

// Handler of `doctor`.
Status doctor_command_run(const DoctorArgs& args, CommandContext& ctx);

}  // namespace qh

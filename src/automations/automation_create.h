#pragma once
// `automation new`: a definition built from a built-in template and saved in
// the project, at most 100 to a project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automation_command.h"
#include "automations/automation_records.h"
#include "base/result.h"

namespace qh {

struct TaskStore;

// A project holds at most this many undeleted automations.
inline constexpr int64_t kProjectAutomationLimit = 100;

// The settings of a new automation from its template, placeholders filled,
// first due at `now`. Errors: "Unknown template '…'. Run `quillhart
// automation templates` to list them"; "Choose exactly one of --revision or
// --command"; "Fill in every {placeholder} before creating this automation
// (e.g. {project})".
Result<AutomationConfig> automation_config_from_template(const AutomationCommand::New& args, int64_t now);

// Validates the settings, checks a saved revision belongs to the project,
// and in one immediate transaction counts the project's automations and
// inserts the new one (version 1, due at its first run) with fresh watch
// state. Nothing is left behind on failure. "This project has reached 100
// automations" past the limit.
Result<Automation> automation_save_new(TaskStore& store, std::string_view workspace, AutomationConfig config,
                                       int64_t now);

}  // namespace qh

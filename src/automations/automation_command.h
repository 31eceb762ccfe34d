#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "automations/placeholder.h"
#include "base/result.h"
#include "core/command_context.h"

namespace qh {

// `quillhart automation scheduler <run|start|status|stop>`.
struct SchedulerCommand {
  struct Run { friend bool operator==(const Run&, const Run&) = default; };
  struct Start { friend bool operator==(const Start&, const Start&) = default; };
  struct Status { friend bool operator==(const Status&, const Status&) = default; };
  struct Stop { friend bool operator==(const Stop&, const Stop&) = default; };
  std::variant<Run, Start, Status, Stop> value;
  friend bool operator==(const SchedulerCommand&, const SchedulerCommand&) = default;
};

// `quillhart automation runs export PATH`.
struct RunsCommand {
  struct Export {
    std::filesystem::path path;  // as typed
    friend bool operator==(const Export&, const Export&) = default;
  };
  std::variant<Export> value;
  friend bool operator==(const RunsCommand&, const RunsCommand&) = default;
};

// The decoded `quillhart automation` command line.
struct AutomationCommand {
  struct Templates { friend bool operator==(const Templates&, const Templates&) = default; };
  // `automation new`. The tree refuses `revision` together with `command`,
  // and `args` without `command`; whether `command` is absolute is the
  // handler's check.
  struct New {
    std::string template_id;                // --template
    std::vector<Placeholder> placeholders;  // in the order given, repeats kept
    std::optional<std::string> revision;
    std::optional<std::filesystem::path> command;
    std::vector<std::string> args;
    friend bool operator==(const New&, const New&) = default;
  };
  std::variant<SchedulerCommand, Templates, New, RunsCommand> value;
  friend bool operator==(const AutomationCommand&, const AutomationCommand&) = default;
};

// Lists the templates, creates an automation in the current directory's
// project, exports its runs, or runs, starts, reports or stops the data
// home's background scheduler.
Status run_command_automation(const AutomationCommand& command, CommandContext& ctx);

}  // namespace qh

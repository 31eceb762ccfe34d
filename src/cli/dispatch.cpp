#include "cli/dispatch.h"

#include <utility>

#include "cli/unavailable.h"
#include "config/config_cli.h"
#include "core/overload.h"
#include "usage_cli/usage_command.h"

namespace qh {

// One row per top-level command, in the order of the root's list. A row
// whose handler is not part of this build answers with command_unavailable;
// plugging a handler in replaces that call with the handler's.
Status dispatch_command(Commands command, const std::filesystem::path& cwd) {
  return std::visit(
      Overload{
          [&](Commands::Open& c) -> Status { return command_unavailable("open"); },
          [&](Commands::Run& c) -> Status { return command_unavailable("run"); },
          [&](Commands::Switch& c) -> Status { return command_unavailable("switch"); },
          [&](Commands::Handoff& c) -> Status { return command_unavailable("handoff"); },
          [&](ContinueArgs& c) -> Status { return command_unavailable("continue"); },
          [&](PolicyCommand& c) -> Status { return command_unavailable("policy"); },
          [&](RemoteCommand& c) -> Status { return command_unavailable("remote"); },
          [&](Commands::Status& c) -> Status { return command_unavailable("status"); },
          [&](UpArgs& c) -> Status { return command_unavailable("up"); },
          [&](Commands::Doctor& c) -> Status { return command_unavailable("doctor"); },
          [&](LedgerCommand& c) -> Status { return ledger_command_run(c, cwd); },
          [&](Commands::Usage& c) -> Status { return usage_command_run(c.agent, cwd); },
          [&](CostCapCommand& c) -> Status { return command_unavailable("cost-cap"); },
          [&](PrCommand& c) -> Status { return command_unavailable("pr"); },
          [&](ProfileCommand& c) -> Status { return command_unavailable("profile"); },
          [&](ProviderCommand& c) -> Status { return command_unavailable("provider"); },
          [&](SteerCommand& c) -> Status { return command_unavailable("steer"); },
          [&](AutomationCommand& c) -> Status { return command_unavailable("automation"); },
          [&](MaintCommand& c) -> Status { return command_unavailable("maint"); },
          [&](ConfigCommand& c) -> Status { return config_command_run(c); },
          [&](BackupCommand& c) -> Status { return command_unavailable("backup"); },
          [&](CleanupArgs& c) -> Status { return command_unavailable("cleanup"); },
          [&](DaemonCommand& c) -> Status { return command_unavailable("daemon"); },
          [&](Commands::Attach& c) -> Status { return command_unavailable("attach"); },
          [&](McpArgs& c) -> Status { return command_unavailable("mcp"); },
          [&](AdminArgs& c) -> Status { return command_unavailable("admin"); },
          [&](UpdateArgs& c) -> Status { return command_unavailable("update"); },
          [&](ServiceArgs& c) -> Status { return command_unavailable("service"); },
          [&](DoArgs& c) -> Status { return command_unavailable("do"); },
          [&](MemoryCommand& c) -> Status { return command_unavailable("memory"); },
      },
      command.value);
}

}  // namespace qh

/*
 * Routes a decoded top-level command to the run function of the subsystem that owns it. `Commands`
 * holds one record per command in a variant, and `dispatch_command` visits it with one lambda per
 * alternative, thirty in all. Each lambda passes the record by const reference together with the
 * caller's `CommandContext` and returns the handler's `Status` unchanged, so failures reach the
 * caller exactly as the handler reported them. The handler names do not always follow the record
 * names, so find a row by its record type, not by its function name.
 */
#include "cli/dispatch.h"

#include "admin_cli/admin_command.h"
#include "automations/automation_command.h"
#include "automations/pr_command.h"
#include "backup_cli/backup_command.h"
#include "cleanup_cli/cleanup_command.h"
#include "config/config_command.h"
#include "core/overload.h"
#include "cost_cap/cost_cap_command.h"
#include "daemon/protocol/attach_command.h"
#include "daemon/server/daemon_command.h"
#include "diagnostics/doctor_command.h"
#include "diagnostics/status_command.h"
#include "dot/memory_command.h"
#include "dot/run/do_command.h"
#include "maint_cli/maint_command.h"
#include "maint_cli/up_command.h"
#include "mcp_server/mcp_command.h"
#include "open/open_command.h"
#include "policy/policy_command.h"
#include "profile_cli/profile_command.h"
#include "provider_driver/provider_command.h"
#include "remote/remote_command.h"
#include "steering/steer_command.h"
#include "service/service_command.h"
#include "supervisor/supervisor_command.h"
#include "update_cli/update_command.h"
#include "usage_cli/usage_command.h"

namespace qh {

// One row per top-level command, in the order of the root's list. The visit
// does not compile unless every command has its row.
Status dispatch_command(const Commands& command, CommandContext& ctx) {
  // std::visit needs every lambda to return the same type, here `Status`. Because of `[&]`, each
  // handler gets the caller's `ctx` itself rather than a copy. A new command needs both its
  // alternative in `Commands` and a row here. If the variant was left valueless by an exception,
  // std::visit throws std::bad_variant_access instead of calling any handler.
  return std::visit(
      Overload{
          [&](const OpenArgs& c) { return open_command_run(c, ctx); },
          [&](const AgentRunArgs& c) { return run_command_run(c, ctx); },
          [&](const SwitchArgs& c) { return switch_command_run(c, ctx); },
          [&](const HandoffArgs& c) { return handoff_command_run(c, ctx); },
          [&](const ContinueArgs& c) { return continue_command_run(c, ctx); },
          [&](const PolicyCommand& c) { return policy_command_run(c, ctx); },
          [&](const RemoteCommand& c) { return remote_command_run(c, ctx); },
          [&](const AgentStatusArgs& c) { return status_command_run(c, ctx); },
          [&](const UpArgs& c) { return up_command_run(c, ctx); },
          [&](const DoctorArgs& c) { return doctor_command_run(c, ctx); },
          [&](const LedgerCommand& c) { return ledger_command_run(c, ctx); },
          [&](const UsageArgs& c) { return usage_command_run(c, ctx); },
          [&](const CostCapCommand& c) { return cost_cap_command_run(c, ctx); },
          [&](const PrCommand& c) { return pr_command_run(c, ctx); },
          [&](const ProfileCommand& c) { return profile_command_run(c, ctx); },
          [&](const ProviderCommand& c) { return provider_command_run(c, ctx); },
          [&](const SteerCommand& c) { return steer_command_run(c, ctx); },
          [&](const AutomationCommand& c) { return run_command_automation(c, ctx); },
          [&](const MaintCommand& c) { return maint_command_run(c, ctx); },
          [&](const ConfigCommand& c) { return config_command_run(c, ctx); },
          [&](const BackupCommand& c) { return backup_command_run(c, ctx); },
          [&](const CleanupArgs& c) { return cleanup_command_run(c, ctx); },
          [&](const DaemonCommand& c) { return daemon_command_run(c, ctx); },
          [&](const AttachArgs& c) { return attach_command_run(c, ctx); },
          [&](const McpArgs& c) { return mcp_command_run(c, ctx); },
          [&](const AdminArgs& c) { return admin_command_run(c, ctx); },
          [&](const UpdateArgs& c) { return update_command_run(c, ctx); },
          [&](const ServiceArgs& c) { return service_command_run(c, ctx); },
          [&](const DoArgs& c) { return do_command_run(c, ctx); },
          [&](const MemoryCommand& c) { return memory_command_run(c, ctx); },
      },
      command.value);
}

}  // namespace qh

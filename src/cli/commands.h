#pragma once
// The decoded command line: the root record `Cli` and `Commands`, one variant
// per top-level command in the order of the command tree. Each record is a
// plain value declared beside the handler that consumes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "adapters/agent_kind.h"
#include "automations/automation_command.h"
#include "automations/pr_command.h"
#include "backup/backup_command.h"
#include "cleanup/cleanup_args.h"
#include "config/config_command.h"
#include "cost_cap/cost_cap_command.h"
#include "daemon/attach_args.h"
#include "daemon/daemon_command.h"
#include "diagnostics/agent_status_args.h"
#include "diagnostics/doctor_args.h"
#include "dot/do_args.h"
#include "dot/memory_command.h"
#include "handoff/ledger_command.h"
#include "logging/logging.h"
#include "maintenance/maint_command.h"
#include "maintenance/up_args.h"
#include "mcp_server/admin_args.h"
#include "mcp_server/mcp_args.h"
#include "open/open_args.h"
#include "provider_driver/provider_command.h"
#include "remote/remote_command.h"
#include "service/service_args.h"
#include "supervisor/agent_run_args.h"
#include "supervisor/continue_args.h"
#include "supervisor/handoff_args.h"
#include "supervisor/policy_command.h"
#include "supervisor/profile_command.h"
#include "supervisor/steer_command.h"
#include "supervisor/switch_args.h"
#include "update/update_args.h"
#include "usage_cli/usage_args.h"

namespace qh {

struct Commands {
  using Value = std::variant<OpenArgs, AgentRunArgs, SwitchArgs, HandoffArgs, ContinueArgs, PolicyCommand,
                             RemoteCommand, AgentStatusArgs, UpArgs, DoctorArgs, LedgerCommand, UsageArgs,
                             CostCapCommand, PrCommand, ProfileCommand, ProviderCommand, SteerCommand,
                             AutomationCommand, MaintCommand, ConfigCommand, BackupCommand, CleanupArgs, DaemonCommand,
                             AttachArgs, McpArgs, AdminArgs, UpdateArgs, ServiceArgs, DoArgs, MemoryCommand>;
  Value value;
};

struct Cli {
  std::optional<LogFormat> log_format;  // --log-format, absent when not given
  std::optional<Commands> command;      // absent: the command line opens the project
};

}  // namespace qh

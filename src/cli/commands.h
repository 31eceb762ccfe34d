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
#include "backup/backup_args.h"
#include "cleanup/cleanup_args.h"
#include "config/config_args.h"
#include "cost_cap/cost_cap_args.h"
#include "daemon/protocol/attach_args.h"
#include "daemon/server/daemon_args.h"
#include "diagnostics/agent_status_args.h"
#include "diagnostics/doctor_args.h"
#include "dot/do_args.h"
#include "dot/memory_args.h"
#include "handoff/ledger_command.h"
#include "logging/logging.h"
#include "maintenance/maint_command_args.h"
#include "maintenance/up_args.h"
#include "mcp_server/admin_args.h"
#include "mcp_server/mcp_args.h"
#include "open/open_args.h"
#include "provider_driver/provider_args.h"
#include "remote/remote_args.h"
#include "service/service_args.h"
#include "supervisor/agent_run_args.h"
#include "supervisor/continue_args.h"
#include "supervisor/handoff_args.h"
#include "policy/policy_args.h"
#include "profile_cli/profile_args.h"
#include "steering/steer_args.h"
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

#pragma once
// The decoded command line: the root record `Cli` and `Commands`, one variant
// per top-level command in the order of the command tree. Each record is a
// plain value handed to its command's handler.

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
#include "daemon/daemon_command.h"
#include "dot/do_args.h"
#include "dot/memory_command.h"
#include "handoff/ledger_command.h"
#include "logging/logging.h"
#include "maintenance/maint_command.h"
#include "maintenance/up_args.h"
#include "mcp_server/admin_args.h"
#include "mcp_server/mcp_args.h"
#include "provider_driver/provider_command.h"
#include "remote/remote_command.h"
#include "service/service_args.h"
#include "supervisor/continue_args.h"
#include "supervisor/cost_cap_command.h"
#include "supervisor/policy_command.h"
#include "supervisor/profile_command.h"
#include "supervisor/steer_command.h"
#include "update/update_args.h"

namespace qh {

struct Commands {
  struct Open {
    std::optional<std::filesystem::path> path;  // as typed; none means the current directory
  };
  struct Run {
    std::optional<AgentKind> agent;
  };
  struct Switch {
    AgentKind target = AgentKind::Claude;
    std::optional<AgentKind> from;
    std::optional<std::string> note;
    bool include_transcript = false;
  };
  struct Handoff {
    std::optional<AgentKind> from;
    std::optional<std::string> note;
    bool include_transcript = false;
  };
  struct Status {};
  struct Doctor {
    bool report = false;
  };
  // No agent: every agent.
  struct Usage {
    std::optional<AgentKind> agent;
  };
  struct Attach {
    std::string id;     // session id or unique prefix
    uint64_t from = 0;  // output sequence number (a byte offset) to resume from
    bool dump = false;  // print retained output and exit
  };

  using Value = std::variant<Open, Run, Switch, Handoff, ContinueArgs, PolicyCommand, RemoteCommand, Status, UpArgs,
                             Doctor, LedgerCommand, Usage, CostCapCommand, PrCommand, ProfileCommand, ProviderCommand,
                             SteerCommand, AutomationCommand, MaintCommand, ConfigCommand, BackupCommand, CleanupArgs,
                             DaemonCommand, Attach, McpArgs, AdminArgs, UpdateArgs, ServiceArgs, DoArgs, MemoryCommand>;
  Value value;
};

struct Cli {
  std::optional<LogFormat> log_format;  // --log-format, absent when not given
  std::optional<Commands> command;      // absent: the command line opens the project
};

}  // namespace qh

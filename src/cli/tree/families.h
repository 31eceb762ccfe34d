/*
 * Declares, per top-level command, a builder that returns its CommandSpec subtree and a decoder
 * that turns the parsed ArgMatches into a typed args struct or command record. A family's builder
 * and decoder agree only through string ids such as "limit" or "job_id", so changing an id on one
 * side needs the same change on the other. Decoders take the matches by non-const reference
 * because they remove values as they read them. They return a Result, so a missing required value
 * or an unknown subcommand name comes back as an error.
 */
#pragma once
// The thirty top-level commands, each as a builder of its subtree and a
// decoder of its parse result into its record. A family's builder and
// decoder live together in one file under cli/tree/, so the ids they share
// are written side by side.

#include "base/result.h"
#include "cli/arg_matches.h"
#include "cli/command_spec.h"
#include "cli/commands.h"
#include "cli/tree/builders.h"

namespace qh {

// session.cpp
CommandSpec build_open_command();
CommandSpec build_run_command();
CommandSpec build_switch_command();
CommandSpec build_handoff_command();
CommandSpec build_continue_command();
Result<OpenArgs> open_from_arg_matches(ArgMatches& matches);
Result<AgentRunArgs> run_from_arg_matches(ArgMatches& matches);
Result<SwitchArgs> switch_from_arg_matches(ArgMatches& matches);
Result<HandoffArgs> handoff_from_arg_matches(ArgMatches& matches);
Result<ContinueArgs> continue_args_from_arg_matches(ArgMatches& matches);

// policy.cpp
CommandSpec build_policy_command();
Result<PolicyCommand> policy_command_from_arg_matches(ArgMatches& matches);

// status.cpp: status and doctor
CommandSpec build_status_command();
CommandSpec build_doctor_command();
Result<AgentStatusArgs> status_from_arg_matches(ArgMatches& matches);
Result<DoctorArgs> doctor_from_arg_matches(ArgMatches& matches);

// up.cpp
CommandSpec build_up_command();
Result<UpArgs> up_args_from_arg_matches(ArgMatches& matches);

// one file per family under cli/tree/, each builder beside its decoder
CommandSpec build_remote_command();
Result<RemoteCommand> remote_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_ledger_command();
Result<LedgerCommand> ledger_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_usage_command();
Result<UsageArgs> usage_from_arg_matches(ArgMatches& matches);
CommandSpec build_cost_cap_command();
Result<CostCapCommand> cost_cap_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_pr_command();
Result<PrCommand> pr_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_profile_command();
Result<ProfileCommand> profile_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_provider_command();
Result<ProviderCommand> provider_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_steer_command();
Result<SteerCommand> steer_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_automation_command();
Result<AutomationCommand> automation_command_from_arg_matches(ArgMatches& matches);
// This no-argument form sets the name, the about text and the required subcommand; the form in
// cli/tree/maint.h that takes a CommandSpec only adds the seven subcommands.
CommandSpec build_maint_command();
Result<MaintCommand> maint_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_config_command();
Result<ConfigCommand> config_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_backup_command();
Result<BackupCommand> backup_command_from_arg_matches(ArgMatches& matches);
CommandSpec build_cleanup_command();
Result<CleanupArgs> cleanup_args_from_arg_matches(ArgMatches& matches);
CommandSpec build_daemon_command();
Result<DaemonCommand> daemon_command_from_arg_matches(ArgMatches& matches);
// attach lives in daemon.cpp but is its own top-level command, and it decodes to AttachArgs rather
// than a command record.
CommandSpec build_attach_command();
Result<AttachArgs> attach_from_arg_matches(ArgMatches& matches);
// McpArgs holds an optional subcommand next to mcp's own options, so this returns an args struct
// rather than a command record.
CommandSpec build_mcp_command();
Result<McpArgs> mcp_args_from_arg_matches(ArgMatches& matches);
CommandSpec build_admin_command();
Result<AdminArgs> admin_args_from_arg_matches(ArgMatches& matches);
CommandSpec build_update_command();
Result<UpdateArgs> update_args_from_arg_matches(ArgMatches& matches);
CommandSpec build_service_command();
Result<ServiceArgs> service_args_from_arg_matches(ArgMatches& matches);
// do decodes to DoArgs while memory, which has subcommands, decodes to a MemoryCommand record.
CommandSpec build_do_command();
Result<DoArgs> do_args_from_arg_matches(ArgMatches& matches);
CommandSpec build_memory_command();
Result<MemoryCommand> memory_command_from_arg_matches(ArgMatches& matches);

}  // namespace qh

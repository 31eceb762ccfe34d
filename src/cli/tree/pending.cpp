// The top-level commands whose arguments are not part of this build yet:
// each has its name, its about text and, for a group, the requirement of a
// subcommand, so the root lists all thirty. A family that gets its arguments
// moves to a file of its own under cli/tree/ and its block leaves this file.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"

namespace qh {
// ---- remote
CommandSpec build_remote_command() {
  return CommandSpec("remote")
      .with_about("Control managed sessions on another machine over authenticated SSH")
      .require_subcommand();
}

// No subcommand of `remote` is known yet, so whatever was chosen is not one.
Result<RemoteCommand> remote_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- ledger
CommandSpec build_ledger_command() {
  return CommandSpec("ledger")
      .with_about("Inspect the handoff receipt ledger for this workspace")
      .require_subcommand();
}

// No subcommand of `ledger` is known yet, so whatever was chosen is not one.
Result<LedgerCommand> ledger_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- usage
CommandSpec build_usage_command() {
  return CommandSpec("usage").with_about(
      "Show token usage and context-window use of each agent's latest session");
}

Result<Commands::Usage> usage_from_arg_matches(ArgMatches&) { return Commands::Usage{}; }

// ---- cost-cap
CommandSpec build_cost_cap_command() {
  return CommandSpec("cost-cap")
      .with_about("Configure the dollar cost caps and resume a capped session")
      .require_subcommand();
}

// No subcommand of `cost-cap` is known yet, so whatever was chosen is not one.
Result<CostCapCommand> cost_cap_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- pr
CommandSpec build_pr_command() {
  return CommandSpec("pr")
      .with_about("Fix a pull request's failed CI checks in an isolated worktree")
      .require_subcommand();
}

// No subcommand of `pr` is known yet, so whatever was chosen is not one.
Result<PrCommand> pr_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- profile
CommandSpec build_profile_command() {
  return CommandSpec("profile")
      .with_about("Manage saved launch profiles for this project")
      .require_subcommand();
}

// No subcommand of `profile` is known yet, so whatever was chosen is not one.
Result<ProfileCommand> profile_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- provider
CommandSpec build_provider_command() {
  return CommandSpec("provider")
      .with_about("Manage custom LLM providers and check the coding-agent CLIs Quillhart drives")
      .require_subcommand();
}

// No subcommand of `provider` is known yet, so whatever was chosen is not one.
Result<ProviderCommand> provider_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- steer
CommandSpec build_steer_command() {
  return CommandSpec("steer")
      .with_about("Queue a follow-up message for a busy agent session, sent once idle")
      .require_subcommand();
}

// No subcommand of `steer` is known yet, so whatever was chosen is not one.
Result<SteerCommand> steer_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- automation
CommandSpec build_automation_command() {
  return CommandSpec("automation")
      .with_about("Manage scheduled automation templates and run-history export")
      .require_subcommand();
}

// No subcommand of `automation` is known yet, so whatever was chosen is not one.
Result<AutomationCommand> automation_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- maint
CommandSpec build_maint_command() {
  return CommandSpec("maint")
      .with_about("Run a headless maintenance job from labeled issues through a draft pull request")
      .require_subcommand();
}

// No subcommand of `maint` is known yet, so whatever was chosen is not one.
Result<MaintCommand> maint_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- config
CommandSpec build_config_command() {
  return CommandSpec("config")
      .with_about("Show or check settings: each value, its source and what reads it")
      .require_subcommand();
}

// No subcommand of `config` is known yet, so whatever was chosen is not one.
Result<ConfigCommand> config_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- backup
CommandSpec build_backup_command() {
  return CommandSpec("backup")
      .with_about("Back up, verify or restore the job store, enrollments and config")
      .require_subcommand();
}

// No subcommand of `backup` is known yet, so whatever was chosen is not one.
Result<BackupCommand> backup_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- cleanup
CommandSpec build_cleanup_command() {
  return CommandSpec("cleanup").with_about(
      "Plan (or with --yes, remove) finished jobs' clones, MCP logs and evidence");
}

Result<CleanupArgs> cleanup_args_from_arg_matches(ArgMatches&) { return CleanupArgs{}; }

// ---- daemon
CommandSpec build_daemon_command() {
  return CommandSpec("daemon")
      .with_about("Manage the background PTY daemon that keeps agents running after quit")
      .require_subcommand();
}

// No subcommand of `daemon` is known yet, so whatever was chosen is not one.
Result<DaemonCommand> daemon_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- attach
CommandSpec build_attach_command() {
  return CommandSpec("attach").with_about(
      "Attach to a daemon session: replay missed output, then stream live");
}

Result<Commands::Attach> attach_from_arg_matches(ArgMatches&) { return Commands::Attach{}; }

// ---- mcp
CommandSpec build_mcp_command() {
  return CommandSpec("mcp").with_about(
      "Serve Quillhart as an MCP server on stdio (Claude Code, Codex, Grok Build, Hermes), or manage its webhook and receipts");
}

Result<McpArgs> mcp_args_from_arg_matches(ArgMatches&) { return McpArgs{}; }

// ---- admin
CommandSpec build_admin_command() {
  return CommandSpec("admin")
      .with_about("Manage remote MCP access: tenants, API keys, repository and provider grants, and the audit log")
      .require_subcommand();
}

// No subcommand of `admin` is known yet, so whatever was chosen is not one.
Result<AdminArgs> admin_args_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- update
CommandSpec build_update_command() {
  return CommandSpec("update").with_about(
      "Check for, install or roll back a checksum-verified CLI release");
}

Result<UpdateArgs> update_args_from_arg_matches(ArgMatches&) { return UpdateArgs{}; }

// ---- service
CommandSpec build_service_command() {
  return CommandSpec("service")
      .with_about("Keep `quillhart mcp serve` running as a loopback user service (systemd on Linux, launchd on macOS)")
      .require_subcommand();
}

// No subcommand of `service` is known yet, so whatever was chosen is not one.
Result<ServiceArgs> service_args_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

// ---- do
CommandSpec build_do_command() {
  return CommandSpec("do").with_about(
      "Give dot a task: it picks the project and agent, runs the agent in a worktree, verifies and reports in plain words");
}

Result<DoArgs> do_args_from_arg_matches(ArgMatches&) { return DoArgs{}; }

// ---- memory
CommandSpec build_memory_command() {
  return CommandSpec("memory")
      .with_about("Show, open or search dot's memory (user facts, project facts, task log)")
      .require_subcommand();
}

// No subcommand of `memory` is known yet, so whatever was chosen is not one.
Result<MemoryCommand> memory_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  return invalid_subcommand_error(sub.first);
}

}  // namespace qh

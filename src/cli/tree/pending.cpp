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

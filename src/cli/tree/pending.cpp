// The top-level commands whose arguments are not part of this build yet:
// each has its name, its about text and, for a group, the requirement of a
// subcommand, so the root lists all thirty. A family that gets its arguments
// moves to a file of its own under cli/tree/ and its block leaves this file.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"

namespace qh {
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

// The root of the command tree: the program itself, its global option and
// the thirty top-level commands in their listed order.

#include "cli/tree/root.h"

#include "base/never_destroyed.h"
#include "cli/tree/families.h"
#include "cli/values.h"

namespace qh {

// Returns a fresh tree on each call: the root name, the version, the about texts and the global
// `log_format` option, followed by the thirty top-level commands.
CommandSpec build_cli_command() {
  // Built from std::string because kCliProgramName is a string_view, which does not convert to
  // std::string implicitly.
  CommandSpec root{std::string(kCliProgramName)};
  // `log_format` is marked global and named FORMAT in help; its help text points to the
  // environment variables that set the same thing.
  root.with_version(QUILLHART_VERSION)
      .with_about("Manage native coding-agent sessions and cross-agent handoffs")
      .with_long_about(
          "Quillhart discovers native coding-agent sessions and carries task context between them. With no "
          "subcommand it opens the current project in the desktop app, which provides reliable one-click switching; "
          "terminal interception is retained only as a legacy compatibility mode under `quillhart run`.")
      .arg(ArgSpec::option("log_format", log_format_value_parser())
               .with_value_name("FORMAT")
               .make_global()
               .with_help("Diagnostic log lines on stderr as `text` (default) or `json`. Same as "
                          "`QUILLHART_LOG_FORMAT`; `QUILLHART_LOG` sets the level"));
  // Commands are attached in this order, which is the order the tree lists them in. Each builder
  // is declared in families.h and defined in its family's file.
  root.subcommand(build_open_command())
      .subcommand(build_run_command())
      .subcommand(build_switch_command())
      .subcommand(build_handoff_command())
      .subcommand(build_continue_command())
      .subcommand(build_policy_command())
      .subcommand(build_remote_command())
      .subcommand(build_status_command())
      .subcommand(build_up_command())
      .subcommand(build_doctor_command())
      .subcommand(build_ledger_command())
      .subcommand(build_usage_command())
      .subcommand(build_cost_cap_command())
      .subcommand(build_pr_command())
      .subcommand(build_profile_command())
      .subcommand(build_provider_command())
      .subcommand(build_steer_command())
      .subcommand(build_automation_command())
      .subcommand(build_maint_command())
      .subcommand(build_config_command())
      .subcommand(build_backup_command())
      .subcommand(build_cleanup_command())
      .subcommand(build_daemon_command())
      .subcommand(build_attach_command())
      .subcommand(build_mcp_command())
      .subcommand(build_admin_command())
      .subcommand(build_update_command())
      .subcommand(build_service_command())
      .subcommand(build_do_command())
      .subcommand(build_memory_command());
  // Returned by value; cli_command_tree keeps a single built copy for the whole process.
  return root;
}

// Function-local static: C++ initializes it exactly once, even when first calls happen at the same
// time. Later calls return the same tree, whereas build_cli_command builds a new one on every
// call.
const CommandSpec& cli_command_tree() {
  static const NeverDestroyed<CommandSpec> tree(build_cli_command());
  return *tree;
}

}  // namespace qh

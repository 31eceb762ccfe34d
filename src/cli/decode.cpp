/*
 * Turns the root command's parse result into the Cli record. The log format is taken out first.
 * Then the chosen top-level subcommand is matched by name against a table of decoders. Each
 * decoder reads its own record from the subcommand's matches, and the result is placed in the
 * Commands variant. A name with no table entry ends as invalid_subcommand_error.
 */
#include "cli/decode.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/decode_rules.h"
#include "cli/tree/families.h"

namespace qh {

namespace {

using Decoder = Result<Commands> (*)(ArgMatches&);

// Adapts a decoder that returns a Result of its own record to the one Decoder signature, so that
// every table entry has the same function pointer type. An error passes through unchanged.
template <auto decode>
Result<Commands> wrap(ArgMatches& m) {
  auto record = decode(m);
  if (!record.ok()) return std::move(record).error();
  // Naming the alternative spares the compiler choosing among all of them
  // for each command.
  using Record = std::remove_cvref_t<decltype(std::move(record).value())>;
  return Commands{Commands::Value(std::in_place_type<Record>, std::move(record).value())};
}

// In the order of the root's command list.
constexpr std::pair<std::string_view, Decoder> kDecoders[] = {
    {"open", wrap<open_from_arg_matches>},
    {"run", wrap<run_from_arg_matches>},
    {"switch", wrap<switch_from_arg_matches>},
    {"handoff", wrap<handoff_from_arg_matches>},
    {"continue", wrap<continue_args_from_arg_matches>},
    {"policy", wrap<policy_command_from_arg_matches>},
    {"remote", wrap<remote_command_from_arg_matches>},
    {"status", wrap<status_from_arg_matches>},
    {"up", wrap<up_args_from_arg_matches>},
    {"doctor", wrap<doctor_from_arg_matches>},
    {"ledger", wrap<ledger_command_from_arg_matches>},
    {"usage", wrap<usage_from_arg_matches>},
    {"cost-cap", wrap<cost_cap_command_from_arg_matches>},
    {"pr", wrap<pr_command_from_arg_matches>},
    {"profile", wrap<profile_command_from_arg_matches>},
    {"provider", wrap<provider_command_from_arg_matches>},
    {"steer", wrap<steer_command_from_arg_matches>},
    {"automation", wrap<automation_command_from_arg_matches>},
    {"maint", wrap<maint_command_from_arg_matches>},
    {"config", wrap<config_command_from_arg_matches>},
    {"backup", wrap<backup_command_from_arg_matches>},
    {"cleanup", wrap<cleanup_args_from_arg_matches>},
    {"daemon", wrap<daemon_command_from_arg_matches>},
    {"attach", wrap<attach_from_arg_matches>},
    {"mcp", wrap<mcp_args_from_arg_matches>},
    {"admin", wrap<admin_args_from_arg_matches>},
    {"update", wrap<update_args_from_arg_matches>},
    {"service", wrap<service_args_from_arg_matches>},
    {"do", wrap<do_args_from_arg_matches>},
    {"memory", wrap<memory_command_from_arg_matches>},
};

}  // namespace

Result<Commands> commands_from_arg_matches(ArgMatches& root) {
  QH_TRY_ASSIGN(sub, take_subcommand(root));
  // A linear search on the exact name; the first matching entry decides.
  for (const auto& [name, decode] : kDecoders) {
    if (name == sub.first) return decode(sub.second);
  }
  return invalid_subcommand_error(sub.first);
}

Result<Cli> cli_from_arg_matches(ArgMatches& root) {
  Cli cli;
  // Taken out before the subcommand is examined; nothing when the option holds no value.
  cli.log_format = root.remove_one<LogFormat>("log_format");
  // With no subcommand, command stays empty, which means the command line opens the project.
  if (root.subcommand_name()) {
    QH_TRY_ASSIGN(command, commands_from_arg_matches(root));
    cli.command = std::move(command);
  }
  return cli;
}

}  // namespace qh

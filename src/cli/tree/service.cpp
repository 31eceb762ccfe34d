// update and service: the program's own releases, and `mcp serve` kept
// running as a user service.

#include "cli/tree/service.h"

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"
#include "update/release_site.h"

namespace qh {

namespace {

// Kept as a number here and formatted into text by service_logs_default_lines, because
// with_default takes the default as a string.
constexpr uint64_t kLogsDefaultLines = 50;

// The name of the first value `--what` accepts.
std::string first_service_what_name() { return service_what_value_parser().possible_values.front().name; }

// Both helpers are used by `install` and `run`. `bind` gets a loopback default in `install` but is
// required in `run`, and `what` defaults to the first accepted value in both.
ArgSpec what_option() { return ArgSpec::option("what", service_what_value_parser()).with_value_name("WHAT"); }
ArgSpec bind_option() { return ArgSpec::option("bind", socket_address_value_parser()).with_value_name("BIND"); }

}  // namespace

// Formatted on first use and cached, so the returned reference stays valid while `logs` keeps its
// default; 50 becomes the text "50".
const std::string& service_logs_default_lines() {
  static const NeverDestroyed<std::string> text(fmt::format("{}", kLogsDefaultLines));
  return *text;
}

// `install` defaults `--what` to the first value service_what_value_parser lists.
const std::string& service_what_values_install() {
  static const NeverDestroyed<std::string> text(first_service_what_name());
  return *text;
}

// Holds the same text as the `install` default but in a separate cache, so `run` gets its own
// default object.
const std::string& service_what_values_run() {
  static const NeverDestroyed<std::string> text(first_service_what_name());
  return *text;
}

// `check` conflicts with `yes` and with `rollback`, so `update --check --yes` is rejected; `json`
// is accepted only together with `check`. No conflict is declared between `yes` and `rollback`.
// The help text for `base_url` names the built-in release site as the last fallback.
CommandSpec build_update_command() {
  return CommandSpec("update")
      .with_about("Check for, install or roll back a checksum-verified CLI release")
      .arg(ArgSpec::flag("check")
               .conflicts_with("yes")
               .conflicts_with("rollback")
               .with_help("Only check: one request for releases/latest.json, nothing changes"))
      .arg(json_flag().requires_arg("check").with_help("With --check: print the result as JSON"))
      .arg(ArgSpec::flag("yes").with_short('y').with_help(
          "Install an available update without asking, whatever QUILLHART_UPDATE_MODE says"))
      .arg(ArgSpec::flag("rollback").with_help("Switch back to the previously installed version"))
      .arg(ArgSpec::flag("force").with_help("Replace the binary even while a maintenance job is running"))
      .arg(ArgSpec::option("base_url", text_value())
               .with_value_name("URL")
               .with_help(fmt::format(
                   "Release source. Default: $QUILLHART_UPDATE_URL, then $QUILLHART_INSTALL_BASE_URL, then {}",
                   kBuiltInReleaseSite)));
}

CommandSpec build_service_command(CommandSpec service) {
  service
      .subcommand(subcommand_of(
          "install", "Write the user service and its private env file. Does not start it",
          what_option().with_default(service_what_values_install()).with_help("What to run"),
          bind_option().with_default("127.0.0.1:8090").with_help("Loopback address and port to serve on"),
          ArgSpec::flag("at_login").with_help("Also start at login (launchd RunAtLoad, `systemctl --user enable`)"),
          ArgSpec::flag("system_print")
              .with_help("Print a system-wide systemd unit for an administrator to review and install, instead of "
                         "installing a user service")))
      .subcommand(subcommand_of("start", "Start the service and wait up to 10 seconds for /healthz"))
      .subcommand(subcommand_of("stop", "Stop the service. An --at-login service starts again at the next login"))
      .subcommand(subcommand_of("restart", "Restart the service, for example after `quillhart update`"))
      .subcommand(subcommand_of("status", "Show whether the service is installed, running and answering", json_flag()))
      .subcommand(subcommand_of("uninstall", "Stop the service and remove its unit. The env file and logs stay"))
      .subcommand(subcommand_of(
          "logs", "Print the newest log lines",
          ArgSpec::option("lines", u64_value()).with_short('n').with_default(service_logs_default_lines())))
      .subcommand(subcommand_of("run",
                                "Load the env file, then run the server in the foreground (what the launchd agent "
                                "starts)",
                                what_option().with_default(service_what_values_run()), bind_option().make_required())
                      .make_hidden());
  return service;
}

// Starts from an empty `service` spec and only then marks a subcommand as required and sets the
// about text, which the overload above leaves unset.
CommandSpec build_service_command() {
  return build_service_command(CommandSpec("service"))
      .require_subcommand()
      .with_about("Keep `quillhart mcp serve` running as a loopback user service (systemd on Linux, launchd on macOS)");
}

// Reads every field without checking conflicts, since the spec rejects conflicting flags during
// parsing; flags read false when absent, and `base_url` stays empty unless given.
Result<UpdateArgs> update_args_from_arg_matches(ArgMatches& m) {
  UpdateArgs out;
  out.check = m.get_flag("check");
  out.json = m.get_flag("json");
  out.yes = m.get_flag("yes");
  out.rollback = m.get_flag("rollback");
  out.force = m.get_flag("force");
  out.base_url = m.remove_one<std::string>("base_url");
  return out;
}

namespace {

// Both required takes succeed for a parsed `install`, because the spec gives `what` and `bind`
// defaults; the two flags read false when absent.
Result<InstallArgs> install_args_from_arg_matches(ArgMatches& m) {
  InstallArgs out;
  QH_TRY_STATUS(take_required_into<ServiceWhat>(m, "what", out.what));
  QH_TRY_STATUS(take_required_into<SocketAddress>(m, "bind", out.bind));
  out.at_login = m.get_flag("at_login");
  out.system_print = m.get_flag("system_print");
  return out;
}

// Dispatches on the subcommand name. `logs` always has its line count through its default, and
// `run` reads `what` (defaulted) and `bind` (required), in that order, into its record.
Result<ServiceCommand> service_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "install") return lift<ServiceCommand>(install_args_from_arg_matches(args));
  if (name == "start") return ServiceCommand{ServiceCommand::Start{}};
  if (name == "stop") return ServiceCommand{ServiceCommand::Stop{}};
  if (name == "restart") return ServiceCommand{ServiceCommand::Restart{}};
  if (name == "status") return ServiceCommand{ServiceCommand::Status{args.get_flag("json")}};
  if (name == "uninstall") return ServiceCommand{ServiceCommand::Uninstall{}};
  if (name == "logs") {
    return take_record<ServiceCommand, ServiceCommand::Logs, uint64_t>(args, "lines");
  }
  if (name == "run") {
    return take_record<ServiceCommand, ServiceCommand::Run, ServiceWhat, SocketAddress>(args, "what", "bind");
  }
  return invalid_subcommand_error(name);
}

}  // namespace

// Wraps the decoded subcommand in ServiceArgs; any error from decoding is returned instead.
Result<ServiceArgs> service_args_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(command, service_command_from_arg_matches(m));
  return ServiceArgs{command};
}

}  // namespace qh

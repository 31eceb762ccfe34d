// daemon and attach: the per-user session daemon and the terminal attached
// to one of its sessions.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

ArgSpec session_id_positional() { return ArgSpec::positional("id", text_value()).make_required(); }

}  // namespace

CommandSpec build_daemon_command() {
  return CommandSpec("daemon")
      .with_about("Manage the background PTY daemon that keeps agents running after quit")
      .require_subcommand()
      .subcommand(CommandSpec("start").with_about("Start the background daemon (detached) if it is not already running"))
      .subcommand(CommandSpec("stop").with_about("Terminate every daemon session and stop the daemon"))
      .subcommand(CommandSpec("status").with_about("Show whether the daemon is running and where its socket lives"))
      .subcommand(CommandSpec("ls").with_about("List daemon sessions"))
      .subcommand(CommandSpec("new")
                      .with_about("Launch an agent (or a shell) inside the daemon")
                      .arg(ArgSpec::positional("agent", agent_kind_value_parser()))
                      .arg(ArgSpec::option("cwd", path_value()))
                      .arg(ArgSpec::flag("fresh").with_help("Start a new native session instead of resuming the latest one")))
      .subcommand(CommandSpec("kill").with_about("Kill one daemon session").arg(session_id_positional()))
      .subcommand(CommandSpec("forget")
                      .with_about("Delete an ended session's managed history and retained output")
                      .arg(session_id_positional()))
      .subcommand(CommandSpec("run").with_about("Run the daemon in the foreground (used by `start`)").make_hidden());
}

CommandSpec build_attach_command() {
  return CommandSpec("attach")
      .with_about("Attach to a daemon session: replay missed output, then stream live")
      .arg(session_id_positional().with_help("Session id or unique prefix (see `quillhart daemon ls`)"))
      .arg(ArgSpec::option("from", u64_value())
               .with_default("0")
               .with_help("Resume from this output sequence number (byte offset)"))
      .arg(ArgSpec::flag("dump").with_help("Print retained output and exit (export path; no interaction)"));
}

Result<DaemonCommand> daemon_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "start") return DaemonCommand{DaemonCommand::Start{}};
  if (name == "stop") return DaemonCommand{DaemonCommand::Stop{}};
  if (name == "status") return DaemonCommand{DaemonCommand::Status{}};
  if (name == "ls") return DaemonCommand{DaemonCommand::Ls{}};
  if (name == "new") {
    DaemonCommand::New out;
    out.agent = args.remove_one<AgentKind>("agent");
    out.cwd = args.remove_one<std::filesystem::path>("cwd");
    out.fresh = args.get_flag("fresh");
    return DaemonCommand{std::move(out)};
  }
  if (name == "kill") {
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    return DaemonCommand{DaemonCommand::Kill{std::move(id)}};
  }
  if (name == "forget") {
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    return DaemonCommand{DaemonCommand::Forget{std::move(id)}};
  }
  if (name == "run") return DaemonCommand{DaemonCommand::Run{}};
  return invalid_subcommand_error(name);
}

Result<AttachArgs> attach_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(id, take_required<std::string>(m, "id"));
  QH_TRY_ASSIGN(from, take_required<uint64_t>(m, "from"));
  AttachArgs out;
  out.id = std::move(id);
  out.from = from;
  out.dump = m.get_flag("dump");
  return out;
}

}  // namespace qh

// daemon and attach: the per-user session daemon and the terminal attached
// to one of its sessions.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

// `run` is hidden from help but is still built as a subcommand, so the decoder below accepts it
// like the others.
CommandSpec build_daemon_command() {
  return command_family("daemon", "Manage the background PTY daemon that keeps agents running after quit")
      .subcommand(subcommand_of("start", "Start the background daemon (detached) if it is not already running"))
      .subcommand(subcommand_of("stop", "Terminate every daemon session and stop the daemon"))
      .subcommand(subcommand_of("status", "Show whether the daemon is running and where its socket lives"))
      .subcommand(subcommand_of("ls", "List daemon sessions"))
      .subcommand(subcommand_of(
          "new", "Launch an agent (or a shell) inside the daemon",
          ArgSpec::positional("agent", agent_kind_value_parser()), ArgSpec::option("cwd", path_value()),
          ArgSpec::flag("fresh").with_help("Start a new native session instead of resuming the latest one")))
      .subcommand(subcommand_of("kill", "Kill one daemon session", required_text("id")))
      .subcommand(
          subcommand_of("forget", "Delete an ended session's managed history and retained output", required_text("id")))
      .subcommand(subcommand_of("run", "Run the daemon in the foreground (used by `start`)").make_hidden());
}

// Unlike the daemon family, attach takes no subcommand: a required id, an optional `from` whose
// default is "0", and a `dump` flag.
CommandSpec build_attach_command() {
  return CommandSpec("attach")
      .with_about("Attach to a daemon session: replay missed output, then stream live")
      .arg(required_text("id").with_help("Session id or unique prefix (see `quillhart daemon ls`)"))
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
  // Agent and cwd come out through remove_one, so either may be absent; fresh is false unless the
  // flag is given.
  if (name == "new") {
    DaemonCommand::New out;
    out.agent = args.remove_one<AgentKind>("agent");
    out.cwd = args.remove_one<std::filesystem::path>("cwd");
    out.fresh = args.get_flag("fresh");
    return DaemonCommand{std::move(out)};
  }
  // kill and forget have the same shape, one required "id" text, and differ only in the record
  // they build.
  if (name == "kill") return take_record<DaemonCommand, DaemonCommand::Kill, std::string>(args, "id");
  if (name == "forget") return take_record<DaemonCommand, DaemonCommand::Forget, std::string>(args, "id");
  if (name == "run") return DaemonCommand{DaemonCommand::Run{}};
  return invalid_subcommand_error(name);
}

// `from` is taken as required even though the user may leave it out, because its default "0" keeps
// a value in the matches; for example `attach abc` decodes to id "abc" and from 0, the first byte
// offset.
Result<AttachArgs> attach_from_arg_matches(ArgMatches& m) {
  AttachArgs out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "id", out.id));
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "from", out.from));
  out.dump = m.get_flag("dump");
  return out;
}

}  // namespace qh

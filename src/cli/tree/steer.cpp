// steer: the queue of follow-up messages for a busy daemon session.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

CommandSpec build_steer_command() {
  // Each subcommand built below must have a branch with the same name in
  // steer_command_from_arg_matches; an unmatched name falls through to invalid_subcommand_error.
  return command_family("steer", "Queue a follow-up message for a busy agent session, sent once idle")
      .subcommand(subcommand_of("send", "Queue a follow-up for a daemon session ID. Use deliver when it is ready",
                                required_text("session"), required_text("text")))
      .subcommand(
          subcommand_of("deliver", "Submit a queued message now. First check the agent is at its input prompt",
                        required_text("session"), required_text("id"),
                        ArgSpec::flag("retry_uncertain")
                            .with_help("The prior write may have arrived. Use only after checking its conversation")))
      .subcommand(subcommand_of("ls", "List queued messages, in delivery (FIFO) order",
                                ArgSpec::option("session", text_value())))
      .subcommand(subcommand_of("cancel", "Remove a queued message before it is delivered", required_text("id")))
      .subcommand(subcommand_of("edit", "Change the text of a queued message, preserving its position",
                                required_text("id"), required_text("text")))
      .subcommand(subcommand_of("reorder", "Move a queued message to a new position within its session's queue",
                                required_text("session"), required_text("id"),
                                ArgSpec::positional("index", u64_value())
                                    .make_required()
                                    .with_help("Zero-based position within the session's queue after the move")));
}

Result<SteerCommand> steer_command_from_arg_matches(ArgMatches& m) {
  using S = std::string;
  // take_subcommand splits off the chosen subcommand's name and that subcommand's own matches; if
  // it fails, the error is returned at once.
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  // take_record reads the listed ids in order, each with the type given after the variant, and
  // builds that variant inside SteerCommand.
  if (name == "send") return take_record<SteerCommand, SteerCommand::Send, S, S>(args, "session", "text");
  // deliver is built by hand because its third field is a flag read with get_flag, not a required
  // value that take_record could take.
  if (name == "deliver") {
    QH_TRY_ASSIGN(session, take_required<std::string>(args, "session"));
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    return SteerCommand{SteerCommand::Deliver{std::move(session), std::move(id), args.get_flag("retry_uncertain")}};
  }
  // session is optional for ls.
  if (name == "ls") return SteerCommand{SteerCommand::Ls{args.remove_one<std::string>("session")}};
  if (name == "cancel") return take_record<SteerCommand, SteerCommand::Cancel, std::string>(args, "id");
  if (name == "edit") return take_record<SteerCommand, SteerCommand::Edit, S, S>(args, "id", "text");
  if (name == "reorder") {
    // index is read as uint64_t because u64_value stores exactly that type, and a decoder must
    // read the type the parser stored.
    return take_record<SteerCommand, SteerCommand::Reorder, S, S, uint64_t>(args, "session", "id", "index");
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh

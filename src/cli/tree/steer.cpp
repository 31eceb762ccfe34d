// steer: the queue of follow-up messages for a busy daemon session.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"

namespace qh {

namespace {

ArgSpec session_positional() { return ArgSpec::positional("session", text_value()).make_required(); }
ArgSpec id_positional() { return ArgSpec::positional("id", text_value()).make_required(); }
ArgSpec text_positional() { return ArgSpec::positional("text", text_value()).make_required(); }

}  // namespace

CommandSpec build_steer_command() {
  return CommandSpec("steer")
      .with_about("Queue a follow-up message for a busy agent session, sent once idle")
      .require_subcommand()
      .subcommand(CommandSpec("send")
                      .with_about("Queue a follow-up for a daemon session ID. Use deliver when it is ready")
                      .arg(session_positional())
                      .arg(text_positional()))
      .subcommand(CommandSpec("deliver")
                      .with_about("Submit a queued message now. First check the agent is at its input prompt")
                      .arg(session_positional())
                      .arg(id_positional())
                      .arg(ArgSpec::flag("retry_uncertain")
                               .with_help("The prior write may have arrived. Use only after checking its conversation")))
      .subcommand(CommandSpec("ls")
                      .with_about("List queued messages, in delivery (FIFO) order")
                      .arg(ArgSpec::option("session", text_value())))
      .subcommand(CommandSpec("cancel")
                      .with_about("Remove a queued message before it is delivered")
                      .arg(id_positional()))
      .subcommand(CommandSpec("edit")
                      .with_about("Change the text of a queued message, preserving its position")
                      .arg(id_positional())
                      .arg(text_positional()))
      .subcommand(CommandSpec("reorder")
                      .with_about("Move a queued message to a new position within its session's queue")
                      .arg(session_positional())
                      .arg(id_positional())
                      .arg(ArgSpec::positional("index", u64_value())
                               .make_required()
                               .with_help("Zero-based position within the session's queue after the move")));
}

Result<SteerCommand> steer_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "send") {
    QH_TRY_ASSIGN(session, take_required<std::string>(args, "session"));
    QH_TRY_ASSIGN(text, take_required<std::string>(args, "text"));
    return SteerCommand{SteerCommand::Send{std::move(session), std::move(text)}};
  }
  if (name == "deliver") {
    QH_TRY_ASSIGN(session, take_required<std::string>(args, "session"));
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    return SteerCommand{SteerCommand::Deliver{std::move(session), std::move(id), args.get_flag("retry_uncertain")}};
  }
  if (name == "ls") return SteerCommand{SteerCommand::Ls{args.remove_one<std::string>("session")}};
  if (name == "cancel") {
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    return SteerCommand{SteerCommand::Cancel{std::move(id)}};
  }
  if (name == "edit") {
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    QH_TRY_ASSIGN(text, take_required<std::string>(args, "text"));
    return SteerCommand{SteerCommand::Edit{std::move(id), std::move(text)}};
  }
  if (name == "reorder") {
    QH_TRY_ASSIGN(session, take_required<std::string>(args, "session"));
    QH_TRY_ASSIGN(id, take_required<std::string>(args, "id"));
    QH_TRY_ASSIGN(index, take_required<uint64_t>(args, "index"));
    return SteerCommand{SteerCommand::Reorder{std::move(session), std::move(id), index}};
  }
  return invalid_subcommand_error(name);
}

}  // namespace qh

// open, run, switch, handoff and continue: the commands that open a project
// or move work from one agent session to another.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

// These three builders are shared by switch, handoff and continue, so the ids stay the same as the
// ones read_handoff_options reads; continue attaches its own help text to its copy of from_option.
ArgSpec from_option() { return ArgSpec::option("from", agent_kind_value_parser()); }
ArgSpec note_option() { return ArgSpec::option("note", text_value()); }
ArgSpec include_transcript_flag() { return ArgSpec::flag("include_transcript"); }

// The source agent, the note and the transcript choice: what switch, handoff
// and continue read alike.
template <typename Args>
void read_handoff_options(ArgMatches& m, Args& out) {
  // Args must have fields from, note and include_transcript. SwitchArgs, HandoffArgs and
  // ContinueArgs all pass through here, so each of the three commands has to keep declaring all
  // three options.
  out.from = m.remove_one<AgentKind>("from");
  out.note = m.remove_one<std::string>("note");
  out.include_transcript = m.get_flag("include_transcript");
}

}  // namespace

// path is positional and not required, so a bare `open` is accepted.
CommandSpec build_open_command() {
  return CommandSpec("open")
      .with_about("Open a project in the desktop app. This is what plain `quillhart` does")
      .arg(ArgSpec::positional("path", path_value()).with_help("Project directory. Defaults to the current directory"));
}

CommandSpec build_run_command() {
  return CommandSpec("run")
      .with_about("Open an agent under the legacy PTY compatibility supervisor")
      .arg(ArgSpec::positional("agent", agent_kind_value_parser()));
}

// Of these commands, switch is the only one with a required argument; the from, note and
// include_transcript arguments come from the shared builders.
CommandSpec build_switch_command() {
  return subcommand_of("switch", "Create a handoff and open the target in legacy PTY compatibility mode",
                       ArgSpec::positional("target", agent_kind_value_parser()).make_required(), from_option(),
                       note_option(), include_transcript_flag());
}

CommandSpec build_handoff_command() {
  return subcommand_of("handoff", "Write a handoff without launching another agent", from_option(), note_option(),
                       include_transcript_flag());
}

// to and from are both optional; their help texts state what the command falls back to when they
// are absent.
CommandSpec build_continue_command() {
  return CommandSpec("continue")
      .with_about("Continue the latest or limited session in the next eligible agent")
      .arg(ArgSpec::option("to", agent_kind_value_parser())
               .with_help("Target agent; defaults to the first eligible agent in the policy order"))
      .arg(from_option().with_help("Source agent; defaults to the most recently limited, else latest session"))
      .arg(note_option())
      .arg(include_transcript_flag())
      .arg(ArgSpec::flag("dry_run").with_help("Write the handoff and print the choice without launching"));
}

Result<OpenArgs> open_from_arg_matches(ArgMatches& m) { return OpenArgs{m.remove_one<std::filesystem::path>("path")}; }

Result<AgentRunArgs> run_from_arg_matches(ArgMatches& m) { return AgentRunArgs{m.remove_one<AgentKind>("agent")}; }

Result<SwitchArgs> switch_from_arg_matches(ArgMatches& m) {
  SwitchArgs out;
  // If target is missing, decoding stops here with the error from take_required_into, before any
  // handoff option is read.
  QH_TRY_STATUS(take_required_into<AgentKind>(m, "target", out.target));
  read_handoff_options(m, out);
  return out;
}

Result<HandoffArgs> handoff_from_arg_matches(ArgMatches& m) {
  HandoffArgs out;
  read_handoff_options(m, out);
  return out;
}

Result<ContinueArgs> continue_args_from_arg_matches(ArgMatches& m) {
  ContinueArgs out;
  // Only continue names its target with the --to option; switch takes its target as the positional
  // target.
  out.to = m.remove_one<AgentKind>("to");
  read_handoff_options(m, out);
  out.dry_run = m.get_flag("dry_run");
  return out;
}

}  // namespace qh

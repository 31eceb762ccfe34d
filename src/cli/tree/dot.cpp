// do and memory: the task assistant, dot. Agents of `do` are read by the
// lenient agent-name parse (any letter case, further spellings), unlike every
// other agent argument of the tree.

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

// The agent and brain options use agent_kind_name_value_parser, while `daemon new` uses
// agent_kind_value_parser; both decode to AgentKind.
CommandSpec build_do_command() {
  return CommandSpec("do")
      .with_about(
          "Give dot a task: it picks the project and agent, runs the agent in a worktree, verifies and "
          "reports in plain words")
      // Trailing: the program starts `do` children as options, `--`, task,
      // and a task word that looks like an option must not be read as one.
      .arg(required_text("task").make_trailing().with_help("The task, in one sentence"))
      .arg(ArgSpec::option("project", path_value())
               .with_help("Project path. Defaults to the current repository, or global mode"))
      .arg(ArgSpec::option("agent", agent_kind_name_value_parser())
               .with_help("Coding agent to use instead of letting dot pick"))
      .arg(ArgSpec::option("brain", agent_kind_name_value_parser())
               .with_help("Brain to plan with: claude, codex, copilot, kilo or opencode"))
      .arg(ArgSpec::flag("dry_run").with_help("Print the plan and the exact command, run nothing"))
      .arg(json_flag().with_help("Print the report as JSON (used by the global dot for its children)"));
}

// project is a lambda so that show and open each receive their own ArgSpec value under the same
// "project" id, which both decoders below read.
CommandSpec build_memory_command() {
  auto project = [] { return ArgSpec::option("project", path_value()); };
  return command_family("memory", "Show, open or search dot's memory (user facts, project facts, task log)")
      .subcommand(
          subcommand_of("show", "Print the always-loaded index: user memory, project memory, recent tasks", project()))
      .subcommand(subcommand_of("open", "Open the memory file in your editor ($VISUAL, $EDITOR, else `open`)",
                                project(),
                                ArgSpec::flag("user").with_help("Open the user memory file instead of the project's")))
      .subcommand(subcommand_of("search", "Search past task lines", required_text("query").make_many()));
}

// The trailing task is taken with remove_many, so a task given after `--` as several words, such
// as `fix --flaky tests`, arrives as three strings with the option-like word kept as text.
Result<DoArgs> do_args_from_arg_matches(ArgMatches& m) {
  DoArgs out;
  out.task = m.remove_many<std::string>("task");
  out.project = m.remove_one<std::filesystem::path>("project");
  out.agent = m.remove_one<AgentKind>("agent");
  out.brain = m.remove_one<AgentKind>("brain");
  out.dry_run = m.get_flag("dry_run");
  // json_flag() registers the "json" id read here.
  out.json = m.get_flag("json");
  return out;
}

// Only show, open and search are decoded; open alone also reads the user flag, which is false
// unless given.
Result<MemoryCommand> memory_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  // show keeps only its optional project; an absent one stays empty in the record.
  if (name == "show") return MemoryCommand{MemoryCommand::Show{args.remove_one<std::filesystem::path>("project")}};
  if (name == "open") {
    MemoryCommand::Open out;
    out.project = args.remove_one<std::filesystem::path>("project");
    out.user = args.get_flag("user");
    return MemoryCommand{std::move(out)};
  }
  // query is declared many, so every search word is kept as one list.
  if (name == "search") return MemoryCommand{MemoryCommand::Search{args.remove_many<std::string>("query")}};
  return invalid_subcommand_error(name);
}

}  // namespace qh

/*
 * Drives read_command_line end to end and checks both of its outcomes: a Cli record whose command
 * variant holds the decoded arguments, or an EarlyExit carrying text, exit status and stream for
 * help, version and usage errors. read adds a program path as argv would, record_of pulls one
 * command's record out of the variant, and refused expects an EarlyExit. Each of them records a
 * failure and returns a default value, so one wrong case does not end the test. Further tests
 * cover the global log format, agent spellings, the rewrite of the first argument, the program
 * name in usage lines and the decoder's own errors when given a tree it does not match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cli/decode.h"
#include "cli/parser.h"
#include "cli/run_command.h"
#include "cli/tree/root.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {
namespace {

std::variant<Cli, EarlyExit> read(std::vector<std::string> args) {
  // read_command_line expects argv[0] first; the file name taken from it appears in usage lines.
  args.insert(args.begin(), "/usr/local/bin/quillhart");
  return read_command_line(std::move(args));
}

// The decoded record of one command line, which must parse.
template <typename T>
T record_of(const std::vector<std::string>& args) {
  auto line = read(args);
  // A refusal is a test failure here, and its text is shown so the cause is visible.
  if (auto* stop = std::get_if<EarlyExit>(&line)) {
    ADD_FAILURE() << "refused: " << stop->text;
    return T{};
  }
  auto& cli = std::get<Cli>(line);
  if (!cli.command) {
    ADD_FAILURE() << "no command";
    return T{};
  }
  // When the type does not match, the variant index identifies which command decoded instead.
  T* rec = std::get_if<T>(&cli.command->value);
  if (!rec) {
    ADD_FAILURE() << "another command, variant " << cli.command->value.index();
    return T{};
  }
  return std::move(*rec);
}

EarlyExit refused(const std::vector<std::string>& args) {
  auto line = read(args);
  if (auto* stop = std::get_if<EarlyExit>(&line)) return *stop;
  ADD_FAILURE() << "accepted";
  return EarlyExit{};
}

TEST(CommandLine, NoArgumentsIsNoCommandAndNoLogFormat) {
  auto line = read({});
  ASSERT_TRUE(std::holds_alternative<Cli>(line));
  // Empty input is accepted as a Cli with neither field set, not refused.
  EXPECT_FALSE(std::get<Cli>(line).command.has_value());
  EXPECT_FALSE(std::get<Cli>(line).log_format.has_value());
}

TEST(CommandLine, LogFormatIsGlobal) {
  // The flag is global: it is accepted before or after the subcommand, with a separate or = value,
  // and below a nested group.
  for (auto args : std::vector<std::vector<std::string>>{{"--log-format", "json", "status"},
                                                        {"status", "--log-format", "json"},
                                                        {"status", "--log-format=json"},
                                                        {"policy", "mode", "auto", "--log-format=json"}}) {
    auto line = read(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(line)) << std::get<EarlyExit>(line).text;
    EXPECT_EQ(std::get<Cli>(line).log_format, LogFormat::Json);
  }
  // A log format alone, with no command, is still a Cli rather than an early exit.
  auto none = read({"--log-format", "text"});
  ASSERT_TRUE(std::holds_alternative<Cli>(none));
  EXPECT_EQ(std::get<Cli>(none).log_format, LogFormat::Text);
  EXPECT_FALSE(std::get<Cli>(none).command.has_value());

  // Values are case-sensitive; the refusal exits with status 2 and lists the accepted values.
  auto bad = refused({"--log-format", "JSON", "status"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.text.find("[possible values: text, json]"), std::string::npos);
}

TEST(CommandLine, SessionCommandsDecode) {
  EXPECT_EQ(record_of<OpenArgs>({"open"}).path, std::nullopt);
  // The path is kept exactly as typed, with no tilde expansion.
  EXPECT_EQ(record_of<OpenArgs>({"open", "~/src/app"}).path, std::filesystem::path("~/src/app"));
  EXPECT_EQ(record_of<AgentRunArgs>({"run"}).agent, std::nullopt);
  // open-code and kilo-code are accepted alternate spellings for OpenCode and Kilo.
  EXPECT_EQ(record_of<AgentRunArgs>({"run", "open-code"}).agent, AgentKind::OpenCode);
  // The agent's own name, as the policy help shows it and the shortcut passes it on.
  EXPECT_EQ(record_of<AgentRunArgs>({"opencode"}).agent, AgentKind::OpenCode);
  EXPECT_EQ(record_of<AgentRunArgs>({"run", "kilo-code"}).agent, AgentKind::Kilo);

  auto sw = record_of<SwitchArgs>({"switch", "codex", "--from", "claude", "--note", "wip", "--include-transcript"});
  EXPECT_EQ(sw.target, AgentKind::Codex);
  EXPECT_EQ(sw.from, AgentKind::Claude);
  EXPECT_EQ(sw.note, "wip");
  EXPECT_TRUE(sw.include_transcript);

  auto sw2 = record_of<SwitchArgs>({"switch", "codex", "--include-transcript"});
  EXPECT_EQ(sw2.from, std::nullopt);
  EXPECT_EQ(sw2.note, std::nullopt);

  // With the = form a value starting with a dash is taken as the note; the separate form "--note
  // -v" is refused in the usage-error table below.
  auto ho = record_of<HandoffArgs>({"handoff", "--note=-v"});
  EXPECT_EQ(ho.note, "-v");
  EXPECT_EQ(ho.from, std::nullopt);
  EXPECT_FALSE(ho.include_transcript);
  // An empty note is kept as an empty string, which is distinct from an absent note.
  EXPECT_EQ(record_of<HandoffArgs>({"handoff", "--note", ""}).note, "");

  auto co = record_of<ContinueArgs>({"continue"});
  EXPECT_EQ(co.to, std::nullopt);
  EXPECT_EQ(co.from, std::nullopt);
  EXPECT_EQ(co.note, std::nullopt);
  EXPECT_FALSE(co.include_transcript);
  EXPECT_FALSE(co.dry_run);
  auto co2 = record_of<ContinueArgs>({"continue", "--dry-run", "--to", "kilo-code"});
  EXPECT_EQ(co2.to, AgentKind::Kilo);
  EXPECT_TRUE(co2.dry_run);
}

TEST(CommandLine, PolicyStatusUpDoctorDecode) {
  EXPECT_TRUE(std::holds_alternative<PolicyCommand::Show>(record_of<PolicyCommand>({"policy", "show"}).value));
  EXPECT_TRUE(std::holds_alternative<PolicyCommand::Test>(record_of<PolicyCommand>({"policy", "test"}).value));
  auto mode = record_of<PolicyCommand>({"policy", "mode", "auto"});
  ASSERT_TRUE(std::holds_alternative<PolicyCommand::Mode>(mode.value));
  EXPECT_EQ(std::get<PolicyCommand::Mode>(mode.value).mode, FailoverMode::Auto);

  using Agents = std::vector<AgentKind>;
  // Yields the decoded agent list, or an empty one when another policy subcommand decoded, which
  // then fails the comparison.
  auto order = [](std::vector<std::string> args) {
    auto rec = record_of<PolicyCommand>(args);
    auto* o = std::get_if<PolicyCommand::Order>(&rec.value);
    return o ? o->agents : Agents{};
  };
  const Agents agy_oc_codex = {AgentKind::Agy, AgentKind::OpenCode, AgentKind::Codex};
  // A comma list and separate arguments decode alike, and either spelling of OpenCode works inside
  // a list.
  EXPECT_EQ(order({"policy", "order", "agy,open-code,codex"}), agy_oc_codex);
  EXPECT_EQ(order({"policy", "order", "agy", "open-code", "codex"}), agy_oc_codex);
  EXPECT_EQ(order({"policy", "order", "agy,opencode,codex"}), agy_oc_codex);
  // Duplicates are kept as given, not merged.
  EXPECT_EQ(order({"policy", "order", "claude,claude"}), (Agents{AgentKind::Claude, AgentKind::Claude}));
  EXPECT_EQ(order({"policy", "order", "kimi-code,grok-build"}), (Agents{AgentKind::Kimi, AgentKind::Grok}));

  // Only checks that a bare status decodes to its record.
  record_of<AgentStatusArgs>({"status"});
  EXPECT_EQ(record_of<UpArgs>({"up"}).repo, std::nullopt);
  EXPECT_EQ(record_of<UpArgs>({"up", "--repo", "acme/widgets"}).repo, "acme/widgets");
  EXPECT_FALSE(record_of<DoctorArgs>({"doctor"}).report);
  EXPECT_TRUE(record_of<DoctorArgs>({"doctor", "--report"}).report);
}

TEST(CommandLine, UsageErrorsNameTheArgument) {
  struct CommandsCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string agents = "[possible values: claude, codex, opencode, agy, pi, goose, copilot, muse, kilo, kimi, "
                             "grok, hermes]";
  // Each case pairs a command line with a fragment its refusal message must contain; the full
  // agent list is checked for two cases and a prefix of the message for the rest.
  const std::vector<CommandsCase> cases = {
      {{"run", "Claude"}, "invalid value 'Claude' for '[AGENT]'\n  " + agents},
      {{"run", "open_code"}, "invalid value 'open_code' for '[AGENT]'"},
      {{"run", "antigravity"}, "invalid value 'antigravity' for '[AGENT]'"},
      {{"run", "/switch"}, "invalid value '/switch' for '[AGENT]'"},
      {{"run", "claude", "codex"}, "unexpected argument 'codex' found"},
      {{"open", "a", "b"}, "unexpected argument 'b' found"},
      {{"open", ""}, "invalid value '' for '[PATH]': a path must not be empty"},
      {{"switch"}, "the following required arguments were not provided:\n  <TARGET>"},
      {{"switch", "--from", "claude"}, "the following required arguments were not provided:\n  <TARGET>"},
      {{"switch", "codex", "extra"}, "unexpected argument 'extra' found"},
      {{"switch", "codex", "--from"}, "a value is required for '--from <FROM>' but none was supplied"},
      {{"handoff", "--note", "-v"}, "a value is required for '--note <NOTE>' but none was supplied"},
      {{"handoff", "--note", std::string("\xff")}, "invalid value '\xEF\xBF\xBD' for '--note <NOTE>'"},
      {{"continue", "--to", "claude", "--to", "codex"}, "the argument '--to <TO>' cannot be used multiple times"},
      {{"continue", "--dry-run=yes"}, "unexpected value 'yes' for '--dry-run' found"},
      {{"continue", "--to"}, "a value is required for '--to <TO>'"},
      {{"policy", "mode"}, "the following required arguments were not provided:\n  <MODE>"},
      {{"policy", "mode", "Auto"}, "invalid value 'Auto' for '<MODE>'\n  [possible values: off, suggest, auto]"},
      {{"policy", "order"}, "the following required arguments were not provided:\n  <AGENTS>..."},
      {{"policy", "order", "agy,,codex"}, "invalid value '' for '<AGENTS>...'\n  " + agents},
      {{"policy", "order", "agy,Codex"}, "invalid value 'Codex' for '<AGENTS>...'"},
      {{"policy", "order", "agy,OpenCode"}, "invalid value 'OpenCode' for '<AGENTS>...'"},
      {{"policy", "show", "x"}, "unexpected argument 'x' found"},
      {{"policy", "list"}, "unrecognized subcommand 'list'"},
      {{"policy", "--log-format", "json"}, "a subcommand is required but one was not provided"},
      {{"status", "--report"}, "unexpected argument '--report' found"},
      {{"status", "x"}, "unexpected argument 'x' found"},
      {{"status", "-V"}, "unexpected argument '-V' found"},
      {{"status", "--quillhart-scheduler"}, "unexpected argument '--quillhart-scheduler' found"},
      {{"doctor", "--report=1"}, "unexpected value '1' for '--report' found"},
      {{"up", "--repo"}, "a value is required for '--repo <REPO>'"},
      {{"--log-format", "json", "claude"}, "unrecognized subcommand 'claude'"},
      {{"Claude"}, "invalid value 'Claude' for '[AGENT]'"},
      {{"codex", "--note", "x"}, "unexpected argument '--note' found"},
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
  };
  // Every usage error, whatever the command, must exit 2 on stderr, start with "error: " and carry
  // the --help hint.
  for (const auto& c : cases) {
    const EarlyExit stop = refused(c.args);
    EXPECT_EQ(stop.status, 2) << c.message;
    EXPECT_TRUE(stop.to_stderr);
    EXPECT_EQ(stop.text.rfind("error: ", 0), 0u) << stop.text;
    EXPECT_NE(stop.text.find(c.message), std::string::npos) << "wanted: " << c.message << "\ngot: " << stop.text;
    EXPECT_NE(stop.text.find("\nFor more information, try '--help'.\n"), std::string::npos);
  }
}

// OpenCode is shown by its own name everywhere; the older spelling
// "open-code" is still read, wherever an agent argument is taken.
TEST(CommandLine, OpencodeIsShownAndOpenCodeStillRead) {
  // Each place that takes an agent lists opencode among the values and never the alternate
  // spelling, even though open-code is still read.
  for (const std::vector<std::string>& refusal : std::vector<std::vector<std::string>>{
           {"run", "nobody"}, {"usage", "nobody"}, {"switch", "nobody"}, {"policy", "order", "nobody"}}) {
    const EarlyExit stop = refused(refusal);
    EXPECT_NE(stop.text.find("claude, codex, opencode, agy"), std::string::npos) << stop.text;
    EXPECT_EQ(stop.text.find("open-code"), std::string::npos) << stop.text;
  }
  EXPECT_EQ(record_of<AgentRunArgs>({"run", "open-code"}).agent, AgentKind::OpenCode);
  EXPECT_EQ(record_of<AgentRunArgs>({"run", "opencode"}).agent, AgentKind::OpenCode);
  EXPECT_EQ(record_of<UsageArgs>({"usage", "open-code"}).agent, AgentKind::OpenCode);
  EXPECT_EQ(record_of<SwitchArgs>({"switch", "open-code"}).target, AgentKind::OpenCode);
}

TEST(CommandLine, UsageLineNamesTheProgramByItsFileName) {
  // The usage line names the program by the file name of argv[0], here "qh-test".
  auto stop = std::get<EarlyExit>(read_command_line({"/opt/x/qh-test", "switch"}));
  EXPECT_NE(stop.text.find("Usage: qh-test switch [OPTIONS] <TARGET>"), std::string::npos) << stop.text;
  // A program path that is not valid UTF-8 falls back to "quillhart", and so does an empty name.
  auto odd = std::get<EarlyExit>(read_command_line({std::string("/opt/q\xff"), "switch"}));
  EXPECT_NE(odd.text.find("Usage: quillhart switch"), std::string::npos) << odd.text;
  EXPECT_EQ(program_name_from("quillhart"), "quillhart");
  EXPECT_EQ(program_name_from(""), "quillhart");
  // Directories are dropped, so "./bin/qh" becomes "qh".
  EXPECT_EQ(program_name_from("./bin/qh"), "qh");
}

TEST(CommandLine, RewriteOfTheFirstArgument) {
  using Args = std::vector<std::string>;
  struct CommandsCase {
    Args in;
    Args out;
  };
  // Only the first argument after the program is rewritten: a slash before switch is dropped, and
  // words such as "claude", "Claude", "antigravity" and "opencode" gain a leading "run". A flag or
  // subcommand in first place, "/SWITCH", a word with an invalid byte, a bare program name and an
  // empty vector pass through unchanged.
  const std::vector<CommandsCase> cases = {
      {{"q", "/switch", "codex"}, {"q", "switch", "codex"}},
      {{"q", "claude", "--x"}, {"q", "run", "claude", "--x"}},
      {{"q", "Claude"}, {"q", "run", "Claude"}},
      {{"q", "antigravity"}, {"q", "run", "antigravity"}},
      {{"q", "GitHub-Copilot"}, {"q", "run", "GitHub-Copilot"}},
      {{"q", "opencode"}, {"q", "run", "opencode"}},
      {{"q", "run", "/switch"}, {"q", "run", "/switch"}},
      {{"q", "--log-format", "json", "claude"}, {"q", "--log-format", "json", "claude"}},
      {{"q", "status", "claude"}, {"q", "status", "claude"}},
      {{"q", "/SWITCH"}, {"q", "/SWITCH"}},
      {{"q", std::string("claude\xff")}, {"q", std::string("claude\xff")}},
      {{"q"}, {"q"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_arguments(c.in), c.out);

  // After the rewrite these decode as if the full command had been typed.
  EXPECT_EQ(record_of<SwitchArgs>({"/switch", "codex"}).target, AgentKind::Codex);
  EXPECT_EQ(record_of<AgentRunArgs>({"claude"}).agent, AgentKind::Claude);
  EXPECT_EQ(record_of<AgentRunArgs>({"kimi-code"}).agent, AgentKind::Kimi);
}

TEST(CommandLine, HelpAndVersionEndEarlyOnStandardOutput) {
  // Help and version in any form end early with status 0 on stdout and non-empty text.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"-V"}, {"--version"},
                                                        {"policy", "-h"}, {"help", "policy"}, {"policy", "help", "order"}}) {
    auto stop = std::get<EarlyExit>(read(args));
    EXPECT_EQ(stop.status, 0);
    EXPECT_FALSE(stop.to_stderr);
    EXPECT_FALSE(stop.text.empty());
  }
  EXPECT_EQ(std::get<EarlyExit>(read({"-V"})).text, "quillhart 0.8.0\n");
  // The version alone is answered without the tree; the tree's own answer
  // (reached here through a cluster) is the same text.
  const std::string from_tree = parse_command_line(cli_command_tree(), {"-V"}, "quillhart").text;
  EXPECT_EQ(from_tree, "quillhart 0.8.0\n");
  EXPECT_EQ(std::get<EarlyExit>(read({"--version"})).text, from_tree);
  // In the cluster -Vh the version wins over help.
  EXPECT_EQ(std::get<EarlyExit>(read({"-Vh"})).text, from_tree);

  // A group named without its subcommand prints that group's help, but as an error: status 2 on
  // stderr.
  auto group = std::get<EarlyExit>(read({"policy"}));
  EXPECT_EQ(group.status, 2);
  EXPECT_TRUE(group.to_stderr);
  EXPECT_EQ(group.text.rfind("Configure the failover order and suggest/auto mode\n", 0), 0u);
}

// The decoders' safeguards, reached through a tree that disagrees with them.
TEST(Decoding, ThreeErrorsWhenTreeAndDecoderDisagree) {
  // This tree, built by hand, accepts lines the decoder cannot turn into records: a root and a
  // policy group that do not require a subcommand, commands the decoder does not know, and a
  // switch whose target may be left out.
  CommandSpec root("quillhart");
  root.subcommand(CommandSpec("bogus"))
      .subcommand(CommandSpec("switch").arg(ArgSpec::positional("target", agent_kind_value_parser())))
      .subcommand(CommandSpec("policy").subcommand(CommandSpec("unknown")));

  struct CommandsCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<CommandsCase> cases = {
      {{}, "a subcommand is required but one was not provided"},
      {{"bogus"}, "the subcommand 'bogus' wasn't recognized"},
      {{"switch"}, "the following required argument was not provided: target"},
      {{"policy"}, "a subcommand is required but one was not provided"},
      {{"policy", "unknown"}, "the subcommand 'unknown' wasn't recognized"},
  };
  // The parse itself must match, so that each error comes from commands_from_arg_matches; the five
  // cases produce three distinct messages.
  for (const auto& c : cases) {
    ParseOutcome parsed = parse_command_line(root, c.args, "quillhart");
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched) << parsed.text;
    auto decoded = commands_from_arg_matches(parsed.matches);
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace qh

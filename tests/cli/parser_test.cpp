/*
 * Exercises the generic command line parser on one sample tree. It covers option values given next
 * or attached, short clusters, repeats, delimiters, trailing positionals, conflicts and
 * requirements, globals, required and optional subcommands, hidden items, help, version and the
 * usage error layout. parse runs parse_command_line on that tree, which is built once and shared
 * by all tests, and sub_of steps one level down into the matched subcommand. The last test feeds
 * trees that each hold one mistake to command_tree_defects.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/value_parsers.h"

namespace qh {
namespace {

// A small tree that uses every rule kind the parser carries.
CommandSpec sample_tree() {
  CommandSpec root("tool");
  // The root has a version, so -V and --version work there, and a global log format whose enum
  // maps text to 0 and json to 1. Tests read it back as those ints.
  root.with_version("1.2.3")
      .with_about("Short about")
      .with_long_about("Long about of the tool")
      .arg(ArgSpec::option("log_format", enum_value<int>({{{"text", {}, {}, false}, 0}, {{"json", {}, {}, false}, 1}}))
               .with_value_name("FORMAT")
               .make_global()
               .with_help("Log format"));

  // say mixes a required and an optional positional with options of each kind. lines has a short
  // name and a default "50" that goes through the u64 parser. secret is accepted but hidden.
  root.subcommand(CommandSpec("say")
                      .with_about("Say things")
                      .arg(ArgSpec::positional("target", text_value()).make_required())
                      .arg(ArgSpec::positional("extra", text_value()))
                      .arg(ArgSpec::option("note", text_value()).with_help("A note"))
                      .arg(ArgSpec::option("tag", text_value()).make_repeatable().with_value_name("TAGS"))
                      .arg(ArgSpec::option("lines", u64_value()).with_short('n').with_default("50"))
                      .arg(ArgSpec::flag("yes").with_short('y'))
                      .arg(ArgSpec::flag("quiet"))
                      .arg(ArgSpec::option("secret", text_value()).make_hidden()));

  // order splits both its many-valued positional and its repeatable option at commas; the option
  // keeps each occurrence as its own group.
  root.subcommand(CommandSpec("order")
                      .arg(ArgSpec::positional("names", text_value()).make_required().make_many().with_delimiter(','))
                      .arg(ArgSpec::option("pick", text_value()).make_repeatable().with_delimiter(',')));

  // The trailing positional of task takes every word after its first one, options and -- included.
  root.subcommand(CommandSpec("task").arg(ArgSpec::flag("json")).arg(
      ArgSpec::positional("words", text_value()).make_required().make_trailing()));

  // rules holds two flags that conflict with each other, a flag that requires --file, a repo
  // option required unless template is given, and a required into option. Its value names PATH and
  // DIR appear in error text.
  root.subcommand(CommandSpec("rules")
                      .arg(ArgSpec::flag("dry_run").conflicts_with("yes"))
                      .arg(ArgSpec::flag("yes").conflicts_with("dry_run"))
                      .arg(ArgSpec::option("file", path_value()).with_value_name("PATH"))
                      .arg(ArgSpec::flag("project").requires_arg("file"))
                      .arg(ArgSpec::option("repo", text_value()).required_unless("template"))
                      .arg(ArgSpec::flag("template"))
                      .arg(ArgSpec::option("into", path_value()).with_value_name("DIR").make_required()));

  // group requires a subcommand, carries a global json flag, and nests inner, which itself
  // requires leaf. secret-sub is hidden from listings.
  CommandSpec group("group");
  group.with_about("A group")
      .require_subcommand()
      .arg(ArgSpec::flag("json").make_global().with_help("Print JSON"))
      .subcommand(CommandSpec("list").with_about("List them"))
      .subcommand(CommandSpec("inner").require_subcommand().subcommand(CommandSpec("leaf").with_about("Leaf")))
      .subcommand(CommandSpec("secret-sub").with_about("Never listed").make_hidden());
  root.subcommand(std::move(group));

  // serve-ish has an optional subcommand and a parent option with a default, for testing options
  // given before and after the subcommand name.
  root.subcommand(CommandSpec("serve-ish")
                      .arg(ArgSpec::option("client", text_value()).with_default("stdio"))
                      .subcommand(CommandSpec("serve").arg(ArgSpec::flag("allow_lan"))));
  return root;
}

// The tree is built on first use and kept for the whole process, so every test parses against the
// same tree.
const CommandSpec& tree() {
  static const CommandSpec t = sample_tree();
  return t;
}

ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(tree(), args, "tool"); }

// The parse result of the chosen subcommand (one level down).
ArgMatches sub_of(ParseOutcome& out) {
  // EXPECT is used rather than ASSERT because gtest's ASSERT cannot be used in a function that
  // returns a value. On failure an empty ArgMatches is returned, so later reads find nothing.
  EXPECT_EQ(out.kind, ParseOutcome::Kind::Matched) << out.text;
  auto sub = out.matches.remove_subcommand();
  EXPECT_TRUE(sub.has_value());
  return sub ? std::move(sub->second) : ArgMatches();
}

// The sample tree must pass the defect checker, so every other test works on a tree the checker
// accepts.
TEST(Parser, TreeHasNoDefects) { EXPECT_EQ(command_tree_defects(tree()), std::vector<std::string>{}); }

TEST(Parser, OptionValueNextOrAttached) {
  for (auto args : std::vector<std::vector<std::string>>{{"say", "x", "--note", "hi"}, {"say", "x", "--note=hi"}}) {
    auto out = parse(args);
    auto m = sub_of(out);
    EXPECT_EQ(m.remove_one<std::string>("note"), "hi");
    EXPECT_EQ(m.remove_one<std::string>("target"), "x");
  }
}

// A separate word that begins with '-' is never taken as a value: it counts as a missing value,
// and the error suggests the attached form. A lone "-" is a value. After -- a dash word is a
// positional, and without -- it is an unknown option.
TEST(Parser, ValueBeginningWithDashOnlyAttachedOrAfterDoubleDash) {
  auto attached = parse({"say", "x", "--note=-v"});
  EXPECT_EQ(sub_of(attached).remove_one<std::string>("note"), "-v");

  auto refused = parse({"say", "x", "--note", "-v"});
  ASSERT_EQ(refused.kind, ParseOutcome::Kind::UsageError);
  // Usage errors exit with status 2, while help and version exit with 0.
  EXPECT_EQ(refused.exit_status(), 2);
  EXPECT_NE(refused.text.find("a value is required for '--note <NOTE>' but none was supplied"), std::string::npos);
  EXPECT_NE(refused.text.find("--note=-v"), std::string::npos);

  auto lone_dash = parse({"say", "x", "--note", "-"});
  EXPECT_EQ(sub_of(lone_dash).remove_one<std::string>("note"), "-");

  auto positional = parse({"say", "--", "-x"});
  EXPECT_EQ(sub_of(positional).remove_one<std::string>("target"), "-x");

  auto as_option = parse({"say", "-x"});
  ASSERT_EQ(as_option.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(as_option.text.find("unexpected argument '-x' found"), std::string::npos);

  auto missing_at_end = parse({"say", "x", "--note"});
  ASSERT_EQ(missing_at_end.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(missing_at_end.text.find("a value is required for '--note <NOTE>'"), std::string::npos);
}

// Single-valued options and flags refuse a second occurrence, even in their other spelling (-y
// after --yes). A global option counts once across levels, so giving it at the root and again
// under say is a repeat.
TEST(Parser, RepeatsRefusedUnlessRepeatable) {
  struct ParserCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<ParserCase> cases = {
      {{"say", "x", "--note", "a", "--note", "b"}, "the argument '--note <NOTE>' cannot be used multiple times"},
      {{"say", "x", "--yes", "-y"}, "the argument '--yes' cannot be used multiple times"},
      {{"--log-format", "json", "say", "x", "--log-format", "text"},
       "the argument '--log-format <FORMAT>' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::UsageError) << c.message;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
  }
  // Repeatable options keep order and duplicates: b, a, b.
  auto tags = parse({"say", "x", "--tag", "b", "--tag=a", "--tag", "b"});
  EXPECT_EQ(sub_of(tags).remove_many<std::string>("tag"), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(Parser, FlagsTakeNoValueAndDefaultToFalse) {
  auto out = parse({"say", "x", "--quiet"});
  auto m = sub_of(out);
  EXPECT_TRUE(m.get_flag("quiet"));
  EXPECT_FALSE(m.get_flag("yes"));

  // A flag given with an attached value is refused rather than read as true.
  auto refused = parse({"say", "x", "--quiet=yes"});
  ASSERT_EQ(refused.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(refused.text.find("unexpected value 'yes' for '--quiet' found"), std::string::npos);
}

TEST(Parser, ShortOptionsAndClusters) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"say", "x", "-n", "7"}, {"say", "x", "-n7"}, {"say", "x", "-n=7"}, {"say", "x", "--lines", "7"}}) {
    auto out = parse(args);
    EXPECT_EQ(sub_of(out).remove_one<uint64_t>("lines"), 7u);
  }
  // In the cluster -yn, y is consumed as a flag and n takes the next word as its value.
  auto cluster = parse({"say", "x", "-yn", "3"});
  auto m = sub_of(cluster);
  EXPECT_TRUE(m.get_flag("yes"));
  EXPECT_EQ(m.remove_one<uint64_t>("lines"), 3u);
}

// contains is true for a value filled from the default, while given is false because no word set
// it; the default text "50" is parsed into the number 50. An option with no default is not
// contained and reads as nullopt.
TEST(Parser, DefaultsPassThroughTheValueParser) {
  auto out = parse({"say", "x"});
  auto m = sub_of(out);
  EXPECT_TRUE(m.contains("lines"));
  EXPECT_FALSE(m.given("lines"));
  EXPECT_EQ(m.remove_one<uint64_t>("lines"), 50u);
  EXPECT_FALSE(m.contains("note"));
  EXPECT_EQ(m.remove_one<std::string>("note"), std::nullopt);
}

// Positionals are filled in declaration order, and a word left over after the last one is refused.
TEST(Parser, PositionalsInOrderAndNoExtras) {
  auto out = parse({"say", "a", "b"});
  auto m = sub_of(out);
  EXPECT_EQ(m.remove_one<std::string>("target"), "a");
  EXPECT_EQ(m.remove_one<std::string>("extra"), "b");

  auto extra = parse({"say", "a", "b", "c"});
  ASSERT_EQ(extra.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(extra.text.find("unexpected argument 'c' found"), std::string::npos);

  auto missing = parse({"say"});
  ASSERT_EQ(missing.kind, ParseOutcome::Kind::UsageError);
  // The missing positional is listed by its upper-case value name.
  EXPECT_NE(missing.text.find("the following required arguments were not provided:\n  <TARGET>"), std::string::npos);
}

// names flattens "a,b" and "c" into a, b, c. remove_occurrences keeps --pick x,y and --pick z as
// two groups, [x, y] and [z].
TEST(Parser, DelimitedValuesKeepOrderAndGroups) {
  auto out = parse({"order", "a,b", "c", "--pick", "x,y", "--pick", "z"});
  auto m = sub_of(out);
  EXPECT_EQ(m.remove_many<std::string>("names"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.remove_occurrences<std::string>("pick"),
            (std::vector<std::vector<std::string>>{{"x", "y"}, {"z"}}));
}

// Options between the words of a many-valued positional are still parsed as options, not swallowed
// as words.
TEST(Parser, ManyPositionalStillSeesOptions) {
  auto out = parse({"order", "a", "--pick", "p", "b"});
  auto m = sub_of(out);
  EXPECT_EQ(m.remove_many<std::string>("names"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.remove_many<std::string>("pick"), (std::vector<std::string>{"p"}));
}

// "fix" starts the trailing positional, and after it even --json, -- and -h are plain words, so
// json is set only by the earlier flag. Before the first word, -- still lets a dash word start the
// positional, while an unknown dash word is refused.
TEST(Parser, TrailingPositionalTakesEverythingAfterItsFirstWord) {
  auto out = parse({"task", "--json", "fix", "it", "--json", "--", "-h"});
  auto m = sub_of(out);
  EXPECT_TRUE(m.get_flag("json"));
  EXPECT_EQ(m.remove_many<std::string>("words"), (std::vector<std::string>{"fix", "it", "--json", "--", "-h"}));

  auto escaped = parse({"task", "--", "-x", "is", "broken"});
  EXPECT_EQ(sub_of(escaped).remove_many<std::string>("words"), (std::vector<std::string>{"-x", "is", "broken"}));

  auto unknown = parse({"task", "-x", "is"});
  ASSERT_EQ(unknown.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(unknown.text.find("unexpected argument '-x' found"), std::string::npos);
}

// An empty message means the line must match. The conflict error names --dry-run first in
// whichever order the two flags come. When both repo and into are missing, they are listed in
// declaration order, one per line.
TEST(Parser, RulesBetweenArguments) {
  struct ParserCase {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  const std::vector<ParserCase> cases = {
      {{"rules", "--into", "d", "--repo", "r"}, ""},
      {{"rules", "--into", "d", "--template"}, ""},
      {{"rules", "--into", "d", "--repo", "r", "--dry-run", "--yes"},
       "the argument '--dry-run' cannot be used with '--yes'"},
      {{"rules", "--into", "d", "--repo", "r", "--yes", "--dry-run"},
       "the argument '--dry-run' cannot be used with '--yes'"},
      {{"rules", "--into", "d", "--repo", "r", "--project"},
       "the following required arguments were not provided:\n  --file <PATH>"},
      {{"rules", "--into", "d", "--repo", "r", "--project", "--file", "f"}, ""},
      {{"rules", "--into", "d"}, "the following required arguments were not provided:\n  --repo <REPO>"},
      {{"rules", "--repo", "r"}, "the following required arguments were not provided:\n  --into <DIR>"},
      {{"rules"}, "not provided:\n  --repo <REPO>\n  --into <DIR>\n"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(out.kind, ParseOutcome::Kind::Matched) << out.text;
    } else {
      ASSERT_EQ(out.kind, ParseOutcome::Kind::UsageError) << c.message;
      EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
      // Each error here carries the usage line of rules, not that of the root.
      EXPECT_NE(out.text.find("Usage: tool rules "), std::string::npos) << out.text;
    }
  }
}

// The global option can be given at the root, after the leaf in attached form, or between levels.
// In each case it reads as 1 at the leaf and also at the root once the subcommands are removed.
TEST(Parser, GlobalOptionAtAnyDepthVisibleEverywhere) {
  for (auto args : std::vector<std::vector<std::string>>{{"--log-format", "json", "group", "inner", "leaf"},
                                                        {"group", "inner", "leaf", "--log-format=json"},
                                                        {"group", "--log-format", "json", "inner", "leaf"}}) {
    auto out = parse(args);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Matched) << out.text;
    EXPECT_EQ(out.matches.leaf_path(), (std::vector<std::string>{"group", "inner", "leaf"}));
    auto group = out.matches.remove_subcommand();
    auto inner = group->second.remove_subcommand();
    auto leaf = inner->second.remove_subcommand();
    EXPECT_EQ(leaf->second.remove_one<int>("log_format"), 1);
    EXPECT_EQ(out.matches.remove_one<int>("log_format"), 1);
  }
  // A global flag of a group, given below it, reads the same at the group.
  auto out = parse({"group", "list", "--json"});
  ASSERT_EQ(out.kind, ParseOutcome::Kind::Matched) << out.text;
  auto group = out.matches.remove_subcommand();
  EXPECT_TRUE(group->second.get_flag("json"));
}

// A bare group that requires a subcommand prints its own help as a usage error with status 2. Once
// any argument is given, the error instead says a subcommand is required. A nested group with
// nothing after it shows its usage with no error line, and a misspelled name is unrecognized.
TEST(Parser, GroupWithoutArgumentsPrintsItsHelpAsUsageError) {
  auto bare = parse({"group"});
  ASSERT_EQ(bare.kind, ParseOutcome::Kind::UsageError);
  EXPECT_EQ(bare.exit_status(), 2);
  EXPECT_EQ(bare.text.rfind("A group\n\nUsage: tool group [OPTIONS] <COMMAND>\n", 0), 0u) << bare.text;

  auto with_flag = parse({"group", "--json"});
  ASSERT_EQ(with_flag.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(with_flag.text.find("error: a subcommand is required but one was not provided"), std::string::npos);

  auto nested = parse({"group", "inner"});
  ASSERT_EQ(nested.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(nested.text.find("Usage: tool group inner [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_EQ(nested.text.find("error:"), std::string::npos);

  auto unknown = parse({"group", "lst"});
  ASSERT_EQ(unknown.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(unknown.text.find("unrecognized subcommand 'lst'"), std::string::npos);
}

// Parent options must come before the subcommand name. After it they belong to serve, which has no
// --client, so the line is refused.
TEST(Parser, OptionalSubcommandWithParentOptionsBeforeIt) {
  auto none = parse({"serve-ish"});
  auto m = sub_of(none);
  EXPECT_FALSE(m.subcommand_name().has_value());
  EXPECT_EQ(m.remove_one<std::string>("client"), "stdio");

  auto before = parse({"serve-ish", "--client", "codex", "serve", "--allow-lan"});
  auto mb = sub_of(before);
  EXPECT_EQ(mb.subcommand_name(), "serve");
  EXPECT_EQ(mb.remove_one<std::string>("client"), "codex");

  auto after = parse({"serve-ish", "serve", "--client", "codex"});
  ASSERT_EQ(after.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(after.text.find("unexpected argument '--client' found"), std::string::npos);
}

// -h prints the short about and --help the long one. Only the root has a version, so -V under say
// is an unknown argument.
TEST(Parser, HelpAndVersion) {
  auto short_help = parse({"-h"});
  ASSERT_EQ(short_help.kind, ParseOutcome::Kind::Help);
  EXPECT_EQ(short_help.exit_status(), 0);
  EXPECT_EQ(short_help.text.rfind("Short about\n", 0), 0u);

  auto long_help = parse({"--help"});
  ASSERT_EQ(long_help.kind, ParseOutcome::Kind::Help);
  EXPECT_EQ(long_help.text.rfind("Long about of the tool\n", 0), 0u);

  auto sub_help = parse({"say", "--help"});
  ASSERT_EQ(sub_help.kind, ParseOutcome::Kind::Help);
  EXPECT_EQ(sub_help.text.rfind("Say things\n\nUsage: tool say [OPTIONS] <TARGET> [EXTRA]\n", 0), 0u) << sub_help.text;

  auto version = parse({"-V"});
  ASSERT_EQ(version.kind, ParseOutcome::Kind::Version);
  EXPECT_EQ(version.text, "tool 1.2.3\n");
  EXPECT_EQ(parse({"--version"}).text, "tool 1.2.3\n");

  auto sub_version = parse({"say", "x", "-V"});
  ASSERT_EQ(sub_version.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(sub_version.text.find("unexpected argument '-V' found"), std::string::npos);
}

// help as a subcommand, at the root or inside a group, prints the same text as --help on the named
// command. help on its own equals --help at the root.
TEST(Parser, HelpSubcommandPrintsTheNamedCommandsLongHelp) {
  auto direct = parse({"group", "inner", "--help"});
  auto via_root = parse({"help", "group", "inner"});
  auto via_group = parse({"group", "help", "inner"});
  ASSERT_EQ(via_root.kind, ParseOutcome::Kind::Help);
  ASSERT_EQ(via_group.kind, ParseOutcome::Kind::Help);
  EXPECT_EQ(via_root.text, direct.text);
  EXPECT_EQ(via_group.text, direct.text);
  EXPECT_EQ(parse({"help"}).text, parse({"--help"}).text);

  auto unknown = parse({"help", "nope"});
  ASSERT_EQ(unknown.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(unknown.text.find("unrecognized subcommand 'nope'"), std::string::npos);
}

// Hidden items parse normally, and the substring checks show that help never mentions them.
TEST(Parser, HiddenItemsAcceptedButNeverShown) {
  auto out = parse({"say", "x", "--secret", "s"});
  EXPECT_EQ(sub_of(out).remove_one<std::string>("secret"), "s");
  auto sub = parse({"group", "secret-sub"});
  EXPECT_EQ(sub.kind, ParseOutcome::Kind::Matched);

  const std::string say_help = parse({"say", "--help"}).text;
  EXPECT_EQ(say_help.find("secret"), std::string::npos);
  const std::string group_help = parse({"group", "--help"}).text;
  EXPECT_EQ(group_help.find("secret-sub"), std::string::npos);
  // The leading indent matches the row that lists list, so the visible subcommand is still shown.
  EXPECT_NE(group_help.find("  list "), std::string::npos);
}

// Help of say also lists the root's global --log-format with its possible values, and help of leaf
// shows group's global --json two levels down.
TEST(Parser, HelpShowsDefaultsPossibleValuesAndGlobals) {
  const std::string say_help = parse({"say", "-h"}).text;
  EXPECT_NE(say_help.find("-n, --lines <LINES>"), std::string::npos);
  EXPECT_NE(say_help.find("[default: 50]"), std::string::npos);
  EXPECT_NE(say_help.find("--log-format <FORMAT>  Log format [possible values: text, json]"), std::string::npos)
      << say_help;
  EXPECT_NE(say_help.find("--tag <TAGS>"), std::string::npos);
  const std::string leaf_help = parse({"group", "inner", "leaf", "-h"}).text;
  EXPECT_NE(leaf_help.find("--json"), std::string::npos);
}

// Enum values are matched by exact case, so JSON is refused and the possible values follow on the
// next line. A failed number parse adds a reason after the colon.
TEST(Parser, InvalidValuesNameTheArgument) {
  auto listed = parse({"--log-format", "JSON"});
  ASSERT_EQ(listed.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(listed.text.find("invalid value 'JSON' for '--log-format <FORMAT>'\n  [possible values: text, json]"),
            std::string::npos)
      << listed.text;

  auto reason = parse({"say", "x", "--lines", "ten"});
  ASSERT_EQ(reason.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(reason.text.find("invalid value 'ten' for '--lines <LINES>': "), std::string::npos) << reason.text;

  // The explicit length makes the value exactly the two bytes, and the invalid byte is echoed as
  // the UTF-8 replacement character.
  auto bytes = parse({"say", "x", "--note", std::string("a\xff", 2)});
  ASSERT_EQ(bytes.kind, ParseOutcome::Kind::UsageError);
  EXPECT_NE(bytes.text.find("invalid value 'a\xEF\xBF\xBD' for '--note <NOTE>'"), std::string::npos) << bytes.text;
}

// Pins the whole layout: the error line, a blank line, the subcommand's usage, a blank line, then
// the hint.
TEST(Parser, UsageErrorLayout) {
  auto out = parse({"say", "x", "--nope"});
  ASSERT_EQ(out.kind, ParseOutcome::Kind::UsageError);
  EXPECT_EQ(out.text,
            "error: unexpected argument '--nope' found\n\nUsage: tool say [OPTIONS] <TARGET> [EXTRA]\n\n"
            "For more information, try '--help'.\n");
}

// Each tree holds one mistake: a duplicate id, a long name that clashes with the built-in --help,
// a requirement that names an unknown id, a default its parser refuses, a required positional
// after an optional one, a subcommand named help, or a global id redefined below, which is
// reported with the subcommand name as prefix.
TEST(CommandTreeDefects, FindsMistakesInATree) {
  struct ParserCase {
    CommandSpec tree;
    std::string defect;
  };
  std::vector<ParserCase> cases;
  cases.push_back({CommandSpec("t").arg(ArgSpec::flag("a")).arg(ArgSpec::flag("a")), "id 'a' defined twice"});
  cases.push_back({CommandSpec("t").arg(ArgSpec::flag("help")), "long name '--help' used twice"});
  cases.push_back({CommandSpec("t").arg(ArgSpec::flag("a").requires_arg("b")), "names the unknown id 'b'"});
  cases.push_back({CommandSpec("t").arg(ArgSpec::option("n", u64_value()).with_default("x")),
                   "has a default its parser refuses"});
  cases.push_back({CommandSpec("t")
                       .arg(ArgSpec::positional("a", text_value()))
                       .arg(ArgSpec::positional("b", text_value()).make_required()),
                   "required positional 'b' follows an optional one"});
  cases.push_back({CommandSpec("t").subcommand(CommandSpec("help")), "subcommand 'help' defined twice or reserved"});
  cases.push_back({CommandSpec("t").arg(ArgSpec::flag("g").make_global()).subcommand(
                       CommandSpec("s").arg(ArgSpec::flag("g"))),
                   "s: id 'g' defined twice"});
  for (const auto& c : cases) {
    const auto defects = command_tree_defects(c.tree);
    ASSERT_FALSE(defects.empty()) << c.defect;
    // Only the first defect is checked, so each tree must report the intended mistake first.
    EXPECT_NE(defects.front().find(c.defect), std::string::npos) << defects.front();
  }
}

}  // namespace
}  // namespace qh

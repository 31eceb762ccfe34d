#pragma once
// The command tree as data: commands, their arguments, value parsers and the
// rules between arguments. The parser (cli/parser.h) reads a command line
// against it and the help renderer (cli/help.h) prints it; neither knows any
// particular command.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qh {

// One value an argument accepts from a fixed set. Help and the invalid-value
// error list the names of the visible values, never the aliases.
struct PossibleValue {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;
  bool hidden = false;
};

// Turns one raw argument (bytes as given) into a typed value, or refuses it
// with a reason. An argument's decoder reads exactly the type its parser
// stores.
struct ValueParser {
  std::function<Result<std::any>(std::string_view raw)> parse;
  // Non-empty for parsers with a fixed set of values.
  std::vector<PossibleValue> possible_values;
};

enum class ArgKind : uint8_t {
  Flag,        // takes no value; stores true when given, false otherwise
  Option,      // --name VALUE, --name=VALUE (and -n VALUE when it has a short form)
  Positional,  // a word in its place, in declaration order
};

struct ArgSpec {
  std::string id;
  ArgKind kind = ArgKind::Flag;
  std::string long_name;   // without "--"; options and flags only
  char short_name = 0;     // without "-"; 0 for none
  std::string value_name;  // shown as <VALUE_NAME>
  std::string help;
  ValueParser parser;      // options and positionals only
  bool required = false;
  std::optional<std::string> default_value;  // text, read by `parser` when absent
  bool repeatable = false;  // an option that may be given again, collecting values
  bool many = false;        // a positional taking one or more words
  bool trailing = false;    // a positional that, once started, takes every later word
  char delimiter = 0;       // each value is also split at this character
  bool hidden = false;      // accepted, never shown in help or usage
  bool global = false;      // also accepted by every command below this one
  std::vector<std::string> requires_ids;          // refused unless these are given too
  std::vector<std::string> conflicts_ids;         // refused together with any of these
  std::vector<std::string> required_unless_ids;   // required unless one of these is given

  // A switch; its long name is the id with '_' written as '-'.
  static ArgSpec flag(std::string id);
  // An option taking one value per occurrence; value name is the id in upper case.
  static ArgSpec option(std::string id, ValueParser parser);
  // A positional word; value name is the id in upper case.
  static ArgSpec positional(std::string id, ValueParser parser);

  // Each setter has a second form for a spec being built as a temporary, so
  // that chains hand it on by move: the whole tree is built at every start.
  ArgSpec& with_long(std::string name) & { long_name = std::move(name); return *this; }
  ArgSpec&& with_long(std::string name) && { return std::move(with_long(std::move(name))); }
  ArgSpec& with_short(char c) & { short_name = c; return *this; }
  ArgSpec&& with_short(char c) && { return std::move(with_short(c)); }
  ArgSpec& with_value_name(std::string name) & { value_name = std::move(name); return *this; }
  ArgSpec&& with_value_name(std::string name) && { return std::move(with_value_name(std::move(name))); }
  ArgSpec& with_help(std::string text) & { help = std::move(text); return *this; }
  ArgSpec&& with_help(std::string text) && { return std::move(with_help(std::move(text))); }
  ArgSpec& with_default(std::string text) & { default_value = std::move(text); return *this; }
  ArgSpec&& with_default(std::string text) && { return std::move(with_default(std::move(text))); }
  ArgSpec& make_required() & { required = true; return *this; }
  ArgSpec&& make_required() && { return std::move(make_required()); }
  ArgSpec& make_repeatable() & { repeatable = true; return *this; }
  ArgSpec&& make_repeatable() && { return std::move(make_repeatable()); }
  ArgSpec& make_many() & { many = true; return *this; }
  ArgSpec&& make_many() && { return std::move(make_many()); }
  ArgSpec& make_trailing() & { many = true; trailing = true; return *this; }
  ArgSpec&& make_trailing() && { return std::move(make_trailing()); }
  ArgSpec& with_delimiter(char c) & { delimiter = c; return *this; }
  ArgSpec&& with_delimiter(char c) && { return std::move(with_delimiter(c)); }
  ArgSpec& make_hidden() & { hidden = true; return *this; }
  ArgSpec&& make_hidden() && { return std::move(make_hidden()); }
  ArgSpec& make_global() & { global = true; return *this; }
  ArgSpec&& make_global() && { return std::move(make_global()); }
  ArgSpec& requires_arg(std::string other) & { requires_ids.push_back(std::move(other)); return *this; }
  ArgSpec&& requires_arg(std::string other) && { return std::move(requires_arg(std::move(other))); }
  ArgSpec& conflicts_with(std::string other) & { conflicts_ids.push_back(std::move(other)); return *this; }
  ArgSpec&& conflicts_with(std::string other) && { return std::move(conflicts_with(std::move(other))); }
  ArgSpec& required_unless(std::string other) & { required_unless_ids.push_back(std::move(other)); return *this; }
  ArgSpec&& required_unless(std::string other) && { return std::move(required_unless(std::move(other))); }

  bool takes_value() const { return kind != ArgKind::Flag; }
  // How messages and usage name the argument: "--note <NOTE>", "--dry-run",
  // "<TARGET>", "[AGENT]", "<AGENTS>...".
  std::string display() const;
};

struct CommandSpec {
  std::string name;
  std::string about;       // shown by -h and in the parent's list
  std::string long_about;  // shown by --help when set
  std::string version;     // the root only: enables -V and --version
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  // A required subcommand; given no arguments at all, the command prints its
  // help as a usage error instead.
  bool subcommand_required = false;
  bool hidden = false;

  CommandSpec() = default;
  explicit CommandSpec(std::string n) : name(std::move(n)) {}

  CommandSpec& with_about(std::string text) & { about = std::move(text); return *this; }
  CommandSpec&& with_about(std::string text) && { return std::move(with_about(std::move(text))); }
  CommandSpec& with_long_about(std::string text) & { long_about = std::move(text); return *this; }
  CommandSpec&& with_long_about(std::string text) && { return std::move(with_long_about(std::move(text))); }
  CommandSpec& with_version(std::string text) & { version = std::move(text); return *this; }
  CommandSpec&& with_version(std::string text) && { return std::move(with_version(std::move(text))); }
  CommandSpec& arg(ArgSpec a) & { args.push_back(std::move(a)); return *this; }
  CommandSpec&& arg(ArgSpec a) && { return std::move(arg(std::move(a))); }
  CommandSpec& subcommand(CommandSpec c) & { subcommands.push_back(std::move(c)); return *this; }
  CommandSpec&& subcommand(CommandSpec c) && { return std::move(subcommand(std::move(c))); }
  CommandSpec& require_subcommand() & { subcommand_required = true; return *this; }
  CommandSpec&& require_subcommand() && { return std::move(require_subcommand()); }
  CommandSpec& make_hidden() & { hidden = true; return *this; }
  CommandSpec&& make_hidden() && { return std::move(make_hidden()); }

  const CommandSpec* find_subcommand(std::string_view n) const;
  const ArgSpec* find_arg(std::string_view id) const;
};

// Mistakes in a tree that would otherwise surface as wrong parses: duplicate
// ids, names or subcommands, rules naming unknown ids, defaults their parser
// refuses, positionals in an order that cannot be parsed. Empty when sound.
std::vector<std::string> command_tree_defects(const CommandSpec& root);

}  // namespace qh

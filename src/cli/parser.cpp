/*
 * Parses a list of command-line words against a `CommandSpec` tree into nested `ArgMatches`, or
 * ends early with help text, version text or a usage error. `CommandLineParser` reads the words
 * once and pushes a `Level` for each subcommand it enters. Options are looked up from the
 * innermost level outward; values of global arguments go to one map shared by all levels, and all
 * others go to their own level's map. After the last word it checks that no subcommand is still
 * owed, validates each level, then builds one `ArgMatches` per level and nests them under the
 * root's.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "cli/help.h"
#include "core/text.h"

namespace qh {

// Matched, Help and Version exit with 0. A usage error, and any value outside the enumeration,
// falls out of the switch and gets 2.
int ParseOutcome::exit_status() const {
  switch (kind) {
    case Kind::Matched:
    case Kind::Help:
    case Kind::Version:
      return 0;
    case Kind::UsageError:
      break;
  }
  return 2;
}

// The usage line is rendered for the commands named by `path`, stopping at the first name the tree
// does not know.
std::string format_usage_error(const CommandSpec& root, const std::vector<std::string>& path,
                               std::string_view message, std::string_view bin_name) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     render_usage(command_chain(root, path), bin_name));
}

namespace {


// Words that may stand as a value after an option: anything not shaped like
// an option, and a lone "-".
bool usable_as_value(std::string_view word) { return word.empty() || word[0] != '-' || word == "-"; }

// Splits at every delimiter and keeps empty pieces: "a,,b" gives a, an empty piece and b, and ""
// gives one empty piece, because the loop also closes a piece at i == size. A zero delimiter means
// no splitting.
std::vector<std::string> split_at(std::string_view raw, char delimiter) {
  std::vector<std::string> out;
  if (!delimiter) {
    out.emplace_back(raw);
    return out;
  }
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == delimiter) {
      out.emplace_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// One parse of one command line; the levels are the commands entered so far.
class CommandLineParser {
 public:
  // Holds `root` and `args` by reference, so both must outlive the parser; parse_command_line
  // builds and runs it in one expression. The root level starts with an empty path.
  CommandLineParser(const CommandSpec& root, const std::vector<std::string>& args, std::string_view bin)
      : root_(root), args_(args), bin_(bin) {
    levels_.push_back(Level{&root, {}, 0, false, {}});
  }

  ParseOutcome run();

 private:
  using Occurrences = std::vector<std::vector<std::any>>;

  // `next_positional` counts the positionals already filled, in declaration order. `got_words`
  // records whether any word was read while this level was innermost. `given` maps an argument id
  // to its occurrences, each holding the values of one use.
  struct Level {
    const CommandSpec* cmd;
    std::vector<std::string> path;
    size_t next_positional = 0;
    bool got_words = false;
    std::map<std::string, Occurrences, std::less<>> given;
  };

  // An early end of the parse: help, version or a usage error.
  struct Stop {
    ParseOutcome::Kind kind;
    std::string text;
  };

  Level& level() { return levels_.back(); }
  Stop usage_error(std::string_view message) const {
    return Stop{ParseOutcome::Kind::UsageError, format_usage_error(root_, levels_.back().path, message, bin_)};
  }
  Stop help(const std::vector<std::string>& path, HelpForm form) const {
    return Stop{ParseOutcome::Kind::Help, render_help(command_chain(root_, path), bin_, form)};
  }

  // Only the root answers -V and --version; under a subcommand, those words are looked up as
  // ordinary arguments.
  bool has_version() const { return levels_.size() == 1 && !root_.version.empty(); }
  const ArgSpec* find_long(std::string_view name) const;
  const ArgSpec* find_short(char c) const;
  bool is_given(const ArgSpec& spec, const Level& at) const;
  Occurrences& slot_for(const ArgSpec& spec);

  std::optional<Stop> long_option(std::string_view body, size_t& i);
  std::optional<Stop> short_cluster(std::string_view token, size_t& i);
  std::optional<Stop> option_value(const ArgSpec& spec, std::optional<std::string_view> attached,
                                   std::string_view written, size_t& i);
  std::optional<Stop> word(const std::string& token, size_t& i);
  std::optional<Stop> help_subcommand(size_t i);
  std::optional<Stop> record(const ArgSpec& spec, std::string_view raw);
  std::optional<Stop> record_flag(const ArgSpec& spec);
  std::optional<Stop> validate(size_t index) const;
  ArgMatches build_matches();

  const CommandSpec& root_;
  const std::vector<std::string>& args_;
  std::string_view bin_;
  // This is never empty: the constructor pushes the root level and entries are only ever appended,
  // so level() and back() always have a target.
  std::vector<Level> levels_;
  // Values of global arguments, wherever on the line they were given.
  std::map<std::string, Occurrences, std::less<>> global_given_;
  bool escaped_ = false;             // after "--"
  const ArgSpec* trailing_ = nullptr;  // a trailing positional has started
};

// Searches from the innermost level outward. At the innermost level any option matches, but at
// outer levels only global ones do, so a command's own option shadows an ancestor's global option
// with the same name; find_short works the same way.
const ArgSpec* CommandLineParser::find_long(std::string_view name) const {
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    for (const auto& a : it->cmd->args) {
      if (a.kind == ArgKind::Positional || a.long_name != name) continue;
      if (it == levels_.rbegin() || a.global) return &a;
    }
  }
  return nullptr;
}

const ArgSpec* CommandLineParser::find_short(char c) const {
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    for (const auto& a : it->cmd->args) {
      if (a.kind == ArgKind::Positional || a.short_name != c) continue;
      if (it == levels_.rbegin() || a.global) return &a;
    }
  }
  return nullptr;
}

// A global argument counts as given at every level once it was used anywhere, since its values
// share one map.
bool CommandLineParser::is_given(const ArgSpec& spec, const Level& at) const {
  if (spec.global) return global_given_.count(spec.id) > 0;
  return at.given.count(spec.id) > 0;
}

CommandLineParser::Occurrences& CommandLineParser::slot_for(const ArgSpec& spec) {
  return spec.global ? global_given_[spec.id] : level().given[spec.id];
}

// A non-repeatable option may occur only once, but positionals are not limited here, so a `many`
// positional collects one occurrence per word. Each raw value is split at the delimiter and every
// piece is parsed: "a,b" with ',' becomes one occurrence holding two values. One refused piece
// fails the whole argument; the error lists the visible possible values when there are any, and
// the parser's own message otherwise.
std::optional<CommandLineParser::Stop> CommandLineParser::record(const ArgSpec& spec, std::string_view raw) {
  Occurrences& occ = slot_for(spec);
  if (!occ.empty() && spec.kind == ArgKind::Option && !spec.repeatable) {
    return usage_error(fmt::format("the argument '{}' cannot be used multiple times", spec.display()));
  }
  std::vector<std::any> values;
  for (const auto& piece : split_at(raw, spec.delimiter)) {
    auto parsed = spec.parser.parse(piece);
    if (!parsed.ok()) {
      std::string names;
      for (const auto& pv : spec.parser.possible_values) {
        if (pv.hidden) continue;
        if (!names.empty()) names += ", ";
        names += pv.name;
      }
      if (!names.empty()) {
        return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", utf8_lossy(piece),
                                       spec.display(), names));
      }
      return usage_error(
          fmt::format("invalid value '{}' for '{}': {}", utf8_lossy(piece), spec.display(), parsed.error().to_string()));
    }
    values.push_back(std::move(parsed).value());
  }
  occ.push_back(std::move(values));
  return std::nullopt;
}

// A flag may appear only once, whatever `repeatable` says, and stores a single `true`.
std::optional<CommandLineParser::Stop> CommandLineParser::record_flag(const ArgSpec& spec) {
  Occurrences& occ = slot_for(spec);
  if (!occ.empty()) {
    return usage_error(fmt::format("the argument '{}' cannot be used multiple times", spec.display()));
  }
  occ.push_back({std::any(true)});
  return std::nullopt;
}

// The value comes from the attached text, or else from the next word if that word does not look
// like an option, in which case `i` moves past it. For "--out -x", the error suggests "--out=-x";
// no tip is given at the end of the line or before "--".
std::optional<CommandLineParser::Stop> CommandLineParser::option_value(const ArgSpec& spec,
                                                                       std::optional<std::string_view> attached,
                                                                       std::string_view written, size_t& i) {
  if (attached) return record(spec, *attached);
  if (i < args_.size() && usable_as_value(args_[i])) return record(spec, args_[i++]);
  std::string message = fmt::format("a value is required for '{}' but none was supplied", spec.display());
  if (i < args_.size() && args_[i] != "--") {
    const std::string next = utf8_lossy(args_[i]);
    message += fmt::format("\n\n  tip: to pass '{}' as a value, use '{}={}'", next, written, next);
  }
  return usage_error(message);
}

// Splits at the first '=', so "--name=a=b" gives the value "a=b". "--help=x" and "--version=x"
// skip the built-ins and are looked up like any other name. A flag refuses any attached value,
// even the empty one from "--flag=".
std::optional<CommandLineParser::Stop> CommandLineParser::long_option(std::string_view body, size_t& i) {
  const size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  std::optional<std::string_view> attached;
  if (eq != std::string_view::npos) attached = body.substr(eq + 1);

  if (name == "help" && !attached) return help(level().path, HelpForm::Long);
  if (name == "version" && !attached && has_version()) {
    return Stop{ParseOutcome::Kind::Version, fmt::format("{} {}\n", root_.name, root_.version)};
  }
  const ArgSpec* spec = find_long(name);
  if (!spec) return usage_error(fmt::format("unexpected argument '--{}' found", utf8_lossy(name)));
  if (spec->kind == ArgKind::Flag) {
    if (attached) {
      return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     utf8_lossy(*attached), spec->display()));
    }
    return record_flag(*spec);
  }
  return option_value(*spec, attached, fmt::format("--{}", name), i);
}

// Reads a cluster letter by letter. In "-vo=x", v is a flag and o takes "x"; in "-ofile", o takes
// "file"; an option in the last position takes the next word. An 'h' anywhere in the cluster stops
// with the short help, even after earlier flags were recorded.
std::optional<CommandLineParser::Stop> CommandLineParser::short_cluster(std::string_view token, size_t& i) {
  for (size_t j = 1; j < token.size(); ++j) {
    const char c = token[j];
    if (c == 'h') return help(level().path, HelpForm::Short);
    if (c == 'V' && has_version()) {
      return Stop{ParseOutcome::Kind::Version, fmt::format("{} {}\n", root_.name, root_.version)};
    }
    const ArgSpec* spec = find_short(c);
    if (!spec) {
      const bool plain = is_printable_ascii(c);
      return usage_error(fmt::format("unexpected argument '{}' found",
                                     plain ? std::string{'-', c} : utf8_lossy(token)));
    }
    if (spec->kind == ArgKind::Flag) {
      if (auto stop = record_flag(*spec)) return stop;
      continue;
    }
    std::string_view rest = token.substr(j + 1);
    std::optional<std::string_view> attached;
    if (!rest.empty()) attached = rest[0] == '=' ? rest.substr(1) : rest;
    return option_value(*spec, attached, std::string{'-', c}, i);
  }
  return std::nullopt;
}

// Every word after "help" is read as a subcommand name below the current level, options included,
// so "help policy x" shows the long help of policy x. An unknown name is a usage error, shown with
// the path reached so far.
std::optional<CommandLineParser::Stop> CommandLineParser::help_subcommand(size_t i) {
  std::vector<std::string> path = level().path;
  const CommandSpec* cmd = level().cmd;
  for (; i < args_.size(); ++i) {
    const CommandSpec* sub = cmd->find_subcommand(args_[i]);
    if (!sub) {
      return Stop{ParseOutcome::Kind::UsageError,
                  format_usage_error(root_, path, fmt::format("unrecognized subcommand '{}'", utf8_lossy(args_[i])),
                                     bin_)};
    }
    cmd = sub;
    path.push_back(sub->name);
  }
  return help(path, HelpForm::Long);
}

std::optional<CommandLineParser::Stop> CommandLineParser::word(const std::string& token, size_t& i) {
  Level& here = level();
  // While a level has subcommands and "--" has not been seen, a word must name one of them or be
  // "help". Entering a subcommand pushes its level with the extended path.
  if (!here.cmd->subcommands.empty() && !escaped_) {
    if (token == "help") return help_subcommand(i);
    const CommandSpec* sub = here.cmd->find_subcommand(token);
    if (!sub) return usage_error(fmt::format("unrecognized subcommand '{}'", utf8_lossy(token)));
    std::vector<std::string> path = here.path;
    path.push_back(sub->name);
    levels_.push_back(Level{sub, std::move(path), 0, false, {}});
    return std::nullopt;
  }
  const ArgSpec* spec = nullptr;
  size_t seen = 0;
  // Picks the next_positional-th positional in declaration order. A `many` positional does not
  // advance the count, so it takes every later word.
  for (const auto& a : here.cmd->args) {
    if (a.kind != ArgKind::Positional) continue;
    if (seen++ == here.next_positional) {
      spec = &a;
      break;
    }
  }
  if (!spec) return usage_error(fmt::format("unexpected argument '{}' found", utf8_lossy(token)));
  if (!spec->many) ++here.next_positional;
  // Once a trailing positional starts, run() hands it every remaining word verbatim, including
  // words that begin with '-' and "--" itself.
  if (spec->trailing) trailing_ = spec;
  return record(*spec, token);
}

// Checks one level in three passes over its own arguments: conflicts, then arguments required
// outright or unless another is given, then arguments required by a given one. Ids resolve against
// this level's arguments and the global ones of this level and its ancestors; an id that resolves
// to nothing is ignored. An argument with a default is never missing. Missing arguments are
// collected, listed once each by display text, and reported together.
std::optional<CommandLineParser::Stop> CommandLineParser::validate(size_t index) const {
  const Level& at = levels_[index];
  std::vector<const ArgSpec*> scope;
  for (size_t k = 0; k <= index; ++k) {
    for (const auto& a : levels_[k].cmd->args) {
      if (k == index || a.global) scope.push_back(&a);
    }
  }
  auto lookup = [&](std::string_view id) -> const ArgSpec* {
    for (const ArgSpec* a : scope) {
      if (a->id == id) return a;
    }
    return nullptr;
  };
  auto fail = [&](std::string message) {
    return Stop{ParseOutcome::Kind::UsageError, format_usage_error(root_, at.path, message, bin_)};
  };

  for (const auto& a : at.cmd->args) {
    if (!is_given(a, at)) continue;
    for (const auto& other_id : a.conflicts_ids) {
      const ArgSpec* other = lookup(other_id);
      if (other && is_given(*other, at)) {
        return fail(fmt::format("the argument '{}' cannot be used with '{}'", a.display(), other->display()));
      }
    }
  }

  std::vector<std::string> missing;
  auto add_missing = [&](const ArgSpec& a) {
    const std::string shown = a.display();
    for (const auto& m : missing) {
      if (m == shown) return;
    }
    missing.push_back(shown);
  };
  for (const auto& a : at.cmd->args) {
    if (is_given(a, at) || a.default_value) continue;
    bool needed = a.required;
    // A non-empty unless list replaces `required`: the argument is needed unless at least one
    // listed argument was given.
    if (!a.required_unless_ids.empty()) {
      needed = true;
      for (const auto& other_id : a.required_unless_ids) {
        const ArgSpec* other = lookup(other_id);
        if (other && is_given(*other, at)) needed = false;
      }
    }
    if (needed) add_missing(a);
  }
  for (const auto& a : at.cmd->args) {
    if (!is_given(a, at)) continue;
    for (const auto& other_id : a.requires_ids) {
      const ArgSpec* other = lookup(other_id);
      if (other && !is_given(*other, at) && !other->default_value) add_missing(*other);
    }
  }
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + m;
    return fail(message);
  }
  return std::nullopt;
}

// Gives each level a slot for its own arguments and for every global declared at that level or
// above. A given argument copies its occurrences, an absent flag gets one `false`, and an absent
// argument with a default gets the parsed default pieces; anything else gets an empty slot. A
// default that its parser refuses goes to cli_defect.
ArgMatches CommandLineParser::build_matches() {
  auto fill = [](ArgMatches& m, const ArgSpec& spec, const Occurrences* given) {
    ArgMatches::Slot slot;
    slot.is_flag = spec.kind == ArgKind::Flag;
    if (given && !given->empty()) {
      slot.given = true;
      slot.occurrences = *given;
    } else if (slot.is_flag) {
      slot.occurrences.push_back({std::any(false)});
    } else if (spec.default_value) {
      std::vector<std::any> values;
      for (const auto& piece : split_at(*spec.default_value, spec.delimiter)) {
        auto parsed = spec.parser.parse(piece);
        if (!parsed.ok()) cli_defect(fmt::format("the default of '{}' is refused by its parser", spec.id));
        values.push_back(std::move(parsed).value());
      }
      slot.occurrences.push_back(std::move(values));
    }
    m.slots_[spec.id] = std::move(slot);
  };

  std::vector<ArgMatches> built(levels_.size());
  for (size_t k = 0; k < levels_.size(); ++k) {
    ArgMatches& m = built[k];
    m.path_ = levels_[k].path;
    for (size_t d = 0; d <= k; ++d) {
      for (const auto& a : levels_[d].cmd->args) {
        if (a.global) {
          auto it = global_given_.find(a.id);
          fill(m, a, it == global_given_.end() ? nullptr : &it->second);
        } else if (d == k) {
          auto it = levels_[k].given.find(a.id);
          fill(m, a, it == levels_[k].given.end() ? nullptr : &it->second);
        }
      }
    }
  }
  // Nests from the leaf upward, so each level is moved only after it already holds its own
  // subcommand, and the root's matches end up owning the whole chain. With one level the loop does
  // not run.
  for (size_t k = levels_.size() - 1; k > 0; --k) {
    built[k - 1].sub_name_ = levels_[k].cmd->name;
    built[k - 1].sub_ = std::make_unique<ArgMatches>(std::move(built[k]));
  }
  return std::move(built[0]);
}

ParseOutcome CommandLineParser::run() {
  auto stop_outcome = [](Stop s) {
    ParseOutcome out;
    out.kind = s.kind;
    out.text = std::move(s.text);
    return out;
  };

  size_t i = 0;
  while (i < args_.size()) {
    const std::string& token = args_[i++];
    // Marks the level that was innermost before the word is handled, so a level that read its
    // subcommand's name counts as having words.
    level().got_words = true;
    std::optional<Stop> stop;
    // The order matters: a trailing positional takes everything, "--" and option shapes are
    // recognised only before escaping, and a lone "-" falls through to a word.
    if (trailing_) {
      stop = record(*trailing_, token);
    } else if (!escaped_ && token == "--") {
      escaped_ = true;
    } else if (!escaped_ && token.starts_with("--")) {
      stop = long_option(std::string_view(token).substr(2), i);
    } else if (!escaped_ && token.size() > 1 && token[0] == '-') {
      stop = short_cluster(token, i);
    } else {
      stop = word(token, i);
    }
    if (stop) return stop_outcome(std::move(*stop));
  }

  const Level& leaf = levels_.back();
  // With no words at the owing level, as in "<bin> policy", the short help is returned as a usage
  // error with exit status 2. With some words, as in "<bin> policy --", the missing subcommand is
  // reported instead.
  if (leaf.cmd->subcommand_required) {
    if (!leaf.got_words) {
      return stop_outcome(Stop{ParseOutcome::Kind::UsageError, render_help(command_chain(root_, leaf.path), bin_, HelpForm::Short)});
    }
    return stop_outcome(usage_error("a subcommand is required but one was not provided"));
  }
  for (size_t k = 0; k < levels_.size(); ++k) {
    if (auto stop = validate(k)) return stop_outcome(std::move(*stop));
  }
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::Matched;
  out.matches = build_matches();
  return out;
}

ParseOutcome parse_command_line(const CommandSpec& root, const std::vector<std::string>& args,
                                std::string_view bin_name) {
  return CommandLineParser(root, args, bin_name).run();
}

}  // namespace qh

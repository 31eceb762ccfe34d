/*
 * Builds argument specs from an id and checks a whole command tree for mistakes before it is used.
 * check_command walks the tree depth-first. It carries the global arguments of every ancestor, so
 * each descendant counts their ids and names as already taken. It appends one readable message per
 * defect to a shared list instead of stopping at the first. command_tree_defects starts the walk
 * at the root with an empty path and no globals.
 */
#include "cli/command_spec.h"

#include <fmt/format.h>

#include <set>

namespace qh {

namespace {

// Only ASCII lower-case letters change: "dry_run" becomes "DRY_RUN".
std::string upper_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "dry_run" becomes "dry-run"; no other character is touched.
std::string kebab_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

ArgSpec ArgSpec::flag(std::string id) {
  ArgSpec a;
  // The long name is derived before id is moved from.
  a.long_name = kebab_id(id);
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  return a;
}

ArgSpec ArgSpec::option(std::string id, ValueParser parser) {
  ArgSpec a;
  a.long_name = kebab_id(id);
  a.value_name = upper_id(id);
  a.id = std::move(id);
  a.kind = ArgKind::Option;
  a.parser = std::move(parser);
  return a;
}

ArgSpec ArgSpec::positional(std::string id, ValueParser parser) {
  ArgSpec a;
  a.value_name = upper_id(id);
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.parser = std::move(parser);
  return a;
}

// Flags and options return early, so only positionals reach the bracket form: required "<TARGET>",
// optional "[AGENT]", with "..." added when it takes many words.
std::string ArgSpec::display() const {
  switch (kind) {
    case ArgKind::Flag:
      return "--" + long_name;
    case ArgKind::Option:
      return fmt::format("--{} <{}>", long_name, value_name);
    case ArgKind::Positional:
      break;
  }
  std::string out = required ? "<" + value_name + ">" : "[" + value_name + "]";
  if (many) out += "...";
  return out;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view n) const {
  for (const auto& c : subcommands) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

namespace {

// Checks run on without stopping, so one argument can add several messages.
void check_arg(const std::string& where, const ArgSpec& a, std::vector<std::string>& out) {
  auto defect = [&](std::string_view what) { out.push_back(fmt::format("{}: argument '{}' {}", where, a.id, what)); };
  if (a.id.empty()) defect("has an empty id");
  if (a.kind == ArgKind::Flag) {
    if (a.parser.parse || a.default_value || a.many || a.delimiter || a.repeatable) {
      defect("is a switch but takes values");
    }
  } else if (!a.parser.parse) {
    defect("takes a value but has no value parser");
  }
  if (a.kind == ArgKind::Positional) {
    if (!a.long_name.empty() || a.short_name || a.repeatable || a.global) {
      defect("is positional but has option settings");
    }
  } else {
    if (a.long_name.empty()) defect("has no long name");
    if (a.many || a.trailing) defect("is an option; use repeatable instead of many");
  }
  if (a.required && a.default_value) defect("is required and has a default");
  if (a.default_value && a.parser.parse) {
    // A delimited default is split exactly at each delimiter, keeping empty pieces. For "a,b,"
    // with ',' the pieces are "a", "b" and "", and each must pass the parser. An empty default
    // yields one empty piece.
    std::vector<std::string> pieces;
    if (a.delimiter) {
      size_t start = 0;
      const std::string& d = *a.default_value;
      for (size_t i = 0; i <= d.size(); ++i) {
        if (i == d.size() || d[i] == a.delimiter) {
          pieces.push_back(d.substr(start, i - start));
          start = i + 1;
        }
      }
    } else {
      pieces.push_back(*a.default_value);
    }
    for (const auto& p : pieces) {
      auto parsed = a.parser.parse(p);
      if (!parsed.ok()) defect(fmt::format("has a default its parser refuses: {}", parsed.error().to_string()));
    }
  }
  std::set<std::string> names;
  for (const auto& pv : a.parser.possible_values) {
    if (!names.insert(pv.name).second) defect(fmt::format("lists the possible value '{}' twice", pv.name));
  }
}

void check_command(const CommandSpec& cmd, const std::string& path, std::vector<const ArgSpec*> globals,
                   std::vector<std::string>& out) {
  // The root is reported by its own name; deeper commands by the space-joined path below the root,
  // such as "policy mode".
  const std::string where = path.empty() ? cmd.name : path;
  std::set<std::string> ids, longs;
  // -h and --help are reserved, and with a version also -V and --version, so an argument reusing
  // them is reported as used twice.
  std::set<char> shorts = {'h'};
  longs.insert("help");
  if (!cmd.version.empty()) {
    shorts.insert('V');
    longs.insert("version");
  }
  auto add_names = [&](const ArgSpec& a) {
    if (!ids.insert(a.id).second) out.push_back(fmt::format("{}: id '{}' defined twice", where, a.id));
    if (a.kind != ArgKind::Positional && !longs.insert(a.long_name).second) {
      out.push_back(fmt::format("{}: long name '--{}' used twice", where, a.long_name));
    }
    if (a.short_name && !shorts.insert(a.short_name).second) {
      out.push_back(fmt::format("{}: short name '-{}' used twice", where, a.short_name));
    }
  };
  // Inherited globals are counted first, so a local argument that reuses an ancestor global's id
  // or name is reported at this command.
  for (const ArgSpec* g : globals) add_names(*g);
  for (const auto& a : cmd.args) {
    check_arg(where, a, out);
    add_names(a);
  }
  // Rules are checked only after all ids, inherited globals included, are collected, so a rule may
  // name an argument declared later or a global from above.
  for (const auto& a : cmd.args) {
    for (const auto* list : {&a.requires_ids, &a.conflicts_ids, &a.required_unless_ids}) {
      for (const auto& other : *list) {
        if (!ids.count(other)) {
          out.push_back(fmt::format("{}: argument '{}' names the unknown id '{}'", where, a.id, other));
        }
      }
    }
  }

  // Positionals in declaration order may not follow one that takes many words, and a required one
  // may not follow an optional one.
  bool seen_optional = false, seen_many = false, has_positional = false;
  for (const auto& a : cmd.args) {
    if (a.kind != ArgKind::Positional) continue;
    has_positional = true;
    if (seen_many) out.push_back(fmt::format("{}: positional '{}' follows one that takes many words", where, a.id));
    if (a.required && seen_optional) {
      out.push_back(fmt::format("{}: required positional '{}' follows an optional one", where, a.id));
    }
    seen_optional = seen_optional || !a.required;
    seen_many = seen_many || a.many;
  }
  if (has_positional && !cmd.subcommands.empty()) {
    out.push_back(fmt::format("{}: has both positionals and subcommands", where));
  }

  // "help" is reserved as a subcommand name.
  std::set<std::string> sub_names = {"help"};
  // globals is this call's own copy, so globals declared here reach only this command's
  // descendants and never its siblings.
  for (const auto& a : cmd.args) {
    if (a.global) globals.push_back(&a);
  }
  for (const auto& sub : cmd.subcommands) {
    if (!sub_names.insert(sub.name).second) {
      out.push_back(fmt::format("{}: subcommand '{}' defined twice or reserved", where, sub.name));
    }
    // Only the root may carry a version.
    if (!sub.version.empty()) out.push_back(fmt::format("{}: subcommand '{}' has a version", where, sub.name));
    check_command(sub, path.empty() ? sub.name : path + " " + sub.name, globals, out);
  }
}

}  // namespace

std::vector<std::string> command_tree_defects(const CommandSpec& root) {
  std::vector<std::string> out;
  check_command(root, "", {}, out);
  return out;
}

}  // namespace qh

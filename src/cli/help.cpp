/*
 * Renders usage lines and help pages for a command reached by walking the spec tree from the root.
 * `command_chain` turns a name path into the list of specs. `visible_args` gathers the leaf's own
 * unhidden arguments and the unhidden global ones of its ancestors, and both `render_usage` and
 * `render_help` read that list. Help pages are built as titled sections of two-column rows, which
 * `write_section` aligns on the widest left column.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>

namespace qh {

std::vector<const CommandSpec*> command_chain(const CommandSpec& root, const std::vector<std::string>& path) {
  // The chain always starts with the root, so it is never empty. For the path {"policy", "nope",
  // "x"}, with no "nope" under policy, the chain is root, policy.
  std::vector<const CommandSpec*> chain = {&root};
  for (const auto& name : path) {
    const CommandSpec* sub = chain.back()->find_subcommand(name);
    if (!sub) break;
    chain.push_back(sub);
  }
  return chain;
}

namespace {

// The arguments a command accepts, as help shows them: its own, then those
// made global above it.
std::vector<const ArgSpec*> visible_args(const std::vector<const CommandSpec*>& chain) {
  std::vector<const ArgSpec*> out;
  for (const auto& a : chain.back()->args) {
    if (!a.hidden) out.push_back(&a);
  }
  // Counts down from the leaf's parent to the root: with three specs, k takes 1 and then 0, and
  // with the root alone the loop does not run. The leaf's own global arguments were already taken
  // above, so they appear only once.
  for (size_t k = chain.size() - 1; k-- > 0;) {
    for (const auto& a : chain[k]->args) {
      if (a.global && !a.hidden) out.push_back(&a);
    }
  }
  return out;
}

struct Row {
  std::string left;
  std::string right;
  std::vector<std::string> below;  // further lines under the description
};

void write_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& r : rows) {
    std::string line = "  " + r.left;
    // Pads each description to start two columns past the widest left text. With lefts "a" and
    // "abc", "a" gets 4 spaces and both descriptions start at column 7; `below` lines use width +
    // 4 spaces, so they land in that same column.
    if (!r.right.empty()) line += std::string(width - r.left.size() + 2, ' ') + r.right;
    out += line + "\n";
    for (const auto& b : r.below) out += std::string(width + 4, ' ') + b + "\n";
  }
}

Row arg_row(const ArgSpec& a, bool long_form) {
  Row row;
  if (a.kind == ArgKind::Positional) {
    row.left = a.display();
  } else {
    // Four spaces stand in for a missing "-x, " so that long names line up, as in "-v, --verbose"
    // above "    --log-format <FORMAT>".
    row.left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string(4, ' ');
    row.left += "--" + a.long_name;
    if (a.takes_value()) row.left += fmt::format(" <{}>", a.value_name);
  }
  std::vector<std::string> parts;
  if (!a.help.empty()) parts.push_back(a.help);
  if (a.default_value) parts.push_back(fmt::format("[default: {}]", *a.default_value));
  std::string names;
  bool described = false;
  for (const auto& pv : a.parser.possible_values) {
    if (pv.hidden) continue;
    if (!names.empty()) names += ", ";
    names += pv.name;
    described = described || !pv.help.empty();
  }
  if (!names.empty()) parts.push_back(fmt::format("[possible values: {}]", names));
  for (const auto& p : parts) {
    if (!row.right.empty()) row.right += " ";
    row.right += p;
  }
  // Per-value lines appear only in the long form, and only when at least one shown value has help
  // text; in that case a value without help still gets a plain "- name" line.
  if (long_form && described) {
    for (const auto& pv : a.parser.possible_values) {
      if (pv.hidden) continue;
      row.below.push_back(pv.help.empty() ? "- " + pv.name : fmt::format("- {}: {}", pv.name, pv.help));
    }
  }
  return row;
}

}  // namespace

std::string render_usage(const std::vector<const CommandSpec*>& chain, std::string_view bin_name) {
  std::string out(bin_name);
  for (size_t k = 1; k < chain.size(); ++k) out += " " + chain[k]->name;
  const auto args = visible_args(chain);
  // [OPTIONS] appears when any visible non-positional argument is optional. Required options
  // follow it one by one, then every positional in declaration order.
  const bool optional_options = std::any_of(args.begin(), args.end(), [](const ArgSpec* a) {
    return a->kind != ArgKind::Positional && !a->required;
  });
  if (optional_options) out += " [OPTIONS]";
  for (const ArgSpec* a : args) {
    if (a->kind != ArgKind::Positional && a->required) out += fmt::format(" {}", a->display());
  }
  for (const ArgSpec* a : args) {
    if (a->kind == ArgKind::Positional) out += fmt::format(" {}", a->display());
  }
  const CommandSpec& leaf = *chain.back();
  // A required subcommand shows as <COMMAND>, and an optional one as [COMMAND], even when every
  // subcommand is hidden.
  if (leaf.subcommand_required) {
    out += " <COMMAND>";
  } else if (!leaf.subcommands.empty()) {
    out += " [COMMAND]";
  }
  return out;
}

std::string render_help(const std::vector<const CommandSpec*>& chain, std::string_view bin_name, HelpForm form) {
  const bool long_form = form == HelpForm::Long;
  const CommandSpec& leaf = *chain.back();
  std::string out;
  const std::string& about = long_form && !leaf.long_about.empty() ? leaf.long_about : leaf.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + render_usage(chain, bin_name) + "\n";

  std::vector<Row> commands;
  for (const auto& sub : leaf.subcommands) {
    if (!sub.hidden) commands.push_back(Row{sub.name, sub.about, {}});
  }
  // The built-in "help" row is added whenever the leaf has subcommands, hidden or not, so a leaf
  // whose subcommands are all hidden lists only this row.
  if (!leaf.subcommands.empty()) {
    commands.push_back(Row{"help", "Print this message or the help of the given subcommand(s)", {}});
  }
  write_section(out, "Commands", commands);

  std::vector<Row> positionals, options;
  for (const ArgSpec* a : visible_args(chain)) {
    (a->kind == ArgKind::Positional ? positionals : options).push_back(arg_row(*a, long_form));
  }
  std::string help_text = "Print help";
  if (!leaf.long_about.empty()) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back(Row{"-h, --help", help_text, {}});
  if (!leaf.version.empty()) options.push_back(Row{"-V, --version", "Print version", {}});
  write_section(out, "Arguments", positionals);
  write_section(out, "Options", options);
  return out;
}

}  // namespace qh

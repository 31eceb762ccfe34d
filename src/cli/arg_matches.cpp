/*
 * Out-of-line parts of ArgMatches: the subcommand accessors, the presence and switch queries, and
 * the slot lookup they all go through. A lookup of an id the command never defined aborts through
 * cli_defect, and so does a value read with the wrong type, because these are defects in the tree
 * or a decoder and not user errors.
 */
#include "cli/arg_matches.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qh {

void cli_defect(std::string_view message) {
  std::fprintf(stderr, "quillhart: internal error in the command line: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::abort();
}

std::optional<std::string_view> ArgMatches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_name_);
}

// Moves the name and the nested result out and resets both, so a second call, and subcommand_name
// afterwards, report no subcommand.
std::optional<std::pair<std::string, ArgMatches>> ArgMatches::remove_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out(std::move(sub_name_), std::move(*sub_));
  sub_.reset();
  sub_name_.clear();
  return out;
}

ArgMatches::Slot& ArgMatches::slot(std::string_view id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) cli_defect(fmt::format("the command does not define the argument '{}'", id));
  return it->second;
}

const ArgMatches::Slot& ArgMatches::slot(std::string_view id) const {
  auto it = slots_.find(id);
  if (it == slots_.end()) cli_defect(fmt::format("the command does not define the argument '{}'", id));
  return it->second;
}

// Only non-empty occurrences count, so after a remove_* call clears the slot this is false even
// though given still reports the command line.
bool ArgMatches::contains(std::string_view id) const {
  for (const auto& occ : slot(id).occurrences) {
    if (!occ.empty()) return true;
  }
  return false;
}

bool ArgMatches::given(std::string_view id) const { return slot(id).given; }

bool ArgMatches::get_flag(std::string_view id) const {
  const Slot& s = slot(id);
  if (!s.is_flag) cli_defect(fmt::format("the argument '{}' is not a switch", id));
  return s.given;
}

void ArgMatches::wrong_type(std::string_view id) {
  cli_defect(fmt::format("the argument '{}' was read as another type than its parser makes", id));
}

}  // namespace qh

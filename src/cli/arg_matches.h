#pragma once
// The parse result of one command: the typed values of each argument id and
// the chosen subcommand with its own parse result. Decoders take values out
// of it as they read them.

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh {

// A programming defect in the tree or a decoder (an id read with the wrong
// type, an id the command does not define): reported and the process aborts.
[[noreturn]] void cli_defect(std::string_view message);

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  // Command names from the root to this command ("policy", "mode").
  const std::vector<std::string>& path() const { return path_; }
  // The path of the deepest command chosen at or below this one.
  const std::vector<std::string>& leaf_path() const { return sub_ ? sub_->leaf_path() : path_; }

  // The chosen subcommand's name, or nothing.
  std::optional<std::string_view> subcommand_name() const;
  // Takes the chosen subcommand out with its own parse result.
  std::optional<std::pair<std::string, ArgMatches>> remove_subcommand();

  // True when the id holds a value (given, or from its default).
  bool contains(std::string_view id) const;
  // True when the id was given on the command line (not only defaulted).
  bool given(std::string_view id) const;
  // A switch: true when given.
  bool get_flag(std::string_view id) const;

  // Takes out the single value of an id; nothing when it has none.
  template <typename T>
  std::optional<T> remove_one(std::string_view id) {
    Slot& s = slot(id);
    std::optional<T> out;
    for (auto& occ : s.occurrences) {
      if (occ.empty()) continue;
      out = std::move(*cast<T>(id, occ.front()));
      break;
    }
    s.occurrences.clear();
    return out;
  }

  // Takes out every value of an id, in command-line order.
  template <typename T>
  std::vector<T> remove_many(std::string_view id) {
    Slot& s = slot(id);
    std::vector<T> out;
    for (auto& occ : s.occurrences) {
      for (auto& v : occ) out.push_back(std::move(*cast<T>(id, v)));
    }
    s.occurrences.clear();
    return out;
  }

  // Takes out every value of an id, grouped per occurrence.
  template <typename T>
  std::vector<std::vector<T>> remove_occurrences(std::string_view id) {
    Slot& s = slot(id);
    std::vector<std::vector<T>> out;
    for (auto& occ : s.occurrences) {
      auto& group = out.emplace_back();
      for (auto& v : occ) group.push_back(std::move(*cast<T>(id, v)));
    }
    s.occurrences.clear();
    return out;
  }

 private:
  friend class CommandLineParser;

  struct Slot {
    bool is_flag = false;
    bool given = false;
    std::vector<std::vector<std::any>> occurrences;
  };

  Slot& slot(std::string_view id);
  const Slot& slot(std::string_view id) const;

  template <typename T>
  static T* cast(std::string_view id, std::any& v) {
    T* p = std::any_cast<T>(&v);
    if (!p) wrong_type(id);
    return p;
  }
  [[noreturn]] static void wrong_type(std::string_view id);

  std::vector<std::string> path_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::string sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

}  // namespace qh

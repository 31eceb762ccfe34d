#pragma once
// Git's ignore rules, read from .gitignore-style files, for the walk that
// shows the brain a checkout's files: `*`, `?`, `[...]`, `**`, anchoring by a
// slash, a trailing `/` for directories and `!` to take a path back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

class IgnoreRules {
 public:
  // Adds the patterns of one file's text; `base` is the path, relative to
  // the walk's root and "/"-separated, of the directory the file applies to
  // ("" for the root). Later rules win over earlier ones.
  void add(std::string_view base, std::string_view text);
  // Adds the patterns of a file in a directory above the root, where the
  // root is at `root_below` (relative to that directory).
  void add_above(std::string_view root_below, std::string_view text);
  // Adds the patterns of a file when it can be read.
  void add_file(std::string_view base, const std::filesystem::path& file);
  // Whether the path (relative to the root, "/"-separated) is ignored.
  bool ignored(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    std::string base;
    std::string above;  // the root's path below the file's directory, for files above the root
    std::vector<std::string> segments;  // the pattern split at "/"
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path below base
  };
  std::vector<Rule> rules_;
};

// Whether one glob (`*`, `?`, `[...]`, `**` segments) matches a "/"-separated
// path whole; `*` and `?` never match a "/".
bool ignore_glob_matches(std::string_view pattern, std::string_view path);

}  // namespace qh

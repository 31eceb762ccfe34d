#pragma once
// An ordered list of the program's own regular expressions (RE2), searched
// in one pass: which is the first pattern, in list order, found anywhere in
// a text. The lists are fixed in the program, so a pattern that does not
// compile is a programming error and ends the process with its message.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace qh {

// How the patterns read a text: as UTF-8 (`.` is one character), or byte by
// byte (for patterns that only spell ASCII and must see every byte).
enum class PatternEncoding { Utf8, Latin1 };

// Compiles one pattern of the program; aborts with its message when it does
// not compile.
std::unique_ptr<re2::RE2> compile_fixed_pattern(std::string_view pattern,
                                                PatternEncoding encoding = PatternEncoding::Utf8);

class PatternList {
 public:
  explicit PatternList(const std::vector<std::string_view>& patterns,
                       PatternEncoding encoding = PatternEncoding::Utf8);
  ~PatternList();
  PatternList(const PatternList&) = delete;
  PatternList& operator=(const PatternList&) = delete;

  size_t size() const { return patterns_.size(); }
  const re2::RE2& pattern(size_t i) const { return *patterns_[i]; }

  // The lowest index among the patterns that match somewhere in `text`: the
  // same answer as trying them one by one in order, from one scan of the
  // text. Safe to call from several threads at once.
  std::optional<size_t> first_match(std::string_view text) const;

 private:
  struct Set;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  std::unique_ptr<Set> set_;
};

}  // namespace qh

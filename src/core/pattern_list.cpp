/*
 * Each pattern is compiled twice, once on its own and once into a single unanchored RE2::Set, with
 * the same options. first_match scans the text once through the set and takes the smallest
 * matching index. When the set's automaton runs out of memory on a text, it tries the single
 * patterns in list order instead. Any pattern that fails to compile in either form is printed to
 * standard error and the process aborts.
 */
#include "core/pattern_list.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qh {

namespace {

// Room for the lazily built automata of case-folded patterns, so that long
// texts stay on the fast path.
constexpr int64_t kMaxMem = int64_t{16} << 20;

RE2::Options options_for(PatternEncoding encoding) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The same budget applies to every single pattern and to the combined set.
  opts.set_max_mem(kMaxMem);
  if (encoding == PatternEncoding::Latin1) opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}

[[noreturn]] void fail(std::string_view pattern, const std::string& error) {
  std::fprintf(stderr, "quillhart: built-in pattern does not compile: %.*s: %s\n", static_cast<int>(pattern.size()),
               pattern.data(), error.c_str());
  std::abort();
}

}  // namespace

struct PatternList::Set {
  explicit Set(const RE2::Options& opts) : set(opts, RE2::UNANCHORED) {}
  RE2::Set set;
};

std::unique_ptr<re2::RE2> compile_fixed_pattern(std::string_view pattern, PatternEncoding encoding) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options_for(encoding));
  if (!re->ok()) fail(pattern, re->error());
  return re;
}

PatternList::PatternList(const std::vector<std::string_view>& patterns, PatternEncoding encoding)
    : set_(std::make_unique<Set>(options_for(encoding))) {
  for (std::string_view p : patterns) {
    // Patterns are appended in list order, so index i in patterns_ matches the index that Add
    // returns for the set.
    patterns_.push_back(compile_fixed_pattern(p, encoding));
    std::string error;
    if (set_->set.Add(re2::StringPiece(p.data(), p.size()), &error) < 0) fail(p, error);
  }
  // The set can only be searched after Compile, which has to run after the last Add.
  if (!set_->set.Compile()) fail("(pattern set)", "out of memory");
}

PatternList::~PatternList() = default;

std::optional<size_t> PatternList::first_match(std::string_view text) const {
  // An empty list returns at once, before any search of the set.
  if (patterns_.empty()) return std::nullopt;
  const re2::StringPiece piece(text.data(), text.size());
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  // hits may hold several indices; the lowest one is the answer in list order.
  if (set_->set.Match(piece, &hits, &info)) {
    return static_cast<size_t>(*std::min_element(hits.begin(), hits.end()));
  }
  // A false result with no error kind set means that no pattern matched.
  if (info.kind == RE2::Set::kNoError) return std::nullopt;
  // The combined automaton ran out of room on this text: each pattern on its
  // own, in order, gives the same answer.
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (RE2::PartialMatch(piece, *patterns_[i])) return i;
  }
  return std::nullopt;
}

}  // namespace qh

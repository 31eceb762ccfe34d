/*
 * Implements gitignore-style matching. add parses ignore text into Rule records (negated,
 * directory-only, anchored, segments) tagged with a base directory, or through add_above with the
 * root's path below an outer directory. ignored checks the rules from the last added to the first,
 * and the first match decides, so later and deeper files override earlier ones. Patterns and paths
 * are split at "/". ignore_segments_match handles "**" across segments, and ignore_segment_matches
 * handles "*", "?", brackets and backslash escapes within one segment.
 */
#include "dot/run/ignore_rules.h"

#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"

namespace qh {

namespace {

constexpr size_t kIgnoreFileMaxBytes = 4 * 1024 * 1024;

// Empty segments are kept: "a//b" gives "a", "", "b"; "a/" gives "a", ""; "" gives one empty
// segment. The "<=" is what lets a trailing slash produce the final empty segment.
std::vector<std::string> ignore_split_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// One bracket expression at pattern[p] (just after "["): whether `c`
// matches, and where the expression ends; false for `end` when unclosed.
bool ignore_class_matches(std::string_view pattern, size_t& p, char c, bool& closed) {
  // A leading '!' or '^' negates. The first character after it is taken literally even when it is
  // ']', so "[]a]" matches ']' or 'a'.
  size_t i = p;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // A range needs a '-' that is not followed by ']', so "[a-]" matches 'a' or '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) {
        hi = pattern[i + 3];
        ++i;
      }
      i += 2;
    }
    // Compared as unsigned bytes, so bytes above 0x7F order after ASCII.
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi)) {
      matched = true;
    }
    ++i;
  }
  // Unclosed when the pattern ran out before ']'; p then points past the end, and callers use it
  // only when closed.
  closed = i < pattern.size();
  p = i + 1;
  return matched != negate;
}

// One path segment against one pattern segment (no "/" in either).
bool ignore_segment_matches(std::string_view pattern, std::string_view text) {
  // Backtracking wildcard match: star_p and star_t remember the last '*', and on a mismatch the
  // star takes one more text character and matching resumes. For example, "a*c" against "abbc"
  // fails 'c' at both b's, then matches at index 3.
  size_t p = 0;
  size_t t = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        star_p = p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        size_t after = p + 1;
        bool closed = false;
        const bool hit = ignore_class_matches(pattern, after, text[t], closed);
        if (closed) {
          if (hit) {
            p = after;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else {
        char literal = pc;
        size_t width = 1;
        // A lone trailing backslash matches a literal backslash.
        if (pc == '\\' && p + 1 < pattern.size()) {
          literal = pattern[p + 1];
          width = 2;
        }
        if (literal == text[t]) {
          p += width;
          ++t;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ignore_segments_match(const std::vector<std::string>& pattern, size_t pi, const std::vector<std::string>& path,
                           size_t ti) {
  if (pi == pattern.size()) return ti == path.size();
  if (pattern[pi] == "**") {
    if (pi + 1 == pattern.size()) return ti < path.size();  // "a/**" matches what is inside a (an empty last segment: "a/")
    for (size_t skip = ti; skip <= path.size(); ++skip) {
      if (ignore_segments_match(pattern, pi + 1, path, skip)) return true;
    }
    return false;
  }
  if (ti == path.size() || !ignore_segment_matches(pattern[pi], path[ti])) return false;
  return ignore_segments_match(pattern, pi + 1, path, ti + 1);
}

}  // namespace

bool ignore_glob_matches(std::string_view pattern, std::string_view path) {
  return ignore_segments_match(ignore_split_segments(pattern), 0, ignore_split_segments(path), 0);
}

void IgnoreRules::add(std::string_view base, std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    // Lines of files with CRLF endings lose their '\r' here.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    Rule rule;
    rule.base = std::string(base);
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Anchored when any '/' remains after the trailing one was stripped, a leading one included:
    // "/build" and "a/b" are anchored, while "build" matches at any depth.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    rule.segments = ignore_split_segments(line);
    rules_.push_back(std::move(rule));
  }
}

void IgnoreRules::add_above(std::string_view root_below, std::string_view text) {
  const size_t first = rules_.size();
  add("", text);
  // These rules were written relative to an outer directory, so the root's path below it is stored
  // and put in front of each path when it is matched.
  for (size_t i = first; i < rules_.size(); ++i) rules_[i].above = std::string(root_below);
}

void IgnoreRules::add_file(std::string_view base, const std::filesystem::path& file) {
  std::error_code ec;
  // A missing or non-regular file is skipped without a log line, so a directory with no .gitignore
  // adds nothing.
  if (!std::filesystem::is_regular_file(file, ec)) return;
  auto text = read_file_limited(file, kIgnoreFileMaxBytes, FinalLink::Follow);
  if (!text.ok()) {
    QH_LOG_DEBUG("ignore file {} not read: {}", file.string(), text.error().to_string());
    return;
  }
  add(base, *text);
}

bool IgnoreRules::ignored(std::string_view path, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& rule = *it;
    if (rule.dir_only && !is_dir) continue;
    std::string joined;
    std::string_view below = path;
    if (!rule.above.empty()) {
      joined = rule.above + "/" + std::string(path);
      below = joined;
    } else if (!rule.base.empty()) {
      // Base rules apply only to paths strictly below base: base "src" covers "src/a" but not
      // "src" or "srcx/a".
      if (!path.starts_with(rule.base) || path.size() <= rule.base.size() || path[rule.base.size()] != '/') continue;
      below = path.substr(rule.base.size() + 1);
    }
    std::vector<std::string> segments = ignore_split_segments(below);
    // An unanchored rule has one segment, which is compared only with the path's last segment, so
    // "*.o" hits "a/b/c.o".
    bool hit = rule.anchored ? ignore_segments_match(rule.segments, 0, segments, 0)
                             : rule.segments.size() == 1 && ignore_segment_matches(rule.segments[0], segments.back());
    // Git asks about a directory as "dir/", which a trailing "/**" takes.
    if (!hit && rule.anchored && is_dir && rule.segments.back() == "**") {
      segments.emplace_back();
      hit = ignore_segments_match(rule.segments, 0, segments, 0);
    }
    // A negated hit un-ignores the path; when no rule hits, the path is not ignored.
    if (hit) return !rule.negated;
  }
  return false;
}

}  // namespace qh

/*
 * Indexes a program's --help text by flag, mapping each flag to the option line that names it, and
 * tests whether a word occurs there as a whole token. Lines are read once into HelpLine records.
 * The shallowest option indent then sets how deep an option line may sit, and each kept line's
 * flag column is matched for flags.
 */
#include "provider_driver/help_flags.h"

#include <re2/re2.h>

#include <limits>
#include <vector>

#include "base/never_destroyed.h"
#include "core/text.h"

namespace qh {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

const RE2& flag_pattern() {
  // A flag must start the text or follow a space or comma; "-p, --print <text>" yields -p and
  // --print.
  static const NeverDestroyed<RE2> re(R"((?:^|[ ,])(-{1,2}[A-Za-z][A-Za-z0-9_-]*))");
  return *re;
}

struct HelpLine {
  std::string_view trimmed;
  size_t indent = 0;
  bool option = false;
};

}  // namespace

std::map<std::string, std::string> help_flag_index(std::string_view help) {
  std::vector<HelpLine> lines;
  for (std::string_view line : text_lines(help)) {
    HelpLine h;
    h.trimmed = trim(line);
    h.indent = h.trimmed.empty() ? line.size() : static_cast<size_t>(h.trimmed.data() - line.data());
    h.option = h.trimmed.size() >= 2 && h.trimmed[0] == '-' && (h.trimmed[1] == '-' || is_ascii_alnum(h.trimmed[1]));
    lines.push_back(h);
  }

  size_t shallowest = std::numeric_limits<size_t>::max();
  for (const auto& h : lines) {
    if (h.option && h.indent < shallowest) shallowest = h.indent;
  }
  // Option lines more than four columns deeper than the shallowest one are ignored: with options
  // at 2, those indented past 6 are dropped.
  const size_t limit = shallowest == std::numeric_limits<size_t>::max() ? 4 : shallowest + 4;

  std::map<std::string, std::string> index;
  const RE2& re = flag_pattern();
  for (const auto& h : lines) {
    if (!h.option || h.indent > limit) continue;
    std::string_view head = h.trimmed;
    // The flag column ends at the first double space, so flags quoted in the description are not
    // indexed.
    if (const size_t gap = head.find("  "); gap != std::string_view::npos) head = head.substr(0, gap);

    std::vector<std::string> flags;
    re2::StringPiece whole(head.data(), head.size());
    re2::StringPiece groups[2];
    size_t at = 0;
    while (at <= head.size() && re.Match(whole, at, head.size(), RE2::UNANCHORED, groups, 2)) {
      flags.emplace_back(groups[1].data(), groups[1].size());
      const size_t end = static_cast<size_t>(groups[0].data() - head.data()) + groups[0].size();
      // Advancing by at least one keeps the loop moving even if a match ended where it began.
      at = end > at ? end : at + 1;
    }
    // Clearing first means a flag named again on a later line maps to that later line alone.
    for (const auto& f : flags) index[f].clear();
    for (const auto& f : flags) {
      index[f].append(h.trimmed);
      index[f] += '\n';
    }
  }
  return index;
}

bool help_text_has_token(std::string_view text, std::string_view token) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_word_char(text[j])) ++j;
    // Only whole runs of letters, digits, '_' and '-' are compared, so the token --json is not
    // found in --json-output.
    if (text.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

}  // namespace qh

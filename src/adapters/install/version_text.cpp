/*
 * Turns the text an agent printed for `--version` into a version string, with one rule per agent
 * kind. The rule is the first or last whitespace-separated word, the whole trimmed output, or the
 * first dotted number. It also reads the leading major number of a version string and refuses
 * values that overflow.
 */
#include "adapters/install/version_text.h"

#include <vector>

#include "core/text.h"

namespace qh {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Words are split on ASCII whitespace only, and all-blank text gives nothing.
std::optional<std::string_view> first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  if (i == s.size()) return std::nullopt;
  size_t j = i;
  while (j < s.size() && !is_ascii_space(s[j])) ++j;
  return s.substr(i, j - i);
}

std::optional<std::string_view> last_word(std::string_view s) {
  size_t j = s.size();
  while (j > 0 && is_ascii_space(s[j - 1])) --j;
  if (j == 0) return std::nullopt;
  size_t i = j;
  while (i > 0 && !is_ascii_space(s[i - 1])) --i;
  return s.substr(i, j - i);
}

std::string or_unknown(std::optional<std::string_view> v) {
  if (!v || v->empty()) return "unknown";
  return std::string(*v);
}

}  // namespace

// For "tool 1.2 build 3.10.4-rc", the run "1.2" has one dot and is passed over, and "3.10.4" is
// returned. A run such as "1.2.3." that ends in a dot fails.
std::optional<std::string> first_dotted_version(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    size_t dots = 0;
    while (j < text.size() && (is_digit(text[j]) || text[j] == '.')) {
      if (text[j] == '.') ++dots;
      ++j;
    }
    // Here j is past i, since text[i] is a digit, so text[j - 1] is in range.
    if (dots >= 2 && is_digit(text[j - 1])) return std::string(text.substr(i, j - i));
    // Every later start inside this run ends at the same place with no more
    // dots, so none of them can succeed either.
    i = j;
  }
  return std::nullopt;
}

std::string extract_agent_version(AgentKind agent, std::string_view out, std::string_view err) {
  // The two streams are joined with no separator, output first. Claude, Codex and OpenCode read
  // the output alone.
  const std::string both = std::string(out) + std::string(err);
  switch (agent) {
    case AgentKind::Claude: return or_unknown(first_word(out));
    case AgentKind::Codex: return or_unknown(last_word(out));
    case AgentKind::OpenCode: return or_unknown(trim(out));
    case AgentKind::Copilot:
    case AgentKind::Muse:
    case AgentKind::Kilo:
    case AgentKind::Kimi:
    case AgentKind::Grok: {
      auto v = first_dotted_version(both);
      return v ? *v : std::string("unknown");
    }
    case AgentKind::Agy:
    case AgentKind::Pi:
    case AgentKind::Goose:
    case AgentKind::Hermes: return or_unknown(last_word(both));
  }
  return "unknown";
}

std::optional<unsigned long long> parse_leading_version_major(std::string_view version) {
  size_t i = 0;
  while (i < version.size() && !is_digit(version[i])) ++i;
  if (i == version.size()) return std::nullopt;
  unsigned long long v = 0;
  for (; i < version.size() && is_digit(version[i]); ++i) {
    const unsigned d = static_cast<unsigned>(version[i] - '0');
    // Checks that v * 10 + d still fits before computing it; a number too large for unsigned long
    // long gives nothing.
    if (v > (~0ULL - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace qh

#include "limits/terminal_escapes.h"

#include <re2/re2.h>

#include <memory>

#include "base/never_destroyed.h"
#include "core/pattern_list.h"

namespace qh {

namespace {

struct EscapePatterns {
  std::unique_ptr<RE2> redraw;
  std::unique_ptr<RE2> escape;
};

// Byte by byte: the patterns spell only ASCII, and an escape must be seen
// and removed whatever bytes surround it.
const EscapePatterns& escape_patterns() {
  static const NeverDestroyed<EscapePatterns> patterns(EscapePatterns{
      compile_fixed_pattern(R"(\x1b\[[0-9;?]*[GHfJK])", PatternEncoding::Latin1),
      compile_fixed_pattern(R"(\x1b(?:\[[0-9;?]*[A-Za-z]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[()][A-Za-z0-9]|[=>]))",
                            PatternEncoding::Latin1),
  });
  return *patterns;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  std::string out(text);
  if (text.find('\x1b') == std::string_view::npos) return out;
  const EscapePatterns& p = escape_patterns();
  RE2::GlobalReplace(&out, *p.redraw, "\n");
  if (out.find('\x1b') != std::string::npos) RE2::GlobalReplace(&out, *p.escape, "");
  return out;
}

}  // namespace qh

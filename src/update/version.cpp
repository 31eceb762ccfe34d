/*
 * Parses, prints and orders MAJOR.MINOR.PATCH versions; parse_version splits the text on dots and
 * hands each piece to version_part.
 */
#include "update/version.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qh {

namespace {

// One part of a version text as a number, or nothing when it breaks the rules.
std::optional<uint64_t> version_part(std::string_view part) {
  // Nine digits at most keep each part below one billion, so the accumulation below cannot
  // overflow. The next check refuses "01" but lets a lone "0" pass.
  if (part.empty() || part.size() > 9) return std::nullopt;
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

AppError version_error(std::string_view text) {
  return AppError(fmt::format("version must be MAJOR.MINOR.PATCH, got {}", escape_control_chars(text)));
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  uint64_t parts[3] = {0, 0, 0};
  size_t count = 0;
  std::string_view rest = text;
  while (true) {
    const size_t dot = rest.find('.');
    const auto part = version_part(rest.substr(0, dot));
    if (!part || count == 3) return version_error(text);
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != 3) return version_error(text);
  return Version{parts[0], parts[1], parts[2]};
}

std::string version_display(const Version& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

Version own_version() {
  static const Version v = [] {
    auto parsed = parse_version(QUILLHART_VERSION);
    // An unparsable built-in version falls back to 0.0.0, and the static initializer computes this
    // only once.
    return parsed.ok() ? *parsed : Version{};
  }();
  return v;
}

}  // namespace qh

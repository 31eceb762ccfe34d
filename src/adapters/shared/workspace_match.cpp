/*
 * Decides whether recorded paths name the workspace, and turns file URIs into local paths.
 * WorkspaceMatcher resolves the workspace once and caches the answer for each recorded path, so a
 * path repeated across many session files is resolved only once. The cache changes even through
 * const calls. file_uri_to_path accepts only an empty or localhost host and percent-decodes the
 * path; any other text comes back unchanged as a path.
 */
#include "adapters/shared/workspace_match.h"

#include <string>

#include "core/paths.h"
#include "core/text.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 < size requires both hex digits to be present; "%2F" gives "/", but "%zz" or a
    // trailing "%4" stays as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Characters a URL host may hold (a registered name or a bracketed address).
bool valid_host(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '[' || c == ']' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool same_workspace_path(const fs::path& recorded, const fs::path& workspace) {
  return paths_same_resolved(recorded, workspace);
}

WorkspaceMatcher::WorkspaceMatcher(const fs::path& workspace)
    : workspace_(workspace), resolved_(resolve_absolute_path(workspace)) {}

bool WorkspaceMatcher::names(const fs::path& recorded) const {
  // The cache is keyed by the recorded text, so two spellings of one directory are each resolved
  // once.
  const auto known = answers_.find(recorded.native());
  if (known != answers_.end()) return known->second;
  // Both sides are resolved to absolute form before they are compared component by component.
  const bool same = paths_equal_by_components(resolve_absolute_path(recorded), resolved_);
  answers_.emplace(recorded.native(), same);
  return same;
}

bool path_is_within_twin(const fs::path& a, const fs::path& b) {
  return path_components_strictly_below(resolve_absolute_path(a), resolve_absolute_path(b));
}

fs::path file_uri_to_path(std::string_view text) {
  constexpr std::string_view kScheme = "file:";
  // The scheme matches in any case; text without it is taken as a plain path.
  if (text.size() < kScheme.size() || ascii_lower(text.substr(0, kScheme.size())) != kScheme) {
    return fs::path(std::string(text));
  }
  std::string_view rest = text.substr(kScheme.size());
  // Query and fragment are not part of the path.
  const size_t stop = rest.find_first_of("?#");
  if (stop != std::string_view::npos) rest = rest.substr(0, stop);
  std::string_view path_part;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!valid_host(host)) return fs::path(std::string(text));
    if (!host.empty() && ascii_lower(host) != "localhost") return fs::path(std::string(text));
    path_part = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (!rest.empty() && rest.front() == '/') {
    // "file:/a" has no authority and names /a directly.
    path_part = rest;
  } else {
    // "file:x" names /x, as URL parsers read a file URL without a slash.
    std::string p(1, '/');
    p.append(percent_decode(rest));
    return fs::path(p);
  }
  return fs::path(percent_decode(path_part));
}

}  // namespace qh

#include "core/paths.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/data_home.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// The components without the empty ones a trailing or doubled separator
// leaves behind, so "a/b/", "a//b" and "a/b" agree.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// True when `outer`'s components are the leading ones of `inner`.
bool leads_with(const std::vector<fs::path>& inner, const std::vector<fs::path>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool is_tilde_alone(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "~") return false;
  for (++it; it != p.end(); ++it) {
    if (!it->empty()) return false;
  }
  return true;
}

}  // namespace

fs::path expand_tilde_path(const fs::path& p) {
  if (is_tilde_alone(p)) return home_dir_or_root();
  const std::string& s = p.native();
  if (s.size() >= 2 && s[0] == '~' && s[1] == '/') {
    // Extra separators after "~/" must not turn the rest into an absolute
    // path that would replace the home directory in the join.
    const size_t rest = s.find_first_not_of('/', 2);
    fs::path home = home_dir_or_root();
    if (rest == std::string::npos) return home;
    return home / s.substr(rest);
  }
  return p;
}

fs::path normalize_path_lexically(const fs::path& p) {
  fs::path out;
  // Components of `out` in order, to know whether the last one is a name
  // that a ".." may remove.
  std::vector<fs::path> parts;
  bool rooted = false;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      rooted = true;
      parts.clear();
      continue;
    }
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path keeps a leading ".." rather than losing where it
        // points; at the root ".." stays at the root.
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  if (rooted) out = "/";
  for (const auto& c : parts) out /= c;
  return out;
}

fs::path absolute_lexically(const fs::path& p) {
  if (p.native().starts_with('/')) return p;
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  if (ec) base = "/";
  return normalize_path_lexically(p.empty() ? base : base / p);
}

fs::path expand_tilde_absolute_path(const fs::path& p) {
  return normalize_path_lexically(absolute_lexically(expand_tilde_path(p)));
}

fs::path resolve_absolute_path(const fs::path& p) {
  fs::path expanded = expand_tilde_path(p);
  if (!expanded.native().starts_with('/')) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) expanded = cwd / expanded;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(expanded, ec);
  if (!ec) return canonical;
  return normalize_path_lexically(expanded);
}

bool paths_equal_by_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool paths_equal_ignoring_dots(const fs::path& a, const fs::path& b) {
  auto without_dots = [](const fs::path& p) {
    std::vector<fs::path> out = components(p);
    if (out.size() > 1) out.erase(std::remove(out.begin() + 1, out.end(), fs::path(".")), out.end());
    return out;
  };
  return without_dots(a) == without_dots(b);
}

bool paths_same_resolved_tilde(const fs::path& a, const fs::path& b) {
  return paths_equal_ignoring_dots(absolute_lexically(a), expand_tilde_path(b));
}

bool path_components_strictly_below(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  return in.size() > out.size() && leads_with(in, out);
}

bool paths_same_resolved(const fs::path& a, const fs::path& b) {
  return paths_equal_by_components(resolve_absolute_path(a), resolve_absolute_path(b));
}

bool path_is_within(const fs::path& inner, const fs::path& outer) {
  return leads_with(components(resolve_absolute_path(inner)), components(resolve_absolute_path(outer)));
}

}  // namespace qh

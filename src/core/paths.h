#pragma once
// Path resolution that never fails: "~", relative paths, "..", symbolic
// links and paths that do not exist yet all come out in one comparable form.

#include <filesystem>

namespace qh {

// "~" (alone or with trailing separators) gives the home directory; "~/x"
// gives home/x; anything else is returned unchanged.
std::filesystem::path expand_tilde_path(const std::filesystem::path& p);
// Tilde-expanded, made absolute against the current directory, canonical when
// every component exists, else lexically normalised.
std::filesystem::path resolve_absolute_path(const std::filesystem::path& p);
// A relative path made absolute against the current directory (the root
// when that cannot be read; an empty path gives the directory itself) and
// normalised lexically; an absolute path as it is. No link is followed and
// "~" is not expanded.
std::filesystem::path absolute_lexically(const std::filesystem::path& p);
// Tilde-expanded, made absolute against the current directory and
// normalised lexically; symbolic links are not resolved.
std::filesystem::path expand_tilde_absolute_path(const std::filesystem::path& p);
// Removes "." and applies ".." textually. A leading ".." of a relative path
// is kept ("../a" stays "../a"); ".." at the root stays at the root.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& p);
// Lexical comparisons, component by component, touching no file system; empty
// components (a trailing or repeated separator) make no difference.
bool paths_equal_by_components(const std::filesystem::path& a, const std::filesystem::path& b);
// The same, and a "." component after the first makes no difference either
// ("/srv/./app" equals "/srv/app"); ".." stays a component of its own.
bool paths_equal_ignoring_dots(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` has every component of `outer` as its leading part and at
// least one more.
bool path_components_strictly_below(const std::filesystem::path& inner, const std::filesystem::path& outer);
// True when both resolve to the same path, component by component.
bool paths_same_resolved(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `a` made absolute (absolute_lexically) and `b` with a leading "~"
// expanded are the same path by paths_equal_ignoring_dots. No link is
// resolved: a session's directory against a project path, say.
bool paths_same_resolved_tilde(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` (resolved) equals or lies below `outer` (resolved).
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace qh

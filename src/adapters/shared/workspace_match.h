#pragma once
// Deciding whether a directory an agent recorded is the workspace asked about.

#include <filesystem>
#include <string_view>

namespace qh {

// Equal component by component; empty components (a trailing or repeated
// separator) make no difference.
bool paths_equal_by_components(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` has every component of `outer` as its leading part and at
// least one more (empty components ignored).
bool path_components_strictly_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

// "~" expanded from HOME, made absolute against the current directory,
// canonicalised, or normalised lexically where canonicalising fails.
std::filesystem::path resolve_absolute_path_adapters(const std::filesystem::path& p);

// True when the recorded path and the workspace resolve to the same path.
bool same_workspace_path(const std::filesystem::path& recorded, const std::filesystem::path& workspace);

// The workspace resolved once, for testing many recorded paths against it.
class WorkspaceMatcher {
 public:
  explicit WorkspaceMatcher(const std::filesystem::path& workspace);
  bool names(const std::filesystem::path& recorded) const;
  const std::filesystem::path& workspace() const { return workspace_; }

 private:
  std::filesystem::path workspace_;
  std::filesystem::path resolved_;
};

// True when `a` lies strictly inside `b`, both resolved like user paths.
bool path_is_within_twin(const std::filesystem::path& a, const std::filesystem::path& b);

// A "file:" URL with an empty or "localhost" host becomes its percent-decoded
// path; any other text is taken as a path unchanged.
std::filesystem::path file_uri_to_path(std::string_view text);

}  // namespace qh

#pragma once
// Deciding whether a directory an agent recorded is the workspace asked about.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qh {

// True when the recorded path and the workspace resolve to the same path.
bool same_workspace_path(const std::filesystem::path& recorded, const std::filesystem::path& workspace);

// The workspace resolved once, for testing many recorded paths against it.
// Each distinct recorded path is resolved once too: a store of thousands of
// sessions usually names a handful of directories. Meant for one search by
// one thread; not to be shared between threads.
class WorkspaceMatcher {
 public:
  explicit WorkspaceMatcher(const std::filesystem::path& workspace);
  bool names(const std::filesystem::path& recorded) const;
  const std::filesystem::path& workspace() const { return workspace_; }

 private:
  std::filesystem::path workspace_;
  std::filesystem::path resolved_;
  mutable std::unordered_map<std::string, bool> answers_;
};

// True when `a` lies strictly inside `b`, both resolved like user paths.
bool path_is_within_twin(const std::filesystem::path& a, const std::filesystem::path& b);

// A "file:" URL with an empty or "localhost" host becomes its percent-decoded
// path; any other text is taken as a path unchanged.
std::filesystem::path file_uri_to_path(std::string_view text);

}  // namespace qh

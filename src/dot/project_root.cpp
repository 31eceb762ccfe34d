/*
 * Finds the git checkout a directory belongs to and vets a project path a client passed.
 * dot_resolve_project_path refuses a path that is itself a symlink, then asks git_repo_root for
 * the top level. It resolves that top level and requires it to match one of the allowed roots. It
 * then refuses when the subdirectory the task assistant writes into, or any direct entry of it, is
 * a symlink. git_repo_root turns every git failure into nothing plus a debug log, so the caller
 * reports only "not inside a git repository".
 */
#include "dot/project_root.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "process_group/git_command.h"

namespace qh {

namespace {

// Time limit in seconds that run_git gets for the rev-parse call.
constexpr uint64_t kGitRepoRootTimeoutSecs = 5;

// Uses lstat, so the link itself is examined and not its target. A missing path or a failing lstat
// counts as not a link.
bool project_root_is_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> git_repo_root(const std::filesystem::path& dir) {
  auto git = find_git();
  if (!git.ok()) {
    QH_LOG_DEBUG("no git for the checkout of {}: {}", display_path(dir), git.error().to_string());
    return std::nullopt;
  }
  auto out = run_git(*git, dir, {"rev-parse", "--show-toplevel"}, kGitRepoRootTimeoutSecs);
  if (!out.ok()) {
    QH_LOG_DEBUG("git rev-parse in {} failed: {}", display_path(dir), out.error().to_string());
    return std::nullopt;
  }
  if (out->exit_code() != 0) {
    QH_LOG_DEBUG("{} is not in a git checkout (git exited with {})", display_path(dir), out->exit_code().value_or(-1));
    return std::nullopt;
  }
  // Trimmed because git ends its output with a line feed; untrimmed, the text would not name the
  // directory.
  const std::filesystem::path root(std::string(trim(out->out)));
  std::error_code ec;
  // An is_directory error only sets ec and yields false, so it is refused the same way as a
  // non-directory.
  if (root.empty() || !std::filesystem::is_directory(root, ec)) {
    QH_LOG_DEBUG("git named {} as the top level of {}, not a directory", display_path(root), display_path(dir));
    return std::nullopt;
  }
  return root;
}

ControlError dot_symlink_write_error(const std::filesystem::path& path) {
  return ControlError{ControlErrorCode::Denied,
                      fmt::format("{} is a symlink; dot only writes inside the project", display_path(path))};
}

std::variant<std::filesystem::path, ControlError> dot_resolve_project_path(
    std::string_view path, const std::vector<std::filesystem::path>& allowed_roots) {
  const std::filesystem::path given{std::string(path)};
  // Only the final component is examined, and this happens before git runs.
  if (project_root_is_link(given)) {
    return ControlError{ControlErrorCode::Denied, fmt::format("{} is a symlink; pass the real project path", path)};
  }
  const auto found = git_repo_root(given);
  if (!found) {
    return ControlError{ControlErrorCode::NotFound, fmt::format("{} is not inside a git repository", path)};
  }
  // Made absolute before the comparison; paths_same_resolved compares it with each allowed root in
  // turn until one matches.
  const std::filesystem::path root = resolve_absolute_path(*found);
  bool known = false;
  for (const auto& allowed : allowed_roots) {
    if (paths_same_resolved(root, allowed)) {
      known = true;
      break;
    }
  }
  if (!known) {
    return ControlError{ControlErrorCode::NotFound,
                        fmt::format("{} is not a Quillhart project; open it in Quillhart first", display_path(root))};
  }
  // Nothing the task assistant writes into may lead out of the project.
  const std::filesystem::path own = root / ".quillhart";
  if (project_root_is_link(own)) return dot_symlink_write_error(own);
  std::error_code ec;
  // Only direct entries are examined, not deeper levels. When the directory is missing, ec is set
  // at once and the loop never runs. A listing error stops the loop and is only logged, so the
  // root is still returned.
  for (std::filesystem::directory_iterator it(own, ec), end; !ec && it != end; it.increment(ec)) {
    if (project_root_is_link(it->path())) return dot_symlink_write_error(it->path());
  }
  if (ec) QH_LOG_DEBUG("{} not listed to the end: {}", display_path(own), ec.message());
  return root;
}

}  // namespace qh

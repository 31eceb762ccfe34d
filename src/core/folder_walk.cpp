#include "core/folder_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// One step of a walk: a name to look up in the folder reached so far, or
// the end of what the link `name` points at.
struct WalkStep {
  std::string name;
  bool link_end = false;
};

// Puts the parts of `path` in front of the steps still to take, in order.
void walk_before(std::deque<WalkStep>& steps, const fs::path& path) {
  std::deque<WalkStep> parts;
  for (const fs::path& part : path) parts.push_back({part.string()});
  steps.insert(steps.begin(), parts.begin(), parts.end());
}

Result<UniqueFd> folder_for_lookup(int dir_fd, const char* name) {
  UniqueFd fd(platform::open_folder_for_lookup(dir_fd, name));
  if (!fd.valid()) return AppError::from_errno(errno);
  return fd;
}

}  // namespace

Result<std::string> read_link_at(int dir_fd, const std::string& name) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target, sizeof target);
  if (n < 0) return AppError::from_errno(errno);
  if (static_cast<size_t>(n) >= sizeof target) return AppError::from_errno(ENAMETOOLONG);
  return std::string(target, static_cast<size_t>(n));
}

Result<UniqueFd> open_folder_walked(int at_fd, const fs::path& path, const FolderNamePassed& passed) {
  QH_TRY_ASSIGN(here, folder_for_lookup(at_fd, "."));
  std::deque<WalkStep> steps;
  walk_before(steps, path);
  int links = 0;
  while (!steps.empty()) {
    const WalkStep step = std::move(steps.front());
    steps.pop_front();
    if (step.link_end) {
      struct stat reached {};
      if (::fstat(here.get(), &reached) != 0) return AppError::from_errno(errno);
      passed(step.name, reached);
      continue;
    }
    if (step.name.empty() || step.name == ".") continue;  // a trailing slash, or no step at all
    if (step.name == "/") {
      QH_TRY_ASSIGN(root, folder_for_lookup(AT_FDCWD, "/"));
      here = std::move(root);
      continue;
    }
    struct stat entry {};
    if (::fstatat(here.get(), step.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return AppError::from_errno(errno);
    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinks) return AppError::from_errno(ELOOP);
      QH_TRY_ASSIGN(target, read_link_at(here.get(), step.name));
      steps.push_front({step.name, true});
      walk_before(steps, target);
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) return AppError::from_errno(ENOTDIR);
    // Opened without following: a link put there since it was looked at
    // fails the walk rather than leading elsewhere.
    QH_TRY_ASSIGN(next, folder_for_lookup(here.get(), step.name.c_str()));
    here = std::move(next);
    if (step.name == "..") continue;
    struct stat reached {};
    if (::fstat(here.get(), &reached) != 0) return AppError::from_errno(errno);
    passed(step.name, reached);
  }
  UniqueFd dir(::openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return AppError::from_errno(errno);
  return dir;
}

}  // namespace qh

#include "core/folder_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "core/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// What an error of a walk that saw a name change under it carries.
struct WalkSawChange {};

// One step still to take: a name to look up in the folder reached so far,
// or the end of what the link `name` points at.
struct PendingStep {
  std::string name;
  bool typed = true;
  bool link_end = false;
};

// Puts the parts of `path` in front of the steps still to take, in order.
void walk_before(std::deque<PendingStep>& steps, const fs::path& path, bool typed) {
  std::deque<PendingStep> parts;
  for (const fs::path& part : path) parts.push_back({part.string(), typed});
  steps.insert(steps.begin(), parts.begin(), parts.end());
}

Result<UniqueFd> folder_for_lookup(int dir_fd, const char* name) {
  UniqueFd fd(platform::open_folder_for_lookup(dir_fd, name));
  if (!fd.valid()) return AppError::from_errno(errno);
  return fd;
}


// Opens the folder `name` in `dir_fd`, which a look a moment ago found to be
// the folder `looked_at`, and tells what it led to. Opened without
// following: a link put there since fails the walk rather than leading
// elsewhere, and so does anything else that took the name meanwhile.
Result<UniqueFd> enter_folder(int dir_fd, const std::string& name, const struct stat& looked_at, struct stat& reached) {
  UniqueFd next(platform::open_folder_for_lookup(dir_fd, name.c_str()));
  if (!next.valid()) {
    const int err = errno;
    // No folder stands there any more: a link or a file took its place.
    if (err == ENOTDIR || err == ELOOP) return folder_walk_change();
    return AppError::from_errno(err);
  }
  if (::fstat(next.get(), &reached) != 0) return AppError::from_errno(errno);
  if (!same_file(reached, looked_at)) return folder_walk_change();
  return next;
}

}  // namespace

Result<std::string> read_link_at(int dir_fd, const std::string& name) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target, sizeof target);
  if (n < 0) return AppError::from_errno(errno);
  if (static_cast<size_t>(n) >= sizeof target) return AppError::from_errno(ENAMETOOLONG);
  return std::string(target, static_cast<size_t>(n));
}

bool folder_walk_saw_change(const AppError& error) { return error.payload<WalkSawChange>() != nullptr; }

AppError folder_walk_change() {
  return AppError("the path changed while it was being opened").with_payload(WalkSawChange{});
}

Result<UniqueFd> open_folder_walked(int at_fd, const fs::path& path, const FolderStepTaken& taken) {
  QH_TRY_ASSIGN(here, folder_for_lookup(at_fd, "."));
  std::deque<PendingStep> steps;
  walk_before(steps, path, /*typed=*/true);
  int links = 0;
  while (!steps.empty()) {
    const PendingStep step = std::move(steps.front());
    steps.pop_front();
    if (step.link_end) {
      struct stat reached {};
      if (::fstat(here.get(), &reached) != 0) return AppError::from_errno(errno);
      taken({.kind = FolderStep::Kind::kLinkEnd, .name = step.name, .typed = step.typed, .folder_fd = here.get()},
            reached);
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
      if (++links > kMaxLinksFollowed) return AppError::from_errno(ELOOP);
      auto target = read_link_at(here.get(), step.name);
      if (!target.ok()) {
        // Not a link any more: something else took its name.
        if (target.error().os_error() == EINVAL) return folder_walk_change();
        return std::move(target).error();
      }
      steps.push_front({step.name, step.typed, true});
      walk_before(steps, target.value(), /*typed=*/false);
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) return AppError::from_errno(ENOTDIR);
    struct stat reached {};
    QH_TRY_ASSIGN(next, enter_folder(here.get(), step.name, entry, reached));
    here = std::move(next);
    const bool up = step.name == "..";
    taken({.kind = up ? FolderStep::Kind::kUp : FolderStep::Kind::kName,
           .name = step.name,
           .typed = step.typed,
           .folder_fd = here.get()},
          reached);
  }
  UniqueFd dir(::openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return AppError::from_errno(errno);
  return dir;
}

}  // namespace qh

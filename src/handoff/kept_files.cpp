#include "handoff/kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "core/files.h"
#include "core/folder_walk.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "handoff/ledger.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// The data home's own files lie at most this deep below it (evidence of a
// maintenance job: maintenance-evidence/<job>/<digest>/evidence.json).
constexpr int kMaxDataHomeDepth = 4;
constexpr std::string_view kProjectFolderName = ".quillhart";

void log_not_judged(std::string_view what, int err) {
  log_record(LogLevel::Debug, fmt::format("export target not judged against the kept files ({}): {}", what,
                                          AppError::from_errno(err).message()));
}

std::optional<struct stat> data_home_identity(const fs::path& data_home) {
  struct stat st {};
  if (::stat(data_home.c_str(), &st) != 0) {
    if (errno != ENOENT) log_not_judged(display_path(data_home), errno);
    return std::nullopt;
  }
  return st;
}

// Where the data home is on disk: the folder itself when it is there.
// While it is not, every name on the way to it that does not lead to a
// folder yet, as the folder that holds it and its name there: the folders
// that making it would make (in the order the system makes them, so that a
// ".." after one of them comes back out of it) and the symbolic links
// passed through, each followed as the system follows it. A file there
// would leave no room for the data home.
struct DataHomeName {
  struct stat folder {};
  std::string name;
};

struct DataHomePlace {
  std::optional<struct stat> home;
  std::vector<DataHomeName> names;
};

DataHomePlace data_home_place(const fs::path& data_home) {
  DataHomePlace place;
  place.home = data_home_identity(data_home);
  if (place.home || data_home.empty()) return place;
  std::deque<fs::path> parts(data_home.begin(), data_home.end());
  std::string folder = ".";  // a folder that is there, as a path
  size_t to_make = 0;        // folders to be made below it, one in another
  int links = 0;
  const auto note = [&](const std::string& name) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      log_not_judged("a folder on the way to the data home", errno);
      return false;
    }
    place.names.push_back({st, name});
    return true;
  };
  while (!parts.empty()) {
    const std::string part = parts.front().string();
    parts.pop_front();
    if (part.empty() || part == ".") continue;  // a trailing slash, or no step at all
    if (part == "/") {
      folder.assign(1, '/');
      to_make = 0;
      continue;
    }
    if (to_make > 0) {
      // Below a folder that is not there yet: no export can be aimed there.
      to_make = part == ".." ? to_make - 1 : to_make + 1;
      continue;
    }
    const std::string path = (folder == "/" ? "" : folder) + "/" + part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        log_not_judged(display_path(path), errno);
        return place;
      }
      if (part == ".." || !note(part)) return place;
      ++to_make;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      folder = path;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return place;  // a file in the way: the data home cannot be made there
    if (++links > kMaxLinksFollowed) {
      log_not_judged(display_path(path), ELOOP);
      return place;
    }
    if (!note(part)) return place;
    auto target = read_link_at(AT_FDCWD, path);
    if (!target.ok()) {
      log_not_judged(display_path(path), target.error().os_error());
      return place;
    }
    const fs::path leads_to(std::move(target).value());
    parts.insert(parts.begin(), leads_to.begin(), leads_to.end());
  }
  return place;
}

// True when `name` in the open folder `dir_fd` (described by `folder`) is
// the data home's own path: what it leads to is the data home, or, while
// the data home is not there, it is one of the names on the way to it.
// No name (a path that ends in a slash) is the open folder itself.
bool is_data_home_path(int dir_fd, std::string_view name, const struct stat& folder, const DataHomePlace& place) {
  if (place.home) {
    const std::string at = name.empty() ? std::string(".") : std::string(name);
    struct stat st {};
    if (::fstatat(dir_fd, at.c_str(), &st, 0) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) log_not_judged("the export's name", errno);
      return false;
    }
    return same_file(st, *place.home);
  }
  return std::any_of(place.names.begin(), place.names.end(), [&](const DataHomeName& on_the_way) {
    return same_file(folder, on_the_way.folder) && name == on_the_way.name;
  });
}

// True when `found` holds for the open folder or for a folder above it,
// each given as it is described and as its path from the open folder
// ("" for itself, "..", "../.." and so on), walked up by ".." to the root.
bool some_folder_up(int dir_fd, const struct stat& folder,
                    const std::function<bool(const struct stat& here, const std::string& up)>& found) {
  struct stat here = folder;
  std::string up;
  while (up.size() + 3 < PATH_MAX) {
    if (found(here, up)) return true;
    up += up.empty() ? ".." : "/..";
    struct stat parent {};
    if (::fstatat(dir_fd, up.c_str(), &parent, 0) != 0) {
      log_not_judged("a parent folder", errno);
      return false;
    }
    if (same_file(parent, here)) return false;  // the root
    here = parent;
  }
  return false;
}

bool noted_among(const std::vector<struct stat>& noted, const struct stat& folder) {
  return std::any_of(noted.begin(), noted.end(), [&](const struct stat& f) { return same_file(f, folder); });
}

// True when the folder `up` of the open folder (described by `here`) is a
// workspace's own folder: the entry ".quillhart" of its parent, or a folder
// the export's path reached through an entry of that name.
bool is_project_folder(int dir_fd, const struct stat& here, const std::string& up, const KeptFileRules& rules) {
  if (noted_among(rules.workspace_folders, here)) return true;
  struct stat named {};
  const std::string path = fmt::format("{}../{}", up.empty() ? "" : up + "/", kProjectFolderName);
  if (::fstatat(dir_fd, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) log_not_judged("the folder's name", errno);
    return false;
  }
  return same_file(named, here);
}

// Whose the open folder `dir_fd` (described by `folder`) is.
enum class FolderOwner {
  kNobody,
  kDataHome,        // the data home, or a folder inside it
  kWorkspace,       // a workspace's own folder
  kBelowWorkspace,  // a folder below one
};

FolderOwner folder_owner(int dir_fd, const struct stat& folder, const DataHomePlace& place,
                         const KeptFileRules& rules) {
  const auto in_data_home = [&](const struct stat& here, const std::string&) {
    return (place.home && same_file(here, *place.home)) || noted_among(rules.data_home_folders, here);
  };
  if ((place.home || !rules.data_home_folders.empty()) && some_folder_up(dir_fd, folder, in_data_home)) {
    return FolderOwner::kDataHome;
  }
  if (is_project_folder(dir_fd, folder, "", rules)) return FolderOwner::kWorkspace;
  const auto below_workspace = [&](const struct stat& here, const std::string& up) {
    return noted_among(rules.below_workspace_folders, here) ||
           (!up.empty() && is_project_folder(dir_fd, here, up, rules));
  };
  if (some_folder_up(dir_fd, folder, below_workspace)) return FolderOwner::kBelowWorkspace;
  return FolderOwner::kNobody;
}

// `name` in the open folder `dir_fd`, judged without following anything.
std::optional<KeptFile> kept_entry(int dir_fd, std::string_view name, const DataHomePlace& place,
                                   const KeptFileRules& rules) {
  struct stat folder {};
  if (::fstat(dir_fd, &folder) != 0) {
    log_not_judged("the export's folder", errno);
    return std::nullopt;
  }
  KeptFile kept{.kind = KeptFileKind::kDataHome,
                .folder_dev = folder.st_dev,
                .folder_ino = folder.st_ino,
                .name = std::string(name)};
  if (is_data_home_path(dir_fd, name, folder, place)) {
    kept.kind = KeptFileKind::kDataHomePath;
    return kept;
  }
  const FolderOwner owner = folder_owner(dir_fd, folder, place, rules);
  if (owner == FolderOwner::kDataHome) return kept;
  if (name == kProjectFolderName) {
    kept.kind = KeptFileKind::kWorkspaceFolder;
    return kept;
  }
  switch (owner) {
    case FolderOwner::kNobody:
    case FolderOwner::kDataHome: return std::nullopt;
    case FolderOwner::kWorkspace:
      if (rules.ledger_archives_replaceable && ledger_archive_name(name)) return std::nullopt;
      kept.kind = name == kLedgerFileName   ? KeptFileKind::kLiveLedger
                  : name == kLedgerLockName ? KeptFileKind::kLedgerLock
                                            : KeptFileKind::kWorkspaceFile;
      return kept;
    case FolderOwner::kBelowWorkspace: break;
  }
  kept.kind = KeptFileKind::kWorkspaceFile;
  return kept;
}

// What the symbolic link `name` in `dir_fd` points at: its folder, opened
// as the system would open it (what its walk passed noted by `walk`), and
// its name there. Nothing when `name` is not a link.
std::optional<std::pair<UniqueFd, std::string>> follow_link(int dir_fd, const std::string& name, KeptFolderWalk& walk) {
  auto target = read_link_at(dir_fd, name);
  if (!target.ok()) {
    const int err = target.error().os_error();
    if (err != EINVAL && err != ENOENT) log_not_judged("a link at the export's name", err);
    return std::nullopt;
  }
  const fs::path path(std::move(target).value());
  const std::string leaf = path.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  auto folder = open_folder_walked(dir_fd, path.parent_path(), walk.on_step());
  if (!folder.ok()) {
    if (folder.error().os_error() != ENOENT) log_not_judged("the folder a link leads to", folder.error().os_error());
    return std::nullopt;
  }
  return std::make_pair(std::move(folder).value(), leaf);
}

}  // namespace

KeptFolderWalk::KeptFolderWalk(KeptFileRules& rules, const fs::path& data_home, bool typed)
    : rules_(rules), home_(data_home_identity(data_home)), typed_(typed) {}

FolderStepTaken KeptFolderWalk::on_step() {
  return [this](const FolderStep& taken, const struct stat& reached) { step(taken, reached); };
}

void KeptFolderWalk::start_inside_workspace() {
  // Held folders matter to a ".." that climbs out, and a walk that starts
  // inside (what a link points at) never climbs out.
  workspace_ = {.in = true, .since = depth_, .first_noted = rules_.below_workspace_folders.size(), .held = {}};
}

void KeptFolderWalk::enter(Inside& inside, const std::vector<struct stat>& noted, int depth,
                           const struct stat& folder) {
  if (inside.in) {
    // The outermost entry decides where the inside ends; an inner one only
    // adds a folder it holds.
    inside.held.push_back(folder);
    return;
  }
  inside = {.in = true, .since = depth, .first_noted = noted.size(), .held = {folder}};
}

// A ".." of the path as given leaves the inside when it climbs above the
// depth the inside was entered at and lands in a folder that is neither
// one it holds nor below one: what was noted since it was entered does not
// hold for where the path goes next. The depth alone cannot tell, since a
// link is one step however deep it leads.
void KeptFolderWalk::climb(Inside& inside, std::vector<struct stat>& noted, const FolderStep& taken,
                           const struct stat& reached) {
  if (!inside.in || depth_ >= inside.since) return;
  const auto held = [&](const struct stat& here, const std::string&) { return noted_among(inside.held, here); };
  if (some_folder_up(taken.folder_fd, reached, held)) return;
  noted.erase(noted.begin() + static_cast<std::ptrdiff_t>(inside.first_noted), noted.end());
  inside = {};
}

void KeptFolderWalk::step(const FolderStep& taken, const struct stat& reached) {
  const bool up = taken.kind == FolderStep::Kind::kUp;
  const bool typed = typed_ && taken.typed;
  if (typed) {
    depth_ += up ? -1 : 1;
    if (up) {
      climb(workspace_, rules_.below_workspace_folders, taken, reached);
      climb(data_home_, rules_.data_home_folders, taken, reached);
    }
  }
  // What a link of the path as given points at is walked within the step
  // that named the link: what it enters, it enters at that step's depth.
  const int depth = typed || !typed_ ? depth_ : depth_ + 1;
  const bool link_end = taken.kind == FolderStep::Kind::kLinkEnd;
  if (!up && taken.name == kProjectFolderName) {
    rules_.workspace_folders.push_back(reached);
    enter(workspace_, rules_.below_workspace_folders, depth, reached);
  } else if (workspace_.in) {
    rules_.below_workspace_folders.push_back(reached);
    if (link_end) workspace_.held.push_back(reached);
  }
  if (home_ && same_file(reached, *home_)) {
    enter(data_home_, rules_.data_home_folders, depth, reached);
  } else if (data_home_.in) {
    rules_.data_home_folders.push_back(reached);
    if (link_end) data_home_.held.push_back(reached);
  }
}

std::optional<KeptFile> kept_file_at(int dir_fd, std::string_view name, const fs::path& data_home,
                                     const KeptFileRules& rules) {
  const DataHomePlace place = data_home_place(data_home);
  if (auto kept = kept_entry(dir_fd, name, place, rules)) return kept;
  // A link at the name is followed from where the export's path left off:
  // from a workspace's own folder (an archived export there), inside it.
  KeptFileRules followed = rules;
  KeptFolderWalk walk(followed, data_home, /*typed=*/false);
  struct stat folder {};
  if (::fstat(dir_fd, &folder) == 0 && folder_owner(dir_fd, folder, place, rules) == FolderOwner::kWorkspace) {
    walk.start_inside_workspace();
  }
  auto next = follow_link(dir_fd, std::string(name), walk);
  for (int links = 1; next && links < kMaxLinksFollowed; ++links) {
    if (auto kept = kept_entry(next->first.get(), next->second, place, followed)) return kept;
    next = follow_link(next->first.get(), next->second, walk);
  }
  return std::nullopt;
}

std::optional<KeptFile> kept_file_linked(const struct stat& file, const fs::path& data_home) {
  if (!S_ISREG(file.st_mode) || file.st_nlink < 2) return std::nullopt;
  const auto home = data_home_identity(data_home);
  if (!home || home->st_dev != file.st_dev) return std::nullopt;
  std::error_code ec;
  fs::recursive_directory_iterator it(data_home, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      if (it.depth() + 1 >= kMaxDataHomeDepth || fs::exists(entry.path() / ".git", type_ec)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !same_file(st, file)) continue;
    struct stat folder {};
    if (::stat(entry.path().parent_path().c_str(), &folder) != 0) continue;
    return KeptFile{.kind = KeptFileKind::kDataHome,
                    .folder_dev = folder.st_dev,
                    .folder_ino = folder.st_ino,
                    .name = entry.path().filename().string()};
  }
  if (ec) log_not_judged(display_path(data_home), ec.value());
  return std::nullopt;
}

bool kept_file_in(const KeptFile& kept, const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return st.st_dev == kept.folder_dev && st.st_ino == kept.folder_ino;
}

std::string kept_file_description(const KeptFile& kept, const fs::path& data_home) {
  switch (kept.kind) {
    case KeptFileKind::kLiveLedger: return "a workspace's live ledger";
    case KeptFileKind::kLedgerLock: return "a workspace's ledger lock";
    case KeptFileKind::kWorkspaceFile: return "one of quillhart's own files in a workspace's .quillhart folder";
    case KeptFileKind::kWorkspaceFolder: return "a workspace's .quillhart folder";
    case KeptFileKind::kDataHome: break;
    case KeptFileKind::kDataHomePath: return fmt::format("quillhart's data home {}", display_path(data_home));
  }
  return fmt::format("one of quillhart's own files in its data home {}", display_path(data_home));
}

}  // namespace qh

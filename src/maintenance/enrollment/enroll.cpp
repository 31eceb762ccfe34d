/*
 * Writes a repository's enrollment as two files, policy.json and intake.json, in a private
 * per-repository directory under the data home, and reads one of them back. maintenance_enroll
 * creates the directories parent first and renders both documents before touching disk. It refuses
 * an existing enrollment unless forced, moves any current files to stamped backups, then writes
 * each file atomically. Every failure after the first move goes through roll_back, which reads the
 * EnrollmentFile records to learn which files were moved or written.
 */
#include "maintenance/enrollment/enroll.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "maintenance/policy/policy_json.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/logging.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// One of the two files of an enrollment, and what this enrollment did to it.
struct EnrollmentFile {
  fs::path path;
  std::string bytes;
  bool existed = false;
  // Set only after the move succeeded, so roll_back never moves back a file that was not moved.
  std::optional<fs::path> backup;  // where the earlier file was moved
  // Set only after the atomic write succeeded; a file with no backup but this flag is removed on
  // roll back.
  bool written = false;
};

// Puts the directory back as it was: new files removed, backups returned
// to their names. What cannot be undone is logged; the caller reports the
// failure that led here.
void roll_back(std::array<EnrollmentFile, 2>& files) {
  // A file with a backup is restored under its name whether or not a new file was written there. A
  // file without one is unlinked only if this run wrote it, so nothing this run did not create is
  // deleted.
  for (auto& f : files) {
    if (f.backup) {
      if (Status back = move_file(*f.backup, f.path, true); !back.ok()) {
        log_record(LogLevel::Warn, fmt::format("could not put {} back from {}: {}", display_path(f.path),
                                               display_path(*f.backup), back.error().message()));
      }
    } else if (f.written && ::unlink(f.path.c_str()) != 0) {
      log_record(LogLevel::Warn, fmt::format("could not remove the new {}: {}", display_path(f.path),
                                             AppError::from_errno(errno).message()));
    }
  }
}

}  // namespace

// Example: "acme/widgets" becomes "acme--widgets"; every other character is copied as it is.
std::string maintenance_repo_dir_name(std::string_view repository) {
  std::string name;
  for (char c : repository) {
    if (c == '/') {
      name += "--";
    } else {
      name.push_back(c);
    }
  }
  return name;
}

fs::path maintenance_repo_dir(const fs::path& data_home, std::string_view repository) {
  return data_home / "maintenance" / maintenance_repo_dir_name(repository);
}

Result<std::vector<fs::path>> maintenance_enroll(const MaintenancePolicy& policy, const Intake& intake,
                                                 const fs::path& data_home, bool force, std::string_view stamp) {
  const fs::path dir = maintenance_repo_dir(data_home, policy.repository.name);
  // Parents are made private before their children: the data home, then maintenance, then the
  // repository directory.
  QH_TRY_STATUS(state_dir_ensure_private(data_home, true));
  QH_TRY_STATUS(state_dir_ensure_private(data_home / "maintenance", false));
  QH_TRY_STATUS(state_dir_ensure_private(dir, false));
  // Both documents are rendered before anything on disk changes, so a rendering failure leaves the
  // directory as it was.
  QH_TRY_ASSIGN(policy_text, maintenance_policy_to_pretty_json(policy));
  QH_TRY_ASSIGN(intake_text, intake_to_pretty_json(intake));
  std::array<EnrollmentFile, 2> files;
  files[0].path = dir / "policy.json";
  files[0].bytes = std::move(policy_text);
  files[1].path = dir / "intake.json";
  files[1].bytes = std::move(intake_text);
  bool enrolled = false;
  for (auto& f : files) {
    // Either file on its own counts as an enrollment, so a half-present pair also needs --force.
    f.existed = path_exists_no_follow(f.path);
    enrolled = enrolled || f.existed;
  }
  if (enrolled && !force) {
    return AppError(
        fmt::format("{} is already enrolled in {}; pass --force to replace it (the current files are "
                    "kept as .bak)",
                    policy.repository.name, display_path(dir)));
  }
  std::vector<fs::path> backups;
  // All backups are taken before any write; if the second move fails, roll_back returns the first
  // backup to its name.
  for (auto& f : files) {
    if (!f.existed) continue;
    fs::path backup = f.path;
    backup += fmt::format(".{}.bak", stamp);
    // The move itself refuses a name that is taken, so two enrollments in
    // one second cannot both keep their backup under it.
    if (Status kept = move_file(f.path, backup, false); !kept.ok()) {
      roll_back(files);
      // After the roll back, a backup name that is already taken is told apart from other move
      // failures.
      if (path_exists_no_follow(backup)) {
        return AppError(fmt::format("{} already exists; retry in a second", display_path(backup)));
      }
      return std::move(kept).error().context(fmt::format("could not keep {} as a backup", display_path(f.path)));
    }
    f.backup = backup;
    backups.push_back(std::move(backup));
  }
  // A failed write rolls back everything: files written earlier in this loop are replaced by their
  // backups or removed.
  for (auto& f : files) {
    Status written = write_file_atomically(f.path, f.bytes, {.durable = true, .refuse_links = true});
    if (!written.ok()) {
      roll_back(files);
      return std::move(written).error();
    }
    f.written = true;
  }
  // Empty when nothing was enrolled before.
  return backups;
}

}  // namespace qh

namespace qh {

Result<std::string> read_enrollment_file(std::string_view repository, const std::filesystem::path& path) {
  // Reads at most kEnrollmentFileMaxBytes and follows a final symbolic link, unlike the writes in
  // maintenance_enroll, which pass refuse_links.
  auto text = read_file_limited(path, kEnrollmentFileMaxBytes, FinalLink::Follow);
  if (!text.ok()) {
    return std::move(text).error().context(fmt::format(
        "{0} is not enrolled: cannot read {1}; run `quillhart maint enroll --repo {0} …` first", repository,
        path.string()));
  }
  return text;
}

}  // namespace qh

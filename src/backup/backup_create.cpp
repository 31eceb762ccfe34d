/*
 * Makes a new backup archive from a data home. Each store that exists is first copied into the
 * staging directory with SQLite's VACUUM INTO, and its schema versions are read from that copy.
 * Then config.toml, the enrollment files and, when asked, the evidence tree are queued in path
 * order. The archive file is created new-only and armed for removal on termination. write_archive
 * copies each queued file through ArchiveWriter, then seals the sorted file list in the manifest,
 * which it writes last.
 */
#include "backup/backup_create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/shared/tree_walk.h"
#include "backup/archive.h"
#include "backup/store_snapshot.h"
#include "core/files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "logging/log_macros.h"
#include "platform/termination_cleanup.h"
#include "store/sqlite_db.h"
#include "store/statement.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// One file to archive. archive_path is its name in the archive. source is where its bytes come
// from, which is the staging snapshot for a store and the live file otherwise.
struct QueuedFile {
  std::string archive_path;
  fs::path source;
};

// Whether the path itself is a regular file; anything else is left out of
// the backup, and why is logged.
bool is_regular_no_follow(const fs::path& p) {
  // lstat looks at the link itself, so a symbolic link is left out instead of being followed to
  // some other file.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    QH_LOG_DEBUG("backup: leaves out {}: {}", display_path(p), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) QH_LOG_DEBUG("backup: leaves out {}: not a regular file", display_path(p));
  return S_ISREG(st.st_mode);
}

bool is_real_directory(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// VACUUM INTO writes a complete copy of the database to the bound path. The staging path is bound
// as SQL text, which is why it must be UTF-8. The store is opened read-only, so the live file is
// only read.
Status snapshot_store(const fs::path& live, const fs::path& snapshot) {
  QH_TRY_ASSIGN(db, open_store_read_only(live));
  if (!is_valid_utf8(snapshot.native())) return AppError("the backup staging path is not UTF-8");
  const auto failed = [&](AppError e) {
    return std::move(e).context(fmt::format("could not snapshot {}", display_path(live)));
  };
  // Each failing step is wrapped with the live store's path, so the error names the store rather
  // than the staging copy.
  auto stmt = Statement::prepare(db.get(), "VACUUM INTO ?1");
  if (!stmt.ok()) return failed(std::move(stmt).error());
  if (Status bound = stmt->bind_text(1, snapshot.native()); !bound.ok()) return failed(std::move(bound).error());
  if (Status ran = stmt->run(); !ran.ok()) return failed(std::move(ran).error());
  return ok_status();
}

// `maintenance/<name>/policy.json` and `intake.json` of every real
// repository directory with a UTF-8 name.
Status collect_enrollments(const fs::path& data_home, std::vector<QueuedFile>& files) {
  // A missing maintenance directory, or one that is a link or not a directory, contributes nothing
  // and is not an error.
  const fs::path dir = data_home / "maintenance";
  if (!is_real_directory(dir)) return ok_status();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return AppError::from_errno(ec.value(), display_path(dir));
  // increment(ec) reports iteration errors through ec instead of throwing. The check after the
  // loop turns them into a failed backup.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) {
      QH_LOG_DEBUG("backup: leaves out {}: its name is not UTF-8", display_path(it->path()));
      continue;
    }
    struct stat st {};
    // Entries that are not real directories are skipped. lstat makes a link to a directory count
    // as not a directory.
    if (::lstat(it->path().c_str(), &st) != 0) return AppError::from_errno(errno, display_path(it->path()));
    if (!S_ISDIR(st.st_mode)) continue;
    for (const char* file : {"policy.json", "intake.json"}) {
      const std::string rel = fmt::format("maintenance/{}/{}", name, file);
      // A file is queued only if it is a regular file and a path the verifier will accept. Names
      // with control characters are dropped here rather than failing verification later.
      if (is_regular_no_follow(data_home / rel) && is_allowed_backup_path(rel)) {
        files.push_back({rel, data_home / rel});
      }
    }
  }
  if (ec) return AppError::from_errno(ec.value(), display_path(dir));
  return ok_status();
}

Status collect_evidence(const fs::path& data_home, std::vector<QueuedFile>& files) {
  const fs::path root = data_home / "maintenance-evidence";
  if (!is_real_directory(root)) return ok_status();
  // A depth of INT_MAX walks the whole tree, and WalkErrors::Fail makes any walk error fail the
  // backup.
  return walk_store_tree(root, INT_MAX, WalkErrors::Fail, [&](const WalkEntry& e) -> Status {
    if (e.type != fs::file_type::regular) return ok_status();
    const fs::path rel = e.path.lexically_relative(data_home);
    if (!is_valid_utf8(rel.native())) return AppError(fmt::format("{} is not UTF-8", display_path(e.path)));
    if (is_allowed_backup_path(rel.native())) files.push_back({rel.native(), e.path});
    return ok_status();
  });
}

// Opens a source without following a final link, and only a regular file.
Result<UniqueFd> open_source(const fs::path& source, uint64_t& size) {
  const auto failed = [&](AppError e) {
    return std::move(e).context(fmt::format("could not read {}", display_path(source)));
  };
  // O_NOFOLLOW refuses a final link, and O_NONBLOCK keeps the open from waiting if a FIFO now
  // stands at the path. fstat then checks the file actually opened, not the path.
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failed(AppError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(AppError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failed(AppError("not a regular file"));
  // The size is taken from the open file. write_tar_entry copies exactly that many bytes and fails
  // if fewer arrive.
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Writes the queued files and then the manifest into the new archive `out`.
Result<Manifest> write_archive(UniqueFd out, const std::vector<QueuedFile>& queue, Manifest manifest,
                               bool include_evidence, UnixInstant start) {
  // Entries go into the archive in queue order: the stores in kBackupStorePaths order, then the
  // other files by path.
  ArchiveWriter writer(std::move(out), start.secs);
  for (const QueuedFile& f : queue) {
    uint64_t size = 0;
    QH_TRY_ASSIGN(source, open_source(f.source, size));
    QH_TRY_ASSIGN(digest, write_tar_entry(writer, f.archive_path, size, source.get()));
    manifest.files.push_back(FileEntry{f.archive_path, size, std::move(digest)});
  }
  // The manifest lists files by path whatever the archive order, because verify_archive demands
  // strictly ascending paths.
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });

  manifest.format = std::string(kBackupFormat);
  manifest.quillhart_version = QUILLHART_VERSION;
  manifest.created_at = rfc3339_utc_offset(start.secs, start.nanos);
  manifest.include_evidence = include_evidence;
  // The digest is taken after the sort, over the final list, so it matches what the verifier
  // recomputes.
  manifest.digest = manifest_digest(manifest.files);
  // The manifest is the last entry, after every file it describes has been hashed.
  QH_TRY_STATUS(write_tar_entry(writer, kManifestEntryName, manifest_to_file_text(manifest)));
  QH_TRY_STATUS(writer.finish());
  return manifest;
}

}  // namespace

AppError archive_name_taken(const fs::path& archive) {
  return AppError(fmt::format("{} already exists; wait a second and retry", display_path(archive)));
}

// Missing stores are skipped. Each present store is snapshotted to "db-<index>.sqlite3" in
// staging, and its schema versions are read from that copy, so they describe exactly what gets
// archived.
Result<Manifest> create_backup(const fs::path& data_home, const fs::path& staging, const fs::path& archive,
                               bool include_evidence, UnixInstant start) {
  Manifest manifest;
  std::vector<QueuedFile> queue;
  for (size_t i = 0; i < std::size(kBackupStorePaths); ++i) {
    const std::string path(kBackupStorePaths[i]);
    const fs::path live = data_home / path;
    if (!is_regular_no_follow(live)) continue;
    const fs::path snapshot = staging / fmt::format("db-{}.sqlite3", i);
    QH_TRY_STATUS(snapshot_store(live, snapshot));
    QH_TRY_ASSIGN(versions, read_schema_versions(snapshot));
    manifest.schema_versions[path] = std::move(versions);
    queue.push_back({path, snapshot});
  }

  std::vector<QueuedFile> others;
  // config.toml is taken only when it is a real regular file, and enrollments and evidence are
  // added after it. The combined list is then sorted by archive path.
  if (is_regular_no_follow(data_home / "config.toml")) others.push_back({"config.toml", data_home / "config.toml"});
  QH_TRY_STATUS(collect_enrollments(data_home, others));
  if (include_evidence) QH_TRY_STATUS(collect_evidence(data_home, others));
  std::sort(others.begin(), others.end(),
            [](const QueuedFile& a, const QueuedFile& b) { return a.archive_path < b.archive_path; });
  for (auto& f : others) queue.push_back(std::move(f));

  // The archive is this run's own once it is made: a failure removes it, and
  // so does a signal that ends the process from that moment on. A file that
  // already stood at its name is someone else's and stays as it is.
  std::optional<Result<UniqueFd>> out;
  // The callback creates the file and leaves its result in `out`. It returns whether creation
  // worked, and removal on termination is armed only for a file this call created.
  platform::RemoveOnTermination removal =
      platform::RemoveOnTermination::arm_if_created(AT_FDCWD, archive.native(), [&] {
        out = open_private_file(archive, {.new_only = true});
        return out->ok();
      });
  if (!out->ok()) {
    // Another backup into the same folder in the same second came first.
    if (out->error().os_error() == EEXIST) return archive_name_taken(archive);
    return std::move(*out).error().context(fmt::format("could not create {}", display_path(archive)));
  }
  auto written = write_archive(std::move(*out).value(), queue, std::move(manifest), include_evidence, start);
  // After a failed write the partial archive is deleted. If deleting fails, that is only logged
  // and the write error is still returned.
  if (!written.ok() && ::unlink(archive.c_str()) != 0) {
    QH_LOG_DEBUG("backup: partial archive {} left behind: {}", display_path(archive), std::strerror(errno));
  }
  return written;
}

}  // namespace qh

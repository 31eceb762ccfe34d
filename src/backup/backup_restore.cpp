/*
 * Restores a verified archive into a target directory. The target is first cleared of stale
 * staging folders, then refused if it holds entries, unless forced and no cleanup job holds a live
 * lease. The archive is then read a second time into a private staging folder, and every entry is
 * checked against the manifest's path, size and hash. Once every listed file has come out exactly
 * once, the restore waits out any running backup and renames the files into place. The staging
 * folder is removed whether or not placing succeeded, and the restored stores' schema versions are
 * then compared with the manifest before the result is printed.
 */
#include "backup/backup_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "backup/archive.h"
#include "backup/staging_folder.h"
#include "backup/store_snapshot.h"
#include "cleanup/cleanup_planner.h"
#include "core/clock.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/json_output.h"
#include "json/path_text.h"
#include "json/writer.h"
#include "maintenance/job_store/job_store_db.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Only when the manifest records schema versions for this path is the restored job store opened
// and its jobs counted.
constexpr std::string_view kJobStorePath = "maintenance-claims/maintenance-claims.sqlite3";

// Exact match against kBackupStorePaths; only these paths get their side files removed when
// placed.
bool is_store_path(std::string_view path) {
  for (std::string_view store : kBackupStorePaths) {
    if (path == store) return true;
  }
  return false;
}

// Whether `dir` holds any entry. Only a missing directory reads as empty:
// one that is there but cannot be listed might be a data home in use.
Result<bool> directory_has_entries(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return false;
    return AppError::from_errno(errno, fmt::format("could not list {}", display_path(dir)));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared to tell the two
    // apart.
    errno = 0;
    const dirent* ent = ::readdir(listing);
    if (ent == nullptr) {
      if (errno != 0) return AppError::from_errno(errno, fmt::format("could not list {}", display_path(dir)));
      return false;
    }
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") return true;
  }
}

// Per extracted name: the bytes of the last copy and how many entries bore that name, so a name
// repeated in the tar shows a count of 2.
struct Extracted {
  uint64_t bytes = 0;
  int count = 0;
};

// The per-entry step of the second pass: each listed file into the staging
// directory, created new, hashed again and synchronised.
Status restore_extract_entry(const std::map<std::string, const FileEntry*>& listed, const fs::path& staging,
                             std::map<std::string, Extracted>& extracted, const std::string& name, uint64_t size,
                             TarEntryData& data) {
  // The manifest's own entry is not a listed file and is not extracted.
  if (name == kManifestEntryName) return ok_status();
  auto entry = listed.find(name);
  if (entry == listed.end()) return AppError(fmt::format("{} is not in the manifest", escape_control_chars(name)));
  const fs::path dest = staging / name;
  QH_TRY_STATUS(ensure_restore_parents(staging, dest));
  auto opened = open_private_file(dest, {.new_only = true});
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("could not create {}", display_path(dest)));
  UniqueFd fd = std::move(opened).value();
  Sha256Stream hash;
  std::string buf(kArchiveCopyChunk, '\0');
  uint64_t copied = 0;
  for (;;) {
    QH_TRY_ASSIGN(n, data.read(buf.data(), buf.size()));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    hash.update(piece);
    QH_TRY_STATUS(write_all(fd.get(), piece));
    copied += n;
  }
  // Synchronised before the close and the hash check, so a file that passes is on disk before it
  // can be renamed into place.
  QH_TRY_STATUS(platform::full_sync_fd(fd.get()));
  if (fd.close() != 0) return AppError::from_errno(errno, fmt::format("could not write {}", display_path(dest)));
  // Three checks must agree: the hash and size recorded in the manifest, and the tar header's
  // size. For example, a header of 100 bytes with only 90 readable fails here.
  if (hash.finish_hex() != entry->second->sha256 || copied != entry->second->bytes || size != copied) {
    return AppError(fmt::format("{} changed after verification; restore aborted", name));
  }
  Extracted& seen = extracted[name];
  seen.bytes = copied;
  ++seen.count;
  return ok_status();
}

// Before anything is placed: every listed file came out exactly once, whole.
Status check_every_file_extracted(const Manifest& manifest, const std::map<std::string, Extracted>& extracted) {
  for (const FileEntry& f : manifest.files) {
    auto it = extracted.find(f.path);
    // A file never seen, seen twice, or of another size fails, all before anything is placed in
    // the target.
    if (it == extracted.end() || it->second.count != 1 || it->second.bytes != f.bytes) {
      return AppError(fmt::format("{} is missing from the archive; restore aborted", f.path));
    }
  }
  return ok_status();
}

// Moves each staged file to its place in `into`, then synchronises each parent directory that
// received one.
Status restore_place_files(const Manifest& manifest, const fs::path& into, const fs::path& staging) {
  std::set<fs::path> renamed_into;
  for (const FileEntry& f : manifest.files) {
    const fs::path target = into / f.path;
    QH_TRY_STATUS(ensure_restore_parents(into, target));
    if (is_store_path(f.path)) {
      // For a store, the old -wal, -shm and -journal files beside the target are removed first, so
      // the placed database is not opened together with them.
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const fs::path side = target.native() + suffix;
        if (path_exists_no_follow(side) && ::unlink(side.c_str()) != 0 && errno != ENOENT) {
          return AppError::from_errno(errno, fmt::format("could not remove {}", display_path(side)));
        }
      }
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(target.c_str()) != 0) {
      return AppError::from_errno(errno);
    }
    if (Status moved = move_file(staging / f.path, target, true); !moved.ok()) {
      return std::move(moved).error().context(fmt::format("could not place {}", display_path(target)));
    }
    // A set, so each directory is synchronised once, after all its renames, which makes them
    // durable.
    renamed_into.insert(target.parent_path());
  }
  for (const fs::path& dir : renamed_into) QH_TRY_STATUS(platform::sync_directory(dir));
  return ok_status();
}

// Extracts into the staging directory and places the files once no backup
// of the target runs, saying on `err` when it waits for one; the staging
// directory is the caller's to remove.
Status extract_and_place(const RestoreArgs& args, const Manifest& manifest, StagingFolder& staging, std::ostream& err) {
  QH_TRY_ASSIGN(archive, open_archive_for_reading(args.archive));
  std::map<std::string, const FileEntry*> listed;
  for (const FileEntry& f : manifest.files) listed.emplace(f.path, &f);
  std::map<std::string, Extracted> extracted;
  QH_TRY_STATUS(read_tar_archive(archive, [&](const std::string& name, uint64_t size, TarEntryData& data) {
    return restore_extract_entry(listed, staging.path(), extracted, name, size, data);
  }));
  // Checked before the wait and before placing, so an archive short of a file leaves the target
  // untouched.
  QH_TRY_STATUS(check_every_file_extracted(manifest, extracted));
  QH_TRY_STATUS(staging.wait_for_backups_before_placing([&](std::optional<pid_t> backup) {
    // Nothing of the target has changed yet, and a signal removes the
    // staging folder: the wait may be ended at no cost.
    const std::string into = escape_control_chars(display_path(args.into));
    err << fmt::format("quillhart: waiting for a backup of {} to end{}; Ctrl-C leaves {} as it was\n", into,
                       backup ? fmt::format(" (process {})", *backup) : "", into)
        << std::flush;
  }));
  return restore_place_files(manifest, args.into, staging.path());
}

// Renders a version map in key order for error text; {x: 1, y: 2} becomes {"x": 1, "y": 2}.
std::string versions_braced(const std::map<std::string, int64_t>& versions) {
  std::string out = "{";
  for (const auto& [name, version] : versions) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", escape_control_chars(name), version);
  }
  return out + "}";
}

// Runs after placing: each store the manifest records is read back from the target, and any
// difference from the recorded versions fails the restore.
Status check_restored_schemas(const Manifest& manifest, const fs::path& into) {
  for (const auto& [store, recorded] : manifest.schema_versions) {
    QH_TRY_ASSIGN(found, read_schema_versions(into / store));
    if (found != recorded) {
      return AppError(fmt::format("restored {} reports schema {}, but the backup recorded {}", escape_control_chars(store),
                                  versions_braced(found), versions_braced(recorded)));
    }
  }
  return ok_status();
}

}  // namespace

// Walks the parent's path relative to `root` one part at a time. For root/a/b/f it makes root/a,
// then root/a/b; for root/f the relative path is "." and nothing is made.
Status ensure_restore_parents(const fs::path& root, const fs::path& file) {
  if (!file.has_parent_path()) return AppError("a restored path has no parent");
  const fs::path rel = file.parent_path().lexically_relative(root);
  fs::path at = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    QH_TRY_STATUS(state_dir_ensure_private(at, false));
  }
  return ok_status();
}

Status restore_backup(const RestoreArgs& args, std::ostream& out, std::ostream& err) {
  // Read once, so both reads of the cleanup jobs judge leases by the same instant.
  const int64_t now_ms = clock_now_ms();
  // The whole archive is verified before the target is looked at or changed.
  QH_TRY_ASSIGN(manifest, verify_archive(args.archive));

  // What backups and restores killed outright left in the target is no one's
  // data: gone before the target is judged, so that it does not count.
  if (struct stat st{}; ::stat(args.into.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) prune_stale_staging(args.into);
  QH_TRY_ASSIGN(occupied, directory_has_entries(args.into));
  if (occupied) {
    if (!args.force) {
      return AppError(fmt::format(
          "{} is not empty; restore into an empty directory, or pass --force to replace the files the backup holds",
          display_path(args.into)));
    }
    // Replacing files under a runner that holds a live lease is refused; jobs whose lease is not
    // live do not count.
    QH_TRY_ASSIGN(jobs, cleanup_jobs_read(args.into, now_ms));
    size_t leased = 0;
    for (const CleanupJob& job : jobs) leased += job.leased ? 1 : 0;
    if (leased > 0) {
      return AppError(fmt::format(
          "{} job(s) in {} hold a live lease, so a runner is working there; stop it and retry after the lease expires",
          leased, display_path(args.into)));
    }
  }
  QH_TRY_STATUS(state_dir_ensure_private(args.into, true));
  QH_TRY_ASSIGN(staging, StagingFolder::make(args.into, kRestoreStaging));
  // The staging folder is removed before the status is checked, so it goes on failure as well as
  // on success.
  Status placed = extract_and_place(args, manifest, staging, err);
  staging.remove();
  QH_TRY_STATUS(std::move(placed));

  QH_TRY_STATUS(check_restored_schemas(manifest, args.into));
  size_t jobs = 0;
  if (manifest.schema_versions.contains(std::string(kJobStorePath))) {
    {
      auto store = job_store_open(args.into);
      if (!store.ok()) return std::move(store).error().context("the restored job store does not open");
    }
    QH_TRY_ASSIGN(listed, cleanup_jobs_read(args.into, now_ms));
    jobs = listed.size();
  }

  // The JSON document carries the job count, the manifest and the target path, converted by
  // path_to_json_text, which can fail.
  if (args.json) {
    QH_TRY_ASSIGN(into_text, path_to_json_text(args.into));
    nlohmann::json doc = nlohmann::json::object();
    doc["jobs"] = jobs;
    doc["manifest"] = backup_manifest_to_json(manifest);
    doc["restored_into"] = std::move(into_text);
    QH_TRY_ASSIGN(text, json_to_string(doc, JsonStyle::Pretty));
    print_json_document(out, text);
    return ok_status();
  }
  out << fmt::format("restored {} into {}\n", escape_control_chars(display_path(args.archive)),
                     escape_control_chars(display_path(args.into)));
  print_backup_summary(out, manifest);
  out << fmt::format("  jobs      {} (schema versions match the backup)\n", jobs);
  out << fmt::format("next: QUILLHART_HOME={} quillhart maint status\n", escape_control_chars(display_path(args.into)));
  return ok_status();
}

}  // namespace qh

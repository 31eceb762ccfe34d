#pragma once
// The backup archive: an uncompressed ustar file of regular entries (mode
// 0600, owner 0/0, one timestamp) ending with `manifest.json` and two zero
// blocks. Written and read here in a single pass through small buffers, so
// memory never grows with the archive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/manifest.h"
#include "base/result.h"
#include "core/unique_fd.h"

namespace qh {

inline constexpr std::string_view kBackupFormat = "quillhart-backup-v1";
inline constexpr std::string_view kManifestEntryName = "manifest.json";
// The largest manifest a reader takes in whole.
inline constexpr uint64_t kManifestMaxBytes = 16ull * 1024 * 1024;
// Data moved per read when an entry is copied.
inline constexpr size_t kArchiveCopyChunk = 64 * 1024;
// The buffer between the archive file and the entries, both ways.
inline constexpr size_t kArchiveBufferBytes = 8 * 1024;

// The store paths an archive may hold, in archive order.
inline constexpr std::string_view kBackupStorePaths[] = {
    "maintenance-claims/maintenance-claims.sqlite3",
    "auth/auth.sqlite3",
    "tasks/tasks.sqlite3",
};

// The archive file being written, behind an 8 KiB buffer, with the one
// modification time every entry carries.
class ArchiveWriter {
 public:
  ArchiveWriter(UniqueFd fd, int64_t mtime_secs);

  Status write(std::string_view bytes);
  // Sends what the buffer holds to the file.
  Status flush();
  // The 1024 end bytes, the buffer flushed, the file synchronised to stable
  // storage and closed.
  Status finish();

  uint64_t mtime() const { return mtime_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  uint64_t mtime_ = 0;
  std::string buffer_;
};

// Fills a numeric header field: `width` - 1 zero-padded octal digits and a
// NUL; "{} does not fit a tar header field" when the value needs more.
Status write_tar_octal_field(char* field, size_t width, uint64_t value);
// Reads a numeric header field ("corrupt tar header ({field name})").
Result<uint64_t> parse_tar_octal_field(std::string_view bytes, std::string_view field_name);

// Writes one entry whose data are the first `size` bytes of the open file
// `source_fd`; returns their SHA-256 as lower-case hexadecimal.
Result<std::string> write_tar_entry(ArchiveWriter& writer, std::string_view name, uint64_t size, int source_fd);
// The same with the data in memory (the manifest).
Result<std::string> write_tar_entry(ArchiveWriter& writer, std::string_view name, std::string_view data);

// Reads an archive file through an 8 KiB buffer.
class ArchiveReader {
 public:
  explicit ArchiveReader(UniqueFd fd);
  // Up to `want` bytes (fewer only at the end of the file); 0 at the end.
  Result<size_t> read(char* out, size_t want);

 private:
  UniqueFd fd_;
  std::string buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
};

// The data of one entry: yields at most the entry's size.
class TarEntryData {
 public:
  TarEntryData(ArchiveReader& archive, uint64_t size, const std::string& name)
      : archive_(archive), left_(size), name_(name) {}
  // Up to `want` bytes of the entry; 0 when its data are all read. An
  // archive that ends first is "the archive is truncated inside {}".
  Result<size_t> read(char* out, size_t want);
  uint64_t left() const { return left_; }

 private:
  ArchiveReader& archive_;
  uint64_t left_;
  const std::string& name_;
};

using TarEntryStep = std::function<Status(const std::string& name, uint64_t size, TarEntryData& data)>;
// Reads entries up to the first zero block, calling `step` once per entry;
// data the step leaves unread are skipped. The first failed check, or the
// step's own error, ends the reading.
Status read_tar_archive(ArchiveReader& archive, const TarEntryStep& step);

// The digest sealing a file list: SHA-256 of its compact JSON.
std::string manifest_digest(const std::vector<FileEntry>& files);
// Exactly the paths a backup writes: the three stores, `config.toml`,
// `maintenance/<name>/policy.json` and `.../intake.json`, and any file below
// `maintenance-evidence/`; each 1 to 4096 bytes, without NUL, backslash,
// control characters or empty, "." or ".." components.
bool is_allowed_backup_path(std::string_view path);

// `manifest.json`: pretty JSON in the record's declared order, no final
// newline.
std::string manifest_to_file_text(const Manifest& manifest);
// Strict: every field required, no unknown or repeated key.
Result<Manifest> manifest_from_file_text(std::string_view text);
// The manifest as a value; its keys print in ascending byte order.
nlohmann::json backup_manifest_to_json(const Manifest& manifest);

// Opens an archive file for reading; the system's error when it cannot.
Result<ArchiveReader> open_archive_for_reading(const std::filesystem::path& path);
// The whole check of an archive file against its manifest.
Result<Manifest> verify_archive(const std::filesystem::path& path);

}  // namespace qh

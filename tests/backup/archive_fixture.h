#pragma once
// Archives made in tests: chosen entries written by the archive writer, and
// a manifest that lists chosen files.

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "core/hash.h"

namespace qh::test {

struct ArchiveEntry {
  std::string name;
  std::string data;
};

inline constexpr int64_t kArchiveFixtureMtime = 1'700'000'000;

// Writes the entries in order; with `end_blocks` the two zero blocks close
// the archive.
inline Status write_archive_file(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
                                 bool end_blocks = true) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return AppError::from_errno(errno);
  ArchiveWriter w(std::move(fd), kArchiveFixtureMtime);
  for (const ArchiveEntry& e : entries) QH_TRY_STATUS(write_tar_entry(w, e.name, e.data));
  if (end_blocks) return w.finish();
  return w.flush();
}

// The manifest listing the files (sorted, digest sealed).
inline Manifest manifest_of(const std::vector<ArchiveEntry>& files) {
  Manifest m;
  m.format = std::string(kBackupFormat);
  m.quillhart_version = "0.8.0";
  m.created_at = "2026-01-02T03:04:05+00:00";
  for (const ArchiveEntry& e : files) m.files.push_back(FileEntry{e.name, e.data.size(), sha256_hex(e.data)});
  std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  m.digest = manifest_digest(m.files);
  return m;
}

// The files followed by their manifest, as `backup create` lays them out.
inline std::vector<ArchiveEntry> backup_entries(const std::vector<ArchiveEntry>& files) {
  std::vector<ArchiveEntry> out = files;
  out.push_back({"manifest.json", manifest_to_file_text(manifest_of(files))});
  return out;
}

}  // namespace qh::test

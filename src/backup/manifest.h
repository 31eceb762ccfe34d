#pragma once
// The backup archive's manifest.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qh {

struct FileEntry {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;
};

struct Manifest {
  std::string format;  // the archive format tag
  std::string quillhart_version;
  std::string created_at;
  bool include_evidence = false;
  // Per archived store: version source name -> version.
  std::map<std::string, std::map<std::string, int64_t>> schema_versions;
  std::vector<FileEntry> files;
  std::string digest;
};

}  // namespace qh

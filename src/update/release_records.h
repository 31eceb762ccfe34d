#pragma once
// The files a release source publishes: the pointer to the newest release
// (`releases/latest.json`), each release's manifest (`release.json`) and its
// checksum list (`SHA256SUMS`). Readers only; the checks that tie them
// together are the install's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qh {

struct LatestPointer {
  uint32_t schema_version = 0;
  std::string version;
  std::optional<std::string> channel;  // absent or null: "stable"
  std::string manifest;                // "/releases/<version>/release.json"
};

struct ReleaseArtifact {
  std::string target;
  std::string file;
  std::string sha256;
  uint64_t size = 0;
};

struct ReleaseManifest {
  uint32_t schema_version = 0;
  std::string name;
  std::string version;
  std::string channel;
  std::string commit;
  std::string created_at;
  std::vector<ReleaseArtifact> artifacts;
};

// Each reads one JSON object with nothing after it: unknown members are
// passed over; a repeated or missing member, or one of the wrong type, is
// the strict reader's error.
Result<LatestPointer> latest_pointer_from_json(std::string_view text);
Result<ReleaseManifest> release_manifest_from_json(std::string_view text);

// The JSON text of each record, members in declared order (for publishing
// tools and tests).
std::string latest_pointer_to_json(const LatestPointer& pointer);
std::string release_manifest_to_json(const ReleaseManifest& manifest);

// True for exactly 64 characters, each 0-9 or a-f.
bool is_sha256_hex(std::string_view text);

// File name to digest, from a checksum list: lines of a digest, a blank, a
// blank or "*", and a file name of ASCII letters, digits, "-", "." and "_"
// beginning with a letter or digit; "\r\n" ends accepted, blank lines
// skipped. Errors: "malformed SHA256SUMS line {}", "SHA256SUMS lists {}
// twice".
using Sha256Sums = std::map<std::string, std::string, std::less<>>;
Result<Sha256Sums> parse_sha256sums(std::string_view text);
// The digest listed for `file` (compared byte for byte), or nothing.
std::optional<std::string> sha256sums_lookup(const Sha256Sums& sums, std::string_view file);

}  // namespace qh

#pragma once
// Reading the release pointer, and the chain of checks a new program passes
// before it is installed: manifest against pointer, manifest against the
// checksum list, the archive against both, and the unpacked program's own
// `--version` against the version asked for. Nothing here prints.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/install_layout.h"
#include "update/version.h"

namespace qh {

// Download limits of the published files.
inline constexpr uint64_t kReleaseMetadataMaxBytes = 1024 * 1024;
inline constexpr uint64_t kReleaseArchiveMaxBytes = 25 * 1024 * 1024;
// What unpacking may write at most: an archive within its limit can still
// expand to far more.
inline constexpr uint64_t kUnpackedFileMaxBytes = 256ull * 1024 * 1024;
inline constexpr uint64_t kUnpackTimeLimitSecs = 120;
inline constexpr uint64_t kVersionProbeTimeLimitSecs = 10;

struct LatestRelease {
  Version version;
  std::string channel;  // "stable" when the pointer names none
};

// Fetches and checks `releases/latest.json` below `base` (in a temporary
// directory of its own, removed afterwards). Errors: "no release is
// published at {} yet ({})" for an HTTP error status, "releases/latest.json
// is not valid JSON", "releases/latest.json has schema_version {}; this
// quillhart reads 1", the version parser's, "releases/latest.json points at
// {} instead of {}", and the download's.
Result<LatestRelease> read_latest_pointer(std::string_view base);

// Downloads release `version` into `versions/.update-<pid>` below the
// install root, checks it and installs it (install_version). Every check
// runs before anything but the work directory changes, and the work
// directory is removed on every path.
Result<InstallOutcome> fetch_and_install_release(std::string_view base, const Version& version,
                                                 const InstallLayout& layout);

// The file's SHA-256 in lower-case hex. Fails with "cannot read {}".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Extracts the top-level `quillhart` of the archive into `<work_dir>/x` with
// tar (at most 120 seconds, no file past 256 MiB) and gives its path.
// Errors: "tar is required to unpack releases", "{} has no quillhart
// binary: {}", "the quillhart entry in {} is not a plain file".
Result<std::filesystem::path> unpack_release(const std::filesystem::path& archive,
                                             const std::filesystem::path& work_dir);

// What the program prints for `--version`, trimmed: empty when it cannot be
// started or does not finish within `time_limit_secs` (its process group is
// then killed).
std::string probe_binary_version(const std::filesystem::path& exe,
                                 uint64_t time_limit_secs = kVersionProbeTimeLimitSecs);

}  // namespace qh

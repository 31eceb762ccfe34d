#pragma once
// Writing a backup archive of a data home.

#include <filesystem>

#include "backup/manifest.h"
#include "base/result.h"
#include "core/clock.h"

namespace qh {

// Writes the archive at `archive` (created new, never through a link, 0600):
// snapshots of the stores present (made in `staging`), `config.toml`, the
// enrollments, and with `include_evidence` the evidence tree, then the
// manifest. Returns the manifest. A failure after the archive was created
// removes it, as does SIGINT, SIGTERM, SIGHUP or SIGQUIT ending the process
// while it is written.
Result<Manifest> create_backup(const std::filesystem::path& data_home, const std::filesystem::path& staging,
                               const std::filesystem::path& archive, bool include_evidence, UnixInstant start);

}  // namespace qh

#pragma once
// Writing a backup archive of a data home.

#include <filesystem>

#include "backup/manifest.h"
#include "base/result.h"
#include "core/clock.h"

namespace qh {

// The refusal of a new archive whose name is taken, as another backup in the
// same second takes it: "<archive> already exists; wait a second and retry".
AppError archive_name_taken(const std::filesystem::path& archive);

// Writes the archive at `archive` (created new, never through a link, 0600):
// snapshots of the stores present (made in `staging`), `config.toml`, the
// enrollments, and with `include_evidence` the evidence tree, then the
// manifest. Returns the manifest. Anything already at `archive`, seen before
// the run or only when the archive is made, is refused with
// archive_name_taken and left as it is. A failure after the archive was created
// removes it, as does SIGINT, SIGTERM, SIGHUP or SIGQUIT ending the process
// while it is written.
Result<Manifest> create_backup(const std::filesystem::path& data_home, const std::filesystem::path& staging,
                               const std::filesystem::path& archive, bool include_evidence, UnixInstant start);

}  // namespace qh

#pragma once
// Whether a maintenance job is in the middle of its work, which would be
// running the installed program that `update` is about to replace. Reads the
// job store, never writes it.

#include <filesystem>
#include <iosfwd>

#include "base/result.h"

namespace qh {

// Looks at `maintenance-claims/maintenance-claims.sqlite3` in the data home
// (read-only): jobs whose state is working and whose lease is live or NULL,
// or whose state is unknown, are in flight; so are "uncertain" attempts of
// a store from before the jobs table. Queued and waiting jobs get a note on
// `out`. Work in flight, or a store that cannot be read, fails unless
// `force`, which prints a warning on `err` instead.
Status work_in_flight_guard(const std::filesystem::path& data_home, bool force, std::ostream& out,
                            std::ostream& err);

}  // namespace qh

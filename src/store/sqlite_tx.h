#pragma once
// Ending a store transaction so that a failed commit never leaves the
// connection inside it.

#include "base/result.h"

struct sqlite3;

namespace qh {

// Runs COMMIT; when the connection is still inside a transaction afterwards
// (the commit failed), rolls it back. Returns the result of the COMMIT.
Status sqlite_commit_or_rollback(sqlite3* db);

}  // namespace qh

#pragma once
// Pieces of a job's evidence bundle: the handoff records the provider
// handoffs left in the evidence directory, and the one way evidence files
// are written (new, private, flushed to stable storage, never replaced).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/handoff_record.h"

namespace qh {

// The record's file text: pretty JSON in key order and a final line feed.
Result<std::string> handoff_record_to_json(const HandoffRecord& record);
// An object with all ten keys (unknown keys skipped) or an array of the ten
// values in key order; nothing but white space after it.
Result<HandoffRecord> handoff_record_from_json(std::string_view text);

// The records of `<dir>/handoffs/*.json`, oldest first (by `at_ms`, equal
// times in listing order). A directory that cannot be listed has none; an
// entry or file that cannot be read, or a record that does not parse
// ("read {path}"), fails the whole read.
Result<std::vector<HandoffRecord>> maintenance_handoffs_load(const std::filesystem::path& dir);

// Creates the file (never replacing one, mode 0600), writes the bytes and
// flushes them to stable storage. Errors come under "create {path}".
Status path_full_fsync(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qh

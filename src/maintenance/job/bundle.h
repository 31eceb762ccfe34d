#pragma once
// Pieces of a job's evidence bundle: the handoff records the provider
// handoffs left in the evidence directory, and the one way evidence files
// are written (new, private, flushed to stable storage, never replaced).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "maintenance/handoff_record.h"
#include "maintenance/job/run_context.h"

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

// The category's text as a JSON string; null without one.
nlohmann::json failure_category_to_json(std::optional<FailureCategory> category);

// `<root>/attempt-<n>`, after making the root (and its parents) and setting
// it to mode 0700; the attempt directory itself is not made. Attempt 0
// fails with "evidence needs an execution attempt".
Result<std::filesystem::path> evidence_attempt_dir(const std::filesystem::path& root, uint32_t attempt);

// The path relative to the data home, by whole components: "evidence must
// live under $QUILLHART_HOME" outside it, "evidence path is not UTF-8".
Result<std::string> evidence_ref_relative(const std::filesystem::path& data_home, const std::filesystem::path& path);

// The claim key the claim step recorded, or "the job has no claim key".
Result<MaintenanceClaimKey> job_claim_key(const JobRunState& run);

// Appends the check id to checks_failed or checks_passed.
void record_check_outcome(JobRunState& run, std::string_view id, bool failed);

}  // namespace qh

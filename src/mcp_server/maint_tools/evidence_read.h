#pragma once
// A job's evidence as it lies on disk: the bundle (or the partial record of
// an attempt that stopped early) found from the job's reference, hashed in
// one streaming pass and parsed when it is small enough.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "maintenance/job_records.h"

namespace qh {

struct EvidenceRead {
  std::string kind;    // "bundle" or "partial"
  std::string digest;  // lower-case hex SHA-256 of every byte read
  uint64_t size_bytes = 0;
  bool digest_matches = false;
  bool verified = false;
  nlohmann::json checks = nlohmann::json::array();
  std::optional<nlohmann::json> content;
};

// Nothing when the job has no usable reference or its evidence cannot be
// found or read. The reference is walked from the data home one directory
// at a time without following any link, and the file is opened without
// following one: a link anywhere below the data home gives nothing. Files
// above `parse_max` bytes are hashed only.
std::optional<EvidenceRead> read_job_evidence(const std::filesystem::path& data_home, const JobRecord& job,
                                              uint64_t parse_max);

// One summary per element of the value's `checks` array: id, exit_code,
// passed, duration_ms.
nlohmann::json evidence_check_summaries(const nlohmann::json& content);

// The `evidence` object of get_evidence.
nlohmann::json evidence_read_json(const EvidenceRead& read, const JobRecord& job, uint64_t parse_max);

}  // namespace qh

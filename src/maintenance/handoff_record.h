#pragma once
// One provider handoff of a maintenance job, as kept in the job's evidence
// (`handoffs/handoff-N.json`). Members in the order of the JSON keys.

#include <cstdint>
#include <map>
#include <string>

namespace qh {

struct HandoffRecord {
  uint32_t attempt = 0;  // the job's attempt number
  std::string from;      // the agent that stopped
  std::string to;        // the agent that takes over
  std::string reason;    // redacted
  std::string category;  // the stopped turn's outcome, e.g. "provider_limit"
  std::string package_sha256;
  std::map<std::string, uint64_t> redactions;          // of the handoff document
  std::map<std::string, uint64_t> summary_redactions;  // of the stopped agent's last report
  bool summary_truncated = false;
  int64_t at_ms = 0;

  bool operator==(const HandoffRecord&) const = default;
};

}  // namespace qh

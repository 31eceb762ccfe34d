#pragma once
// What `pr fix` tells the agent: the failed checks of a pull request as gh
// lists them, the tail of each failed job's log, and the prompt built from
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qh {

struct FailedCheck {
  std::string name;      // "check" when gh gave none
  std::string workflow;  // empty when none
  std::string link;      // empty when none
  std::optional<std::string> log_tail;
};

// The first 20 elements of `gh pr checks --json` output whose bucket is
// "fail", in order; anything but an array gives none.
std::vector<FailedCheck> pr_fix_failed_checks(const nlohmann::json& checks);

// The job id a check's link names: the digits right after its first "/job/";
// nothing without digits or beyond 64 bits.
std::optional<uint64_t> pr_fix_job_id(std::string_view link);

// A downloaded log as the prompt quotes it: redacted, its last 80 lines, and
// of those at most the last 4096 bytes (starting at a character boundary).
std::string pr_fix_log_tail(std::string_view log);

// The fix prompt for pull request `number` (its gh JSON for the title); at
// most 24,576 bytes and the truncation marker.
std::string pr_fix_prompt(uint64_t number, const nlohmann::json& pull_request, const std::vector<FailedCheck>& checks);

}  // namespace qh

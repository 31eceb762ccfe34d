#pragma once
// The argument record of `quillhart maint enroll`. Absent optional values and
// empty lists stand for the configuration fallbacks the maintenance command
// applies (`providers.priority`, `jobs.max_handoffs`, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/maint_provider.h"

namespace qh {

struct EnrollArgs {
  std::optional<std::string> repo;  // `owner/name`; only absent with print_template
  std::string label;
  std::vector<MaintProvider> providers;  // first choice first
  std::optional<std::string> reproduce;  // a JSON argument vector, as typed
  std::vector<std::string> checks;       // each `ID=<argv JSON>`, unsplit
  std::vector<std::string> allow_paths;
  std::vector<std::string> regression_tests;
  std::vector<std::string> acceptance;
  std::optional<uint8_t> max_handoffs;
  std::optional<uint32_t> attempt_timeout;  // seconds
  std::optional<uint32_t> job_timeout;      // seconds
  uint64_t max_cost_usd = 0;                // whole US dollars
  std::optional<std::string> revision;
  bool dry_run = false;
  bool force = false;
  bool json = false;
  bool print_template = false;
};

}  // namespace qh

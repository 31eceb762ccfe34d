#pragma once
// What a cleanup would remove, as the planner lays it out.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qh {

struct CleanupCandidate {
  std::filesystem::path path;
  uint64_t bytes = 0;
  std::string reason;
};

struct CleanupSection {
  std::vector<CleanupCandidate> items;  // in the planner's order
  uint64_t bytes = 0;                   // the section's total
};

}  // namespace qh

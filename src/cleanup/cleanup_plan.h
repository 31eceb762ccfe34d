#pragma once
// What a cleanup would remove, as the planner lays it out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The planner's input.
struct CleanupOptions {
  int64_t older_than_ms = 0;
  uint64_t keep = 0;
  int64_t now_ms = 0;  // taken once per command
  bool include_evidence = false;
  // Directory sizes are reported only; a re-check before a removal goes
  // without them.
  bool with_sizes = true;
};

struct CleanupPlan {
  CleanupSection workspaces;
  CleanupSection orphans;
  CleanupSection mcp_logs;
  std::optional<CleanupSection> evidence;  // only when evidence is included
  // Examined and never touched, each with its reason, in the order found.
  std::vector<CleanupCandidate> protected_items;
};

// The sections with their display names: "workspaces", "orphans",
// "mcp-logs" and, when planned, "evidence".
std::vector<std::pair<std::string_view, const CleanupSection*>> cleanup_plan_sections(const CleanupPlan& plan);

}  // namespace qh

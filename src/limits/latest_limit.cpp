#include "limits/latest_limit.h"

#include <array>
#include <limits>
#include <optional>

namespace qh {

uint64_t limit_in_force_until(const LimitEvent& e) {
  if (e.resets_at_unix) return *e.resets_at_unix;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return e.detected_at_unix > max - kLimitAssumedSeconds ? max : e.detected_at_unix + kLimitAssumedSeconds;
}

Result<std::vector<LimitRecord>> latest_limit_per_agent(const std::filesystem::path& project_dir,
                                                        uint64_t now_unix) {
  QH_TRY_ASSIGN(records, limit_history_read(project_dir));
  std::array<std::optional<LimitRecord>, kAllAgents.size()> newest;
  for (LimitRecord& r : records) {
    auto& slot = newest[static_cast<size_t>(r.event.agent)];
    if (!slot || r.event.detected_at_unix >= slot->event.detected_at_unix) slot = std::move(r);
  }
  std::vector<LimitRecord> active;
  for (auto& slot : newest) {
    if (slot && now_unix < limit_in_force_until(slot->event)) active.push_back(std::move(*slot));
  }
  return active;
}

}  // namespace qh

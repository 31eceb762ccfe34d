#pragma once
// Antigravity's summaries store, <cfg>/conversation_summaries.db.

#include <filesystem>
#include <optional>
#include <string>

#include "adapters/session_ref.h"

namespace qh {

struct AntigravitySummary {
  std::string conversation_id;
  std::string title;    // empty when absent
  std::string preview;  // empty when absent
  SessionTime time;     // the epoch when the row has no usable time
};

// The newest summary row (by last_modified_time) one of whose workspace URIs
// names the workspace, limited to `conversation_id` when given. Nothing on
// any failure.
std::optional<AntigravitySummary> read_antigravity_summaries(const std::filesystem::path& dir,
                                                            const std::filesystem::path& workspace,
                                                            const std::optional<std::string>& conversation_id);

}  // namespace qh

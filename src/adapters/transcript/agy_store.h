#pragma once
// Antigravity's conversation store: the plaintext prompt history and the
// per-conversation step databases, whose payloads are protobuf messages
// without a schema.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/session_ref.h"
#include "adapters/transcript/handoff_transcript.h"

namespace qh {

inline constexpr size_t kAgyTurnCap = 2000;
inline constexpr size_t kAgyMaxPayload = 4u << 20;

// Calls `each` with the timestamp and the trimmed, non-empty "display" of
// every history entry of the workspace (and conversation, when given), in
// file order. False when the history is missing, unreadable or not UTF-8:
// then nothing it was given counts.
bool for_each_agy_history_prompt(const std::filesystem::path& dir, const std::filesystem::path& workspace,
                                 const std::optional<std::string>& conversation_id,
                                 const std::function<void(int64_t timestamp, std::string_view display)>& each);

// The user's prompts as turns, oldest first (stable by timestamp), capped at
// 2000 bytes; only the newest `keep_newest` are kept.
std::vector<TranscriptTurn> read_agy_prompt_history(const std::filesystem::path& dir,
                                                    const std::filesystem::path& workspace,
                                                    const std::optional<std::string>& conversation_id,
                                                    size_t keep_newest = std::numeric_limits<size_t>::max());

// The conversation recovered from its step database, or nothing when no
// confident answer can be had. Holds at least one assistant turn; only the
// newest `keep_newest` turns are kept.
std::optional<std::vector<TranscriptTurn>> read_agy_step_transcript(
    const std::filesystem::path& dir, const SessionRef& session,
    size_t keep_newest = std::numeric_limits<size_t>::max());

}  // namespace qh

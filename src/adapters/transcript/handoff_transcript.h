#pragma once
// What a handoff knows of its source session. One record, filled in steps:
// the transcript reader fills the conversation side (session, excerpt,
// preserved goal and instructions, limitations, fidelity), the user's note is
// added, the git collector fills the working-tree side, and the handoff
// document is rendered from the result.
//
// The reader's vocabulary maps onto the fields below as:
//   cwd                  -> project
//   touched_files        -> relevant_files
//   turns                -> messages
//   goal                 -> current_task
//   earlier_instructions -> decisions
// so both sides work on the same storage and nothing is copied between them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

enum class TranscriptRole : uint8_t { User = 0, Assistant = 1 };
using MessageRole = TranscriptRole;

// The role's text in records and in the handoff document.
constexpr std::string_view transcript_role_name(TranscriptRole role) {
  return role == TranscriptRole::User ? "user" : "assistant";
}
// The role's name in diagnostics and seen-turn keys.
constexpr std::string_view transcript_role_debug_name(TranscriptRole role) {
  return role == TranscriptRole::User ? "User" : "Assistant";
}

// One conversation message.
struct TranscriptTurn {
  std::string text;
  TranscriptRole role = TranscriptRole::User;

  bool operator==(const TranscriptTurn&) const = default;
};
using HandoffMessage = TranscriptTurn;

// How much of the source conversation a handoff carries.
enum class HandoffFidelity : uint8_t { Full = 0, Partial = 1, MetadataOnly = 2 };

constexpr std::string_view handoff_fidelity_name(HandoffFidelity f) {
  switch (f) {
    case HandoffFidelity::Full: return "full";
    case HandoffFidelity::Partial: return "partial";
    case HandoffFidelity::MetadataOnly: return "metadata-only";
  }
  return "full";
}

constexpr std::optional<HandoffFidelity> handoff_fidelity_from_name(std::string_view name) {
  if (name == "full") return HandoffFidelity::Full;
  if (name == "partial") return HandoffFidelity::Partial;
  if (name == "metadata-only") return HandoffFidelity::MetadataOnly;
  return std::nullopt;
}

struct HandoffContext {
  std::string session_id;
  std::filesystem::path native_path;
  std::filesystem::path project;
  std::string extracted_at;
  std::optional<std::string> git_head;
  std::optional<std::string> git_status;
  std::optional<std::string> git_diff_stat;
  std::vector<std::string> relevant_files;
  std::vector<TranscriptTurn> messages;
  std::optional<std::string> current_task;
  std::vector<std::string> decisions;
  std::vector<std::string> next_steps;
  std::vector<std::string> limitations;
  std::optional<std::string> note;
  std::vector<std::string> recent_commits;
  std::vector<std::string> changed_hunks;
  std::vector<std::string> previous_handoffs;
  HandoffFidelity fidelity = HandoffFidelity::Full;
  AgentKind agent = AgentKind::Claude;
};
using HandoffTranscript = HandoffContext;

}  // namespace qh

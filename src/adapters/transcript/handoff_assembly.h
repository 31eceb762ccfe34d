#pragma once
// Turning the messages a transcript reader kept into the handoff's picture of
// the source session: a capped recent excerpt, the user's goal and earlier
// instructions within a byte budget, limitation lines and a fidelity.
//
// The assembler takes the messages one at a time and keeps only what the
// result can hold, so a conversation of any length costs bounded memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agent_kind.h"
#include "adapters/session_ref.h"
#include "adapters/transcript/handoff_transcript.h"
#include "adapters/transcript/turn_text.h"

namespace qh {

inline constexpr size_t kExcerptTurns = 15;
inline constexpr size_t kClaudeExcerptCap = 2000;
inline constexpr size_t kCodexExcerptCap = 6000;
inline constexpr uint64_t kPreservedInstructionBudget = 24000;
inline constexpr size_t kTouchedFilesKept = 30;

// A record for the session with the given fidelity and excerpt; the
// extraction time is now, in UTC with milliseconds ("...T09:30:00.123Z").
HandoffTranscript new_handoff_transcript(AgentKind agent, const SessionRef& session, HandoffFidelity fidelity,
                                         std::vector<TranscriptTurn> turns);
// RFC 3339 in UTC, always with three decimals of seconds and "Z".
std::string rfc3339_utc_millis(int64_t unix_ms);

class TranscriptAssembler {
 public:
  explicit TranscriptAssembler(size_t excerpt_cap);

  // The next message of the conversation, oldest first.
  void add(TranscriptRole role, const TurnText& text);
  uint64_t turn_count() const { return count_; }

  // The record, with the reader's `limitations` first and the assembly's
  // own lines after them.
  HandoffTranscript finish(AgentKind agent, const SessionRef& session, std::vector<std::string> limitations);

 private:
  struct Excerpt {
    std::string text;  // capped at the excerpt cap
    TranscriptRole role = TranscriptRole::User;
    bool cut = false;
  };
  // A user message that may be preserved: what the goal and the budget walk
  // can still need of it.
  struct Candidate {
    uint64_t position = 0;      // index of the message in the conversation
    uint64_t size = 0;          // untrimmed bytes
    uint64_t trimmed_size = 0;  // trimmed bytes
    std::string trimmed_head;   // the trimmed text's first bytes, as far as any cap can reach
  };

  static Candidate candidate(uint64_t position, const TurnText& text, size_t keep);
  void walk(const Candidate& c);
  void flush_pending();
  std::string preserved(const Candidate& c);

  size_t cap_;
  uint64_t count_ = 0;
  std::deque<Excerpt> recent_;

  std::optional<Candidate> first_;   // the goal
  std::optional<Candidate> latest_;  // the latest real request so far
  // Injected-context candidates after `latest_`, waiting to learn whether
  // `latest_` stays the latest (then it is not walked) or not.
  std::vector<Candidate> pending_;
  uint64_t pending_budget_ = kPreservedInstructionBudget;  // budget left after them, at most
  uint64_t pending_surely_omitted_ = 0;

  uint64_t budget_ = kPreservedInstructionBudget;
  uint64_t omitted_ = 0;
  uint64_t preserved_cut_ = 0;
  std::vector<std::string> instructions_;
};

// The whole assembly over a list of messages.
HandoffTranscript assemble_handoff_transcript(AgentKind agent, const SessionRef& session,
                                              const std::vector<TranscriptTurn>& turns, size_t cap,
                                              std::vector<std::string> limitations);

// The newest 15 messages of a plain reader, older ones dropped as newer ones
// come.
class RecentTurns {
 public:
  void push(TranscriptTurn turn);
  bool empty() const { return turns_.empty(); }
  size_t size() const { return turns_.size(); }
  TranscriptTurn* last() { return turns_.empty() ? nullptr : &turns_.back(); }
  std::vector<TranscriptTurn> take();

 private:
  std::deque<TranscriptTurn> turns_;
};

// `partial` with a turn, `metadata-only` without.
HandoffFidelity plain_fidelity(bool has_turns);
// The plain finish: the newest 15 turns, the given fidelity, then the
// reader's own lines.
HandoffTranscript finish_plain_transcript(AgentKind agent, const SessionRef& session, std::vector<TranscriptTurn> turns,
                                          HandoffFidelity fidelity, const std::vector<std::string>& lines);

// True when `path` resolves to somewhere inside `base` (resolved), and not
// to `base` itself.
bool path_strictly_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace qh

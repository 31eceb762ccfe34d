/*
 * Builds the handoff record from a conversation in one pass. TranscriptAssembler keeps a rolling
 * excerpt of the newest messages, the first real user request as the goal, the latest real
 * request, and a byte-budgeted list of earlier user instructions. Each user message becomes a
 * Candidate that holds only the head of its trimmed text. Injected-context messages that follow
 * the current latest request wait in pending_ until the next real request shows whether that
 * request stays the latest. finish() then writes the goal, walks what waits, and derives the
 * limitation lines and fidelity.
 */
#include "adapters/transcript/handoff_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "adapters/shared/workspace_match.h"
#include "core/text.h"
#include "core/clock.h"

namespace qh {

namespace {

// No single preserved goal or instruction keeps more than this many bytes.
constexpr size_t kPreservedTextCap = 6000;

// The trimmed text capped at `m` bytes; counts a cut.
std::string capped_trimmed(const std::string& head, uint64_t trimmed_size, uint64_t m, uint64_t& cuts) {
  if (trimmed_size <= m) return head.substr(0, static_cast<size_t>(trimmed_size));
  ++cuts;
  return truncate_with_marker(head, static_cast<size_t>(m));
}

}  // namespace

std::string rfc3339_utc_millis(int64_t unix_ms) {
  // Floor modulo, so negative times round down: -1 ms gives millis 999 and a whole-second part of
  // -1000 ms.
  const int64_t millis = ((unix_ms % 1000) + 1000) % 1000;
  std::string text = rfc3339_utc_from_ms(unix_ms - millis);  // "...:SSZ"
  // Drops the trailing "Z" so the milliseconds can go before it; 1234 ms ends in "...:01.234Z".
  text.pop_back();
  return text + fmt::format(".{:03}Z", millis);
}

HandoffTranscript new_handoff_transcript(AgentKind agent, const SessionRef& session, HandoffFidelity fidelity,
                                         std::vector<TranscriptTurn> turns) {
  HandoffTranscript t;
  t.session_id = session.id;
  t.native_path = session.native_path;
  t.project = session.cwd;
  t.extracted_at = rfc3339_utc_millis(clock_now_ms());
  t.messages = std::move(turns);
  t.fidelity = fidelity;
  t.agent = agent;
  return t;
}

TranscriptAssembler::TranscriptAssembler(size_t excerpt_cap) : cap_(excerpt_cap) {}

TranscriptAssembler::Candidate TranscriptAssembler::candidate(uint64_t position, const TurnText& text, size_t keep) {
  Candidate c;
  c.position = position;
  c.size = text.size();
  c.trimmed_size = text.trimmed_size();
  c.trimmed_head = std::string(text.trimmed_head().substr(0, keep));
  return c;
}

std::string TranscriptAssembler::preserved(const Candidate& c) {
  return capped_trimmed(c.trimmed_head, c.trimmed_size, kPreservedTextCap, preserved_cut_);
}

void TranscriptAssembler::walk(const Candidate& c) {
  if (budget_ == 0) {
    ++omitted_;
    return;
  }
  // The text is cut to the smaller of the remaining budget and the per-item cap, and the budget
  // pays the untrimmed size up to that amount. With a budget of 24000, a 10000-byte message takes
  // 6000 and leaves 18000.
  const uint64_t m = std::min<uint64_t>(budget_, kPreservedTextCap);
  const std::string text = capped_trimmed(c.trimmed_head, c.trimmed_size, m, preserved_cut_);
  instructions_.push_back(fmt::format(
      "Earlier user instruction (source message {}; later requests may supersede it): {}", c.position + 1, text));
  budget_ -= std::min(m, c.size);
}

void TranscriptAssembler::flush_pending() {
  for (const Candidate& c : pending_) walk(c);
  // These could not have had any budget left, whatever happened before them.
  omitted_ += pending_surely_omitted_;
  pending_.clear();
  pending_surely_omitted_ = 0;
}

void TranscriptAssembler::add(TranscriptRole role, const TurnText& text) {
  const uint64_t position = count_++;

  Excerpt e;
  e.role = role;
  // Whether the excerpt was cut is judged on the untrimmed size against the excerpt cap.
  e.cut = text.size() > cap_;
  e.text = text.capped(cap_);
  recent_.push_back(std::move(e));
  if (recent_.size() > kExcerptTurns) recent_.pop_front();

  // Assistant messages and bare continuation phrases only ever appear in the excerpt.
  if (role != TranscriptRole::User || text.is_continuation_phrase()) return;

  if (!text.is_injected_context()) {
    Candidate c = candidate(position, text, TurnText::kHead);
    if (!first_) {
      // The first real request becomes the goal and is never walked as an instruction.
      first_ = std::move(c);
      return;
    }
    if (latest_) {
      // The previous latest request turned out to be an earlier instruction.
      walk(*latest_);
      flush_pending();
    }
    latest_ = std::move(c);
    // Waiting candidates are bounded from the budget as it stands after the previous latest
    // request and its pending candidates were walked.
    pending_budget_ = budget_;
    return;
  }

  // Injected context is never the goal nor the latest request. Without a
  // tentative latest request ahead of it, its turn in the walk is now.
  if (!latest_) {
    walk(candidate(position, text, TurnText::kHead));
    return;
  }
  // Behind one, it waits: it can use at most the budget that would be left
  // if that request stays the latest and is not walked. The walk only ever
  // takes less from a smaller budget, so this bound holds either way.
  const uint64_t reach = std::min<uint64_t>(pending_budget_, kPreservedTextCap);
  if (reach == 0) {
    ++pending_surely_omitted_;
    return;
  }
  // Keeps reach plus one bytes of the head, one beyond the most this candidate can later be cut
  // to.
  pending_.push_back(candidate(position, text, static_cast<size_t>(reach) + 1));
  // With a bound of 24000 and a 2000-byte message, 22000 is left for the next waiting candidate.
  pending_budget_ -= std::min(reach, text.size());
}

HandoffTranscript TranscriptAssembler::finish(AgentKind agent, const SessionRef& session,
                                              std::vector<std::string> lines) {
  const uint64_t n = count_;
  // Only the newest kExcerptTurns messages stay in the excerpt; 20 messages give a line saying 5
  // were omitted.
  if (n > kExcerptTurns) {
    lines.push_back(fmt::format(
        "{} earlier conversation messages omitted from the recent excerpt; original goal and earlier user "
        "instructions are retained separately where available.",
        n - kExcerptTurns));
  }
  const auto cut =
      static_cast<uint64_t>(std::count_if(recent_.begin(), recent_.end(), [](const Excerpt& e) { return e.cut; }));
  if (cut > 0) lines.push_back(fmt::format("{} recent message(s) truncated to {} bytes each.", cut, cap_));

  std::vector<TranscriptTurn> excerpt;
  excerpt.reserve(recent_.size());
  for (Excerpt& e : recent_) excerpt.push_back(TranscriptTurn{std::move(e.text), e.role});
  recent_.clear();
  HandoffTranscript t = new_handoff_transcript(agent, session, HandoffFidelity::Full, std::move(excerpt));

  // The goal: the first real request, and the latest one when it differs.
  if (first_) {
    std::string goal = preserved(*first_);
    if (latest_) {
      // Both parts go through preserved(), so each of them can add to the truncation count.
      goal = fmt::format("Original user goal:\n\n{}\n\nLatest user request (may update the goal):\n\n{}", goal,
                         preserved(*latest_));
    }
    t.current_task = std::move(goal);
  }
  // What waited behind the latest request is walked now; the latest request
  // itself belongs to the goal.
  flush_pending();
  t.decisions = std::move(instructions_);
  // Cleared after the move so the member is left empty.
  instructions_.clear();
  if (omitted_ > 0) {
    lines.push_back(fmt::format(
        "{} earlier user instruction(s) omitted after the {}-byte preserved-instruction budget was exhausted.",
        omitted_, kPreservedInstructionBudget));
  }
  if (preserved_cut_ > 0) {
    lines.push_back(fmt::format(
        "{} preserved user goal/instruction(s) truncated; review the source for constraints beyond the marked "
        "cutoff.",
        preserved_cut_));
  }
  // With no messages at all the record is metadata-only; otherwise any limitation line, the
  // reader's included, makes it partial.
  if (n == 0) {
    lines.push_back("No conversation text could be extracted from the source transcript.");
    t.fidelity = HandoffFidelity::MetadataOnly;
  } else {
    t.fidelity = lines.empty() ? HandoffFidelity::Full : HandoffFidelity::Partial;
  }
  t.limitations = std::move(lines);
  return t;
}

HandoffTranscript assemble_handoff_transcript(AgentKind agent, const SessionRef& session,
                                              const std::vector<TranscriptTurn>& turns, size_t cap,
                                              std::vector<std::string> limitations) {
  TranscriptAssembler a(cap);
  // Each turn is fed oldest first, the order add() expects.
  for (const TranscriptTurn& turn : turns) a.add(turn.role, TurnText::of(turn.text));
  return a.finish(agent, session, std::move(limitations));
}

void RecentTurns::push(TranscriptTurn turn) {
  turns_.push_back(std::move(turn));
  // Drops the oldest once more than kExcerptTurns are held.
  if (turns_.size() > kExcerptTurns) turns_.pop_front();
}

std::vector<TranscriptTurn> RecentTurns::take() {
  std::vector<TranscriptTurn> out(std::make_move_iterator(turns_.begin()), std::make_move_iterator(turns_.end()));
  turns_.clear();
  return out;
}

HandoffFidelity plain_fidelity(bool has_turns) {
  return has_turns ? HandoffFidelity::Partial : HandoffFidelity::MetadataOnly;
}

HandoffTranscript finish_plain_transcript(AgentKind agent, const SessionRef& session, std::vector<TranscriptTurn> turns,
                                          HandoffFidelity fidelity, const std::vector<std::string>& lines) {
  // Keeps only the last kExcerptTurns; 20 turns lose the first 5.
  if (turns.size() > kExcerptTurns) turns.erase(turns.begin(), turns.end() - static_cast<long>(kExcerptTurns));
  HandoffTranscript t = new_handoff_transcript(agent, session, fidelity, std::move(turns));
  t.limitations.insert(t.limitations.end(), lines.begin(), lines.end());
  return t;
}

bool path_strictly_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path_is_within_twin(path, base);
}

}  // namespace qh

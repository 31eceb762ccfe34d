/*
 * Checks assemble_handoff_transcript mainly by comparing it with reference, which re-implements
 * the same assembly directly over whole texts. Both take a list of transcript turns, a per-message
 * byte cap and the reader's limitation lines, and produce a HandoffTranscript. That transcript
 * holds the newest 15 turns, the first and last real user requests as the goal, and the other user
 * requests as decisions under a 24000-byte budget. Its fidelity depends on whether any limitation
 * line was added. Further tests pin single cases and the helpers for plain finishing, skip
 * counting, path containment, continuation phrases and timestamps.
 */
#include "adapters/transcript/handoff_assembly.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "adapters/transcript/continuation_phrase.h"
#include "adapters/transcript/record_readers.h"
#include "adapters/transcript/skip_counts.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Fixed session metadata shared by every assembly here; SixteenTurnsKeepTheNewestFifteen reads the
// id, cwd and native path back as session_id, project and native_path.
SessionRef session() {
  SessionRef r;
  r.id = "s-1";
  r.cwd = "/w";
  r.native_path = "/store/s-1.jsonl";
  return r;
}

TranscriptTurn user(std::string text) { return {std::move(text), TranscriptRole::User}; }
TranscriptTurn assistant(std::string text) { return {std::move(text), TranscriptRole::Assistant}; }

// --- The assembly written out plainly over whole texts -----------------------
// The streaming assembler must agree with it on every conversation.

bool ref_injected(std::string_view text) {
  // Only the leading white space goes.
  const std::string_view trimmed = trim(text);
  // The offset comes from the data pointer trim returns, so the view runs from the first non-white
  // byte to the end of text; an all-white text becomes empty.
  const std::string_view t = trimmed.empty() ? std::string_view() : text.substr(static_cast<size_t>(trimmed.data() - text.data()));
  // Texts of 20 bytes or fewer are never injected; 21 is the length of the opening tag compared
  // next, so that substr always has 21 bytes.
  if (t.size() <= 20) return false;
  if (t.substr(0, 21) == "<environment_context>") {
    const size_t close = t.find("</environment_context>");
    // An unclosed context block counts as injected. A closed one counts only when nothing but
    // white space follows the 22-byte closing tag, so a real request typed after the block makes
    // the turn a goal candidate.
    if (close == std::string_view::npos) return true;
    return trim(t.substr(close + 22)).empty();
  }
  // The size guards stop substr from returning a shorter prefix; each literal's length equals the
  // count compared.
  if (t.size() >= 24 && t.substr(0, 24) == "# AGENTS.md instructions") return true;
  if (t.size() >= 26 && t.substr(0, 26) == "<permissions instructions>") return true;
  return false;
}

// Repeatedly drops trailing '!' and '.' and trims again until a pass changes nothing, so "carry on
// ." becomes "carry on". The byte-wise lower-cased rest must equal one phrase exactly, so "ok ok"
// and "continue please" fail.
bool ref_continuation(std::string_view text) {
  std::string_view t = trim(text);
  for (;;) {
    const std::string_view before = t;
    while (!t.empty() && (t.back() == '!' || t.back() == '.')) t.remove_suffix(1);
    t = trim(t);
    if (t == before) break;
  }
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"ok", "yes", "okay", "go on", "do it", "proceed", "continue", "carry on", "keep going"}) {
    if (lower == p) return true;
  }
  return false;
}

// T is the whole conversation, c the excerpt cap and L the reader's lines, taken by value so
// appended lines stay local. Lines are appended in a fixed order: excerpt omission, truncation
// count, budget omission, preserved truncation, then no text. The streaming assembler must match
// that order for expect_same to pass.
HandoffTranscript reference(const std::vector<TranscriptTurn>& T, size_t c, std::vector<std::string> L) {
  const size_t n = T.size();
  // s is the first kept index; for n=16, s=1 and one turn is reported omitted.
  const size_t s = n > 15 ? n - 15 : 0;
  if (n > 15) {
    L.push_back(fmt::format("{} earlier conversation messages omitted from the recent excerpt; original goal and "
                            "earlier user instructions are retained separately where available.",
                            n - 15));
  }
  size_t k = 0;
  // Only kept turns strictly longer than c are counted; a turn of exactly c bytes stays whole and
  // adds no line.
  for (size_t i = s; i < n; ++i) k += T[i].text.size() > c;
  if (k > 0) L.push_back(fmt::format("{} recent message(s) truncated to {} bytes each.", k, c));
  std::vector<TranscriptTurn> excerpt;
  for (size_t i = s; i < n; ++i) excerpt.push_back({truncate_with_marker(T[i].text, c), T[i].role});
  HandoffTranscript t = new_handoff_transcript(AgentKind::Claude, session(), HandoffFidelity::Full, excerpt);

  // Goal selection scans all n turns, not just the excerpt. Injected context stays a candidate so
  // it can become an earlier instruction, but it is skipped when choosing first and last.
  std::vector<size_t> cand;
  for (size_t i = 0; i < n; ++i) {
    if (T[i].role == TranscriptRole::User && !ref_continuation(T[i].text)) cand.push_back(i);
  }
  std::optional<size_t> first, last;
  for (size_t i : cand) {
    if (ref_injected(T[i].text)) continue;
    if (!first) first = i;
    last = i;
  }
  size_t cut = 0;
  // cap trims before measuring, so surrounding white space never causes truncation; cut counts
  // every preserved text over its limit, including budget-shortened ones.
  const auto cap = [&](std::string_view text, size_t m) {
    const std::string_view tr = trim(text);
    if (tr.size() > m) ++cut;
    return truncate_with_marker(tr, m);
  };
  if (first) {
    const std::string a = cap(T[*first].text, 6000);
    // With one real request the goal is that text alone, without the two-part heading.
    if (*first == *last) {
      t.current_task = a;
    } else {
      const std::string b = cap(T[*last].text, 6000);
      t.current_task =
          fmt::format("Original user goal:\n\n{}\n\nLatest user request (may update the goal):\n\n{}", a, b);
    }
  }
  // Each decision is capped at min(budget, 6000) and spends min(cap, untrimmed size). Example:
  // four 6000-byte instructions spend exactly 24000, leaving budget 0, so a fifth only increments
  // omitted.
  uint64_t budget = 24000, omitted = 0;
  for (size_t i : cand) {
    // first and last are already in current_task; injected turns are not skipped here, so they
    // land in decisions.
    if (first && (i == *first || i == *last)) continue;
    if (budget == 0) {
      ++omitted;
      continue;
    }
    const uint64_t m = std::min<uint64_t>(budget, 6000);
    t.decisions.push_back(fmt::format(
        "Earlier user instruction (source message {}; later requests may supersede it): {}", i + 1,
        cap(T[i].text, m)));
    budget -= std::min<uint64_t>(m, T[i].text.size());
  }
  if (omitted > 0) {
    L.push_back(fmt::format(
        "{} earlier user instruction(s) omitted after the {}-byte preserved-instruction budget was exhausted.",
        omitted, 24000));
  }
  if (cut > 0) {
    L.push_back(fmt::format("{} preserved user goal/instruction(s) truncated; review the source for constraints "
                            "beyond the marked cutoff.",
                            cut));
  }
  // No turns at all gives MetadataOnly whatever else was added; otherwise any line, including one
  // passed in by the reader, turns Full into Partial.
  if (n == 0) {
    L.push_back("No conversation text could be extracted from the source transcript.");
    t.fidelity = HandoffFidelity::MetadataOnly;
  } else {
    t.fidelity = L.empty() ? HandoffFidelity::Full : HandoffFidelity::Partial;
  }
  t.limitations = L;
  return t;
}

// agent and session fields are not compared, so a Codex assembly can be checked against the
// reference's Claude transcript.
void expect_same(const HandoffTranscript& a, const HandoffTranscript& b) {
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.current_task, b.current_task);
  EXPECT_EQ(a.decisions, b.decisions);
  EXPECT_EQ(a.limitations, b.limitations);
  EXPECT_EQ(a.fidelity, b.fidelity);
}

// Mixes short continuation replies (k==0), long runs of 'x' from 1990 to 7000 bytes that cross
// both excerpt caps and the 6000-byte instruction cap, and one to five concatenated pieces that
// can form injected prefixes, unclosed blocks, multibyte text and bare white space.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "ok", "continue!", "Keep going.", "fix it", "  \n", "\xC3\xA9t\xC3\xA9 ", "\xE2\x80\x83", "word ",
      "<environment_context>\n<cwd>/w</cwd>\n", "</environment_context>", "# AGENTS.md instructions for /w\n",
      "<permissions instructions>sandboxed</permissions instructions>", "[{\"x\":1}]"};
  std::uniform_int_distribution<int> kind(0, 9);
  const int k = kind(rng);
  std::string out;
  // Indices 0..3 select only the four continuation-like pieces.
  if (k == 0) return pieces[std::uniform_int_distribution<size_t>(0, 3)(rng)];
  if (k == 1) {
    // Long: crosses the caps and the budget.
    const size_t len = std::uniform_int_distribution<size_t>(1990, 7000)(rng);
    out.assign(len, 'x');
    // A three-byte character in the middle makes some cuts land inside it.
    if (len % 3 == 0) out.replace(len / 2, 3, "\xE2\x82\xAC");
    // Padding makes the trimmed goal size differ from the untrimmed excerpt and budget sizes.
    if (len % 2 == 0) out = "   " + out + "\n\n";
    return out;
  }
  const int parts = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int i = 0; i < parts; ++i) out += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
  return out;
}

TEST(HandoffAssembly, StreamingAssemblyAgreesWithThePlainOneOnRandomConversations) {
  // A fixed seed keeps every round reproducible; SCOPED_TRACE names the failing round.
  std::mt19937 rng(20260501);
  for (int round = 0; round < 400; ++round) {
    const size_t n = std::uniform_int_distribution<size_t>(0, 40)(rng);
    std::vector<TranscriptTurn> turns;
    for (size_t i = 0; i < n; ++i) {
      const bool is_user = std::uniform_int_distribution<int>(0, 2)(rng) != 0;
      turns.push_back({random_text(rng), is_user ? TranscriptRole::User : TranscriptRole::Assistant});
    }
    // Odd rounds use 2000 and even rounds 6000, so both caps meet the long texts.
    const size_t cap = round % 2 ? 2000 : 6000;
    std::vector<std::string> lines;
    // Every fifth round passes a reader line, forcing Partial even when nothing else is limited.
    if (round % 5 == 0) lines.push_back("1 source tool calls/results omitted from this handoff.");
    SCOPED_TRACE(round);
    expect_same(assemble_handoff_transcript(AgentKind::Claude, session(), turns, cap, lines),
                reference(turns, cap, lines));
  }
}

// Injected context that arrives after the latest real request waits for it;
// long runs of it exhaust the budget on either path.
TEST(HandoffAssembly, InjectedContextBehindTheLatestRequestIsWalkedInOrder) {
  // Each context turn ends with only a newline after its close, so it is injected, yet it still
  // spends about 5000 bytes of budget as a decision.
  const std::string context = "<environment_context>" + std::string(5000, 'c') + "</environment_context>\n";
  for (int real_after : {0, 1}) {
    for (int before = 0; before < 4; ++before) {
      for (int behind = 0; behind < 8; ++behind) {
        std::vector<TranscriptTurn> turns = {user("the goal")};
        // Long real requests of 4000+i bytes use up budget before the context turns.
        for (int i = 0; i < before; ++i) turns.push_back(user(std::string(4000 + i, 'r')));
        turns.push_back(user("latest so far"));
        // Trailing spaces after the close keep these turns injected while making each one
        // different.
        for (int i = 0; i < behind; ++i) turns.push_back(user(context + std::string(i, ' ')));
        if (real_after) turns.push_back(user("really the latest"));
        for (int i = 0; i < behind; ++i) turns.push_back(user(context));
        SCOPED_TRACE(testing::Message() << real_after << "/" << before << "/" << behind);
        expect_same(assemble_handoff_transcript(AgentKind::Codex, session(), turns, 6000, {}),
                    reference(turns, 6000, {}));
      }
    }
  }
}

TEST(HandoffAssembly, SixteenTurnsKeepTheNewestFifteen) {
  std::vector<TranscriptTurn> turns;
  // Odd i are user requests and even i replies; 16 turns drop turn 1, so the excerpt starts with
  // turn 2's reply.
  for (int i = 1; i <= 16; ++i) turns.push_back(i % 2 ? user(fmt::format("request {}", i)) : assistant("reply"));
  const HandoffTranscript t = assemble_handoff_transcript(AgentKind::Claude, session(), turns, 2000, {});
  ASSERT_EQ(t.messages.size(), 15u);
  EXPECT_EQ(t.messages.front().text, "reply");  // turn 2
  EXPECT_EQ(t.limitations, std::vector<std::string>{
                               "1 earlier conversation messages omitted from the recent excerpt; original goal and "
                               "earlier user instructions are retained separately where available."});
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  EXPECT_EQ(t.session_id, "s-1");
  EXPECT_EQ(t.project, fs::path("/w"));
  EXPECT_EQ(t.native_path, fs::path("/store/s-1.jsonl"));
}

TEST(HandoffAssembly, ExcerptCapCountsOnlyLongerTurns) {
  const HandoffTranscript exact =
      assemble_handoff_transcript(AgentKind::Claude, session(), {assistant(std::string(2000, 'a'))}, 2000, {});
  EXPECT_EQ(exact.messages[0].text.size(), 2000u);
  EXPECT_TRUE(exact.limitations.empty());
  EXPECT_EQ(exact.fidelity, HandoffFidelity::Full);
  const HandoffTranscript longer =
      assemble_handoff_transcript(AgentKind::Claude, session(), {assistant(std::string(2001, 'a'))}, 2000, {});
  // The kept 2000 bytes are followed by the truncation marker, and the single longer turn gives
  // one truncation line.
  EXPECT_EQ(longer.messages[0].text, std::string(2000, 'a') + " \xE2\x80\xA6[truncated]");
  EXPECT_EQ(longer.limitations, std::vector<std::string>{"1 recent message(s) truncated to 2000 bytes each."});
}

// Both user turns are continuation phrases, so there are no candidates: no goal, no decisions, and
// Full fidelity.
TEST(HandoffAssembly, ContinuationRepliesAreNeverTheGoal) {
  const HandoffTranscript t = assemble_handoff_transcript(
      AgentKind::Claude, session(), {user("ok"), assistant("done"), user("Continue!")}, 2000, {});
  EXPECT_FALSE(t.current_task);
  EXPECT_TRUE(t.decisions.empty());
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
}

TEST(HandoffAssembly, InjectedContextIsNotTheGoalButStaysAnEarlierInstruction) {
  const std::string context = "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>";
  const HandoffTranscript t = assemble_handoff_transcript(
      AgentKind::Codex, session(),
      {user(context), user("Make it stream"), assistant("ok"), user("Also keep the API")}, 6000, {});
  // The context turn has nothing after its close, so the goal runs from turn 2 to turn 4. The
  // context turn stays as the only decision, numbered one-based as source message 1.
  EXPECT_EQ(t.current_task, std::optional<std::string>(
                                "Original user goal:\n\nMake it stream\n\nLatest user request (may update the "
                                "goal):\n\nAlso keep the API"));
  EXPECT_EQ(t.decisions, std::vector<std::string>{"Earlier user instruction (source message 1; later requests may "
                                                  "supersede it): " +
                                                  context});
}

TEST(HandoffAssembly, ASingleRequestIsTheGoalAlone) {
  const HandoffTranscript t =
      assemble_handoff_transcript(AgentKind::Claude, session(), {user("  Only this  "), assistant("sure")}, 2000, {});
  // The goal text is trimmed of its surrounding spaces.
  EXPECT_EQ(t.current_task, std::optional<std::string>("Only this"));
}

// Five 6000-byte instructions sit between goal and latest; the first four spend the 24000 budget
// exactly, so the fifth ('e') is omitted.
TEST(HandoffAssembly, TheBudgetHoldsFourFullInstructions) {
  std::vector<TranscriptTurn> turns = {user("goal")};
  for (int i = 0; i < 5; ++i) turns.push_back(user(std::string(6000, static_cast<char>('a' + i))));
  turns.push_back(user("latest"));
  const HandoffTranscript t = assemble_handoff_transcript(AgentKind::Codex, session(), turns, 6000, {});
  ASSERT_EQ(t.decisions.size(), 4u);
  EXPECT_NE(t.decisions[3].find(std::string(6000, 'd')), std::string::npos);
  EXPECT_NE(std::find(t.limitations.begin(), t.limitations.end(),
                      "1 earlier user instruction(s) omitted after the 24000-byte preserved-instruction budget was "
                      "exhausted."),
            t.limitations.end());
}

TEST(HandoffAssembly, ReaderLinesMakeItPartialAndNoTextMakesItMetadataOnly) {
  const HandoffTranscript t = assemble_handoff_transcript(
      AgentKind::Claude, session(), {user("hi")}, 2000, {"1 source tool calls/results omitted from this handoff."});
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  const HandoffTranscript empty = assemble_handoff_transcript(AgentKind::Claude, session(), {}, 2000, {});
  EXPECT_EQ(empty.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(empty.limitations,
            std::vector<std::string>{"No conversation text could be extracted from the source transcript."});
}

TEST(HandoffAssembly, ExtractionTimeHasMilliseconds) {
  // Three fraction digits are always written, zero-padded when the count ends in 000; a fresh
  // transcript's extracted_at has the same 24-character form ending in Z.
  EXPECT_EQ(rfc3339_utc_millis(1777627800123), "2026-05-01T09:30:00.123Z");
  EXPECT_EQ(rfc3339_utc_millis(1777627800000), "2026-05-01T09:30:00.000Z");
  const HandoffTranscript t = new_handoff_transcript(AgentKind::Pi, session(), HandoffFidelity::Partial, {});
  EXPECT_EQ(t.extracted_at.size(), 24u);
  EXPECT_EQ(t.extracted_at.back(), 'Z');
  EXPECT_EQ(t.agent, AgentKind::Pi);
}

// finish_plain_transcript keeps the last 15 of 20 turns, starting at "5", and passes the reader's
// lines through unchanged; RecentTurns holds a rolling window, so after 17 pushes the oldest kept
// is "2".
TEST(PlainFinish, KeepsTheNewestFifteenAndAppendsTheReadersLines) {
  std::vector<TranscriptTurn> turns;
  for (int i = 0; i < 20; ++i) turns.push_back(user(std::to_string(i)));
  const HandoffTranscript t =
      finish_plain_transcript(AgentKind::Pi, session(), turns, HandoffFidelity::Partial, {"line"});
  ASSERT_EQ(t.messages.size(), 15u);
  EXPECT_EQ(t.messages.front().text, "5");
  EXPECT_EQ(t.limitations, std::vector<std::string>{"line"});
  RecentTurns recent;
  for (int i = 0; i < 17; ++i) recent.push(user(std::to_string(i)));
  EXPECT_EQ(recent.take().front().text, "2");
}

// Fields are counted in declared order. Names like these land in the first, second or third count,
// and anything else lands in the fourth, including "Thinking", so matching is case-sensitive. Zero
// fields produce no line, as the two zeros in all show.
TEST(SkipCounts, ClassifiesBlockTypes) {
  struct HandoffAssemblyCase {
    std::string_view type;
    TranscriptSkipCounts expected;
  };
  const HandoffAssemblyCase cases[] = {
      {"tool_use", {1, 0, 0, 0, 0, 0}},         {"my_tool_thing", {1, 0, 0, 0, 0, 0}},
      {"exec_command_begin", {1, 0, 0, 0, 0, 0}}, {"web_search_call", {1, 0, 0, 0, 0, 0}},
      {"thinking", {0, 0, 1, 0, 0, 0}},         {"agent_reasoning_raw_content", {0, 0, 1, 0, 0, 0}},
      {"input_image", {0, 1, 0, 0, 0, 0}},      {"document", {0, 1, 0, 0, 0, 0}},
      {"audio_clip", {0, 1, 0, 0, 0, 0}},       {"unknown", {0, 0, 0, 1, 0, 0}},
      {"Thinking", {0, 0, 0, 1, 0, 0}},
  };
  for (const HandoffAssemblyCase& c : cases) {
    TranscriptSkipCounts counts;
    classify_transcript_block(counts, c.type);
    EXPECT_EQ(counts, c.expected) << c.type;
  }
  TranscriptSkipCounts all{3, 1, 0, 0, 2, 1};
  EXPECT_EQ(transcript_limitation_lines(all),
            (std::vector<std::string>{"3 source tool calls/results omitted from this handoff.",
                                      "1 source media/attachment blocks omitted from this handoff.",
                                      "2 source malformed transcript records omitted from this handoff.",
                                      "1 source sidechain records omitted from this handoff."}));
  EXPECT_TRUE(transcript_limitation_lines({}).empty());
}

// Containment is judged after resolving '..' and symlinks. A missing file inside counts; the base
// itself and paths that leave through '..' or a symlink do not.
TEST(PathStrictlyWithin, InsideOnlyAndNotTheBaseItself) {
  test::TempDir tmp;
  fs::create_directories(tmp / "store" / "a");
  EXPECT_TRUE(path_strictly_within(tmp / "store" / "a" / "f.json", tmp / "store"));
  EXPECT_TRUE(path_strictly_within(tmp / "store" / "missing.json", tmp / "store"));
  EXPECT_FALSE(path_strictly_within(tmp / "store", tmp / "store"));
  EXPECT_FALSE(path_strictly_within(tmp / "store" / "a" / "..", tmp / "store"));
  EXPECT_FALSE(path_strictly_within(tmp / "store" / ".." / "outside", tmp / "store"));
  fs::create_directory_symlink(tmp.path(), tmp / "store" / "escape");
  tmp.write("x", "outside the store");
  EXPECT_FALSE(path_strictly_within(tmp / "store" / "escape" / "x", tmp / "store"));
}

// Trailing punctuation and white space are stripped in repeated passes, so ten thousand '!' still
// leave "ok". Punctuation alone becomes empty and fails.
TEST(ContinuationPhrase, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"ok", true},           {"  OK!! ", true},        {"Keep going...", true}, {"carry on .", true},
      {"continue please", false}, {"", false},          {"!!!", false},          {"okay\xE2\x80\x83!", true},
      {"ok ok", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_continuation_phrase(text), expected) << text;
  EXPECT_TRUE(is_continuation_phrase("ok" + std::string(10000, '!')));
}

}  // namespace
}  // namespace qh

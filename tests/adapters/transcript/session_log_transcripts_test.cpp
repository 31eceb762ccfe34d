/*
 * Runs each agent-specific transcript reader over fixture files and temporary logs, checking
 * extracted turns, limitation lines and fidelity. Readers that return a result are unwrapped
 * through ok, while read_copilot_transcript returns a transcript directly and reports unreadable
 * files as MetadataOnly. Several cases pin the 15-turn window along an active branch or after
 * undo. Others check the refusals when a session's identity or location does not match its store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapters/transcript/transcript_readers.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/transcript_fixtures.h"

namespace qh {
namespace {

namespace fs = std::filesystem;




// On error it attaches the message as a test failure and returns an empty HandoffTranscript, so
// the following expectations fail rather than crash.
template <typename R>
HandoffTranscript ok(R r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : HandoffTranscript{};
}

// Expected on every read_pi_transcript result, even when no records are found.
const std::string kPiLine =
    "Only Pi's active user/assistant text branch was extracted; tool state and abandoned branches were omitted.";

// Only turns on the parent chain back from the leaf are kept, and the fixed line makes the result
// Partial.
TEST(PiTranscript, ReadsOnlyTheActiveBranch) {
  const HandoffTranscript t = ok(read_pi_transcript(test::transcript_ref(test::transcript_fixture("pi/branches.jsonl"))));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("first question"), test::assistant_said("first answer"),
                                                      test::user_said("the follow-up that stayed"), test::assistant_said("final answer")}));
  EXPECT_EQ(t.limitations, std::vector<std::string>{kPiLine});
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

// A parent cycle or a missing parent stops the walk back from the leaf, keeping what was reached.
TEST(PiTranscript, CyclesAndMissingParentsEndTheBranch) {
  EXPECT_EQ(ok(read_pi_transcript(test::transcript_ref(test::transcript_fixture("pi/cycle.jsonl")))).messages,
            (std::vector<TranscriptTurn>{test::user_said("x says"), test::assistant_said("y says")}));
  EXPECT_EQ(ok(read_pi_transcript(test::transcript_ref(test::transcript_fixture("pi/missing_parent.jsonl")))).messages,
            std::vector<TranscriptTurn>{test::assistant_said("only the leaf")});
}

TEST(PiTranscript, KeepsTheFifteenTurnsNearestTheLeaf) {
  test::TempDir tmp;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    // Builds a 40-node chain where each node n{i} names n{i-1} as parent and the role alternates
    // by parity; the 15 nearest the leaf are turns 25 to 39.
    text += fmt::format(R"({{"id":"n{}",{}"message":{{"role":"{}","content":"turn {}"}}}})", i,
                        i ? fmt::format(R"("parentId":"n{}",)", i - 1) : "", i % 2 ? "assistant" : "user", i) +
            "\n";
  }
  const HandoffTranscript t = ok(read_pi_transcript(test::transcript_ref(tmp.write("s.jsonl", text))));
  ASSERT_EQ(t.messages.size(), 15u);
  EXPECT_EQ(t.messages.front().text, "turn 25");
  EXPECT_EQ(t.messages.back().text, "turn 39");
}

TEST(PiTranscript, NoRecordsGiveMetadataOnlyAndAMissingFileFails) {
  test::TempDir tmp;
  // A record without an id is no node, so nothing is extracted and fidelity is MetadataOnly, yet
  // the fixed line remains.
  const HandoffTranscript t = ok(read_pi_transcript(test::transcript_ref(tmp.write("s.jsonl", "{\"no\":\"id\"}\n"))));
  EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(t.limitations, std::vector<std::string>{kPiLine});
  auto missing = read_pi_transcript(test::transcript_ref("/nonexistent/pi.jsonl"));
  ASSERT_FALSE(missing.ok());
  // A missing file is an error carrying only the system message.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

TEST(CopilotTranscript, SearchesEachRecordDefensively) {
  const HandoffTranscript t = read_copilot_transcript(test::transcript_ref(test::transcript_fixture("copilot/events.jsonl")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Fix the flaky test"), test::assistant_said("Looking at it"),
                                                      test::assistant_said("Fixed by waiting for the port")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  // A missing file is not an error here; the result is MetadataOnly with the fixed note.
  const HandoffTranscript missing = read_copilot_transcript(test::transcript_ref("/nonexistent/events.jsonl"));
  EXPECT_EQ(missing.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(missing.limitations,
            std::vector<std::string>{"Copilot conversation text was extracted defensively from a versioned event "
                                     "schema; tool and unknown event types were omitted."});
}

TEST(CopilotTranscript, AFileThatIsNotUtf8IsTreatedAsEmpty) {
  test::TempDir tmp;
  // An invalid byte on any line discards the whole read, including the valid message before it,
  // rather than failing.
  const auto path = tmp.write("events.jsonl", "{\"type\":\"user.message\",\"data\":{\"content\":\"hi\"}}\n\xff\n");
  EXPECT_TRUE(read_copilot_transcript(test::transcript_ref(path)).messages.empty());
}

TEST(MuseTranscript, MainSessionRunsOnlyAndEachMessageOnce) {
  // Only main-session runs are read and repeated records of one message appear once, yet the two
  // identical prompts without a run id are both kept.
  const HandoffTranscript t = ok(read_muse_transcript(test::transcript_ref(test::transcript_fixture("muse/session.jsonl"), "main")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Draft the release notes"), test::assistant_said("Drafted."),
                                                      test::user_said("Again without a run id"), test::user_said("Again without a run id")}));
  EXPECT_EQ(t.limitations,
            std::vector<std::string>{"Muse user prompts and committed assistant text were read from the main "
                                     "session log; tool payloads, reasoning and child-agent logs are omitted."});
}

TEST(MuseTranscript, FailuresAreErrors) {
  // A missing file gets a reader prefix while the invalid UTF-8 error does not.
  auto missing = read_muse_transcript(test::transcript_ref("/nonexistent/muse.jsonl", "main"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "could not read Muse session: No such file or directory");
  test::TempDir tmp;
  auto bad = read_muse_transcript(test::transcript_ref(tmp.write("m.jsonl", "{}\n\xc3\x28\n"), "main"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
}

TEST(KimiTranscript, RoleContentLinesGiveFullFidelity) {
  // Plain role/content lines lose nothing, so no limitation line is added and fidelity stays Full.
  const HandoffTranscript t = ok(read_kimi_transcript(test::transcript_ref(test::transcript_fixture("kimi/context.jsonl"))));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Add a flag"), test::assistant_said("Added.")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
  EXPECT_TRUE(t.limitations.empty());
}

TEST(KimiTranscript, WireLogJoinsStepsAndHonoursUndo) {
  // Text parts of one step join with a newline; a new step starts a new assistant turn, and undo
  // removes earlier turns.
  const HandoffTranscript t = ok(read_kimi_transcript(test::transcript_ref(test::transcript_fixture("kimi/wire.jsonl"))));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("first request"), test::assistant_said("step one, part a\npart b"),
                                                      test::assistant_said("after a new step"), test::user_said("/review"), test::assistant_said("review done")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
}

// The newest turns are known only after the last undo; the log is read
// twice rather than held.
TEST(KimiTranscript, WireLogKeepsTheNewestTurnsThatSurviveUndo) {
  test::TempDir tmp;
  std::string text;
  // Ten rounds of a user message and one assistant step give 20 turns. The undo of count 1 drops
  // u9 and a9, leaving 18, whose newest 15 run from a1 to a8.
  for (int g = 0; g < 10; ++g) {
    text += fmt::format(R"({{"type":"context.append_message","message":{{"role":"user","content":"u{}"}}}})", g) + "\n";
    text += fmt::format(R"({{"type":"context.append_loop_event","event":{{"type":"content.part","stepUuid":"s{}","part":{{"type":"text","text":"a{}"}}}}}})",
                        g, g) +
            "\n";
  }
  text += "{\"type\":\"context.undo\",\"count\":1}\n";
  const HandoffTranscript t = ok(read_kimi_transcript(test::transcript_ref(tmp.write("wire.jsonl", text))));
  ASSERT_EQ(t.messages.size(), 15u);
  EXPECT_EQ(t.messages.front(), test::assistant_said("a1"));
  EXPECT_EQ(t.messages.back(), test::assistant_said("a8"));
}

TEST(KimiTranscript, MissingFileFails) {
  // The error message names the path it tried.
  auto r = read_kimi_transcript(test::transcript_ref("/nonexistent/wire.jsonl"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read Kimi session /nonexistent/wire.jsonl");
}

class GrokTranscriptTest : public ::testing::Test {
 protected:
  // cfg is the store root; the chat history is read from the directory beside summary.
  const fs::path cfg = test::transcript_fixture("grok");
  const fs::path summary = cfg / "sessions" / "proj" / "g-1" / "summary.json";
};

TEST_F(GrokTranscriptTest, ReadsTheChatHistoryBesideTheSummary) {
  const HandoffTranscript t = ok(read_grok_transcript(cfg, test::transcript_ref(summary, "g-1")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Rename the module"), test::user_said("not synthetic"), test::assistant_said("Renamed")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

TEST_F(GrokTranscriptTest, RefusesAnotherConversationOrAPathOutsideTheStore) {
  // Both the id and the cwd in the ref must match the summary, and either mismatch gives the same
  // error; a store root that does not contain the summary is refused with its own message.
  const std::string identity = "Grok session identity changed; refusing to read a different conversation";
  auto other_id = read_grok_transcript(cfg, test::transcript_ref(summary, "g-2"));
  ASSERT_FALSE(other_id.ok());
  EXPECT_EQ(other_id.error().message(), identity);
  auto other_cwd = read_grok_transcript(cfg, test::transcript_ref(summary, "g-1", "/elsewhere"));
  ASSERT_FALSE(other_cwd.ok());
  EXPECT_EQ(other_cwd.error().message(), identity);
  auto elsewhere = read_grok_transcript(test::transcript_fixture("kimi"), test::transcript_ref(summary, "g-1"));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().message(), "Grok session is outside its native session store");
}

TEST_F(GrokTranscriptTest, MissingHistoryGivesMetadataOnly) {
  test::TempDir tmp;
  // Without a history file the read still succeeds with MetadataOnly and one line.
  const auto copy = tmp.write("sessions/p/g-1/summary.json", R"({"info":{"id":"g-1","cwd":"/w"}})");
  const HandoffTranscript t = ok(read_grok_transcript(tmp.path(), test::transcript_ref(copy, "g-1")));
  EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(t.limitations.size(), 1u);
  // Rewriting the summary at the same path makes the second read fail on bad JSON.
  tmp.write("sessions/p/g-1/summary.json", "not json");
  EXPECT_FALSE(read_grok_transcript(tmp.path(), test::transcript_ref(copy, "g-1")).ok());
}

TEST(HermesTranscript, ReadsTheCachedTranscriptOfThatSession) {
  const HandoffTranscript t =
      ok(read_hermes_transcript(test::transcript_fixture("hermes"), test::transcript_ref("/remote", "20260501_093000_ab12cd")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{test::user_said("Sync the lanes"), test::assistant_said("Synced"), test::user_said("thanks"),
                                                      test::assistant_said("treated as one message")}));
  EXPECT_EQ(t.limitations.size(), 1u);
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

TEST(HermesTranscript, AnIdOfAnotherFormReadsNothing) {
  // Ids not of the expected form, including a traversal path, and ids with no cached transcript
  // all give MetadataOnly with the fixed note plus a sync hint.
  for (std::string id : {"not-an-id", "../../etc/passwd", "20260501_093000_missing"}) {
    const HandoffTranscript t = ok(read_hermes_transcript(test::transcript_fixture("hermes"), test::transcript_ref("/remote", id)));
    EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly) << id;
    EXPECT_EQ(t.limitations,
              (std::vector<std::string>{
                  "Hermes handoff includes synced user and assistant text; tools, reasoning, and anything after the "
                  "last `quillhart hermes sync` are omitted.",
                  "No transcript is cached for this session; run `quillhart hermes sync` to export it."}))
        << id;
  }
}

}  // namespace
}  // namespace qh

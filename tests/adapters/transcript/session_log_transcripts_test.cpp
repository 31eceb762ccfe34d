#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapters/transcript/transcript_readers.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view rel) { return test::fixtures_dir() / "transcripts" / rel; }

SessionRef ref_to(const fs::path& path, std::string id = "sess", fs::path cwd = "/w") {
  SessionRef r;
  r.id = std::move(id);
  r.cwd = std::move(cwd);
  r.native_path = path;
  return r;
}

TranscriptTurn u(std::string t) { return {std::move(t), TranscriptRole::User}; }
TranscriptTurn a(std::string t) { return {std::move(t), TranscriptRole::Assistant}; }

template <typename R>
HandoffTranscript ok(R r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : HandoffTranscript{};
}

const std::string kPiLine =
    "Only Pi's active user/assistant text branch was extracted; tool state and abandoned branches were omitted.";

TEST(PiTranscript, ReadsOnlyTheActiveBranch) {
  const HandoffTranscript t = ok(read_pi_transcript(ref_to(fixture("pi/branches.jsonl"))));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("first question"), a("first answer"),
                                                      u("the follow-up that stayed"), a("final answer")}));
  EXPECT_EQ(t.limitations, std::vector<std::string>{kPiLine});
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

TEST(PiTranscript, CyclesAndMissingParentsEndTheBranch) {
  EXPECT_EQ(ok(read_pi_transcript(ref_to(fixture("pi/cycle.jsonl")))).messages,
            (std::vector<TranscriptTurn>{u("x says"), a("y says")}));
  EXPECT_EQ(ok(read_pi_transcript(ref_to(fixture("pi/missing_parent.jsonl")))).messages,
            std::vector<TranscriptTurn>{a("only the leaf")});
}

TEST(PiTranscript, KeepsTheFifteenTurnsNearestTheLeaf) {
  test::TempDir tmp;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += fmt::format(R"({{"id":"n{}",{}"message":{{"role":"{}","content":"turn {}"}}}})", i,
                        i ? fmt::format(R"("parentId":"n{}",)", i - 1) : "", i % 2 ? "assistant" : "user", i) +
            "\n";
  }
  const HandoffTranscript t = ok(read_pi_transcript(ref_to(tmp.write("s.jsonl", text))));
  ASSERT_EQ(t.messages.size(), 15u);
  EXPECT_EQ(t.messages.front().text, "turn 25");
  EXPECT_EQ(t.messages.back().text, "turn 39");
}

TEST(PiTranscript, NoRecordsGiveMetadataOnlyAndAMissingFileFails) {
  test::TempDir tmp;
  const HandoffTranscript t = ok(read_pi_transcript(ref_to(tmp.write("s.jsonl", "{\"no\":\"id\"}\n"))));
  EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(t.limitations, std::vector<std::string>{kPiLine});
  auto missing = read_pi_transcript(ref_to("/nonexistent/pi.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

TEST(CopilotTranscript, SearchesEachRecordDefensively) {
  const HandoffTranscript t = read_copilot_transcript(ref_to(fixture("copilot/events.jsonl")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("Fix the flaky test"), a("Looking at it"),
                                                      a("Fixed by waiting for the port")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  const HandoffTranscript missing = read_copilot_transcript(ref_to("/nonexistent/events.jsonl"));
  EXPECT_EQ(missing.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(missing.limitations,
            std::vector<std::string>{"Copilot conversation text was extracted defensively from a versioned event "
                                     "schema; tool and unknown event types were omitted."});
}

TEST(CopilotTranscript, AFileThatIsNotUtf8IsTreatedAsEmpty) {
  test::TempDir tmp;
  const auto path = tmp.write("events.jsonl", "{\"type\":\"user.message\",\"data\":{\"content\":\"hi\"}}\n\xff\n");
  EXPECT_TRUE(read_copilot_transcript(ref_to(path)).messages.empty());
}

TEST(MuseTranscript, MainSessionRunsOnlyAndEachMessageOnce) {
  const HandoffTranscript t = ok(read_muse_transcript(ref_to(fixture("muse/session.jsonl"), "main")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("Draft the release notes"), a("Drafted."),
                                                      u("Again without a run id"), u("Again without a run id")}));
  EXPECT_EQ(t.limitations,
            std::vector<std::string>{"Muse user prompts and committed assistant text were read from the main "
                                     "session log; tool payloads, reasoning and child-agent logs are omitted."});
}

TEST(MuseTranscript, FailuresAreErrors) {
  auto missing = read_muse_transcript(ref_to("/nonexistent/muse.jsonl", "main"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "could not read Muse session: No such file or directory");
  test::TempDir tmp;
  auto bad = read_muse_transcript(ref_to(tmp.write("m.jsonl", "{}\n\xc3\x28\n"), "main"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
}

TEST(KimiTranscript, RoleContentLinesGiveFullFidelity) {
  const HandoffTranscript t = ok(read_kimi_transcript(ref_to(fixture("kimi/context.jsonl"))));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("Add a flag"), a("Added.")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
  EXPECT_TRUE(t.limitations.empty());
}

TEST(KimiTranscript, WireLogJoinsStepsAndHonoursUndo) {
  const HandoffTranscript t = ok(read_kimi_transcript(ref_to(fixture("kimi/wire.jsonl"))));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("first request"), a("step one, part a\npart b"),
                                                      a("after a new step"), u("/review"), a("review done")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
}

// The newest turns are known only after the last undo; the log is read
// twice rather than held.
TEST(KimiTranscript, WireLogKeepsTheNewestTurnsThatSurviveUndo) {
  test::TempDir tmp;
  std::string text;
  for (int g = 0; g < 10; ++g) {
    text += fmt::format(R"({{"type":"context.append_message","message":{{"role":"user","content":"u{}"}}}})", g) + "\n";
    text += fmt::format(R"({{"type":"context.append_loop_event","event":{{"type":"content.part","stepUuid":"s{}","part":{{"type":"text","text":"a{}"}}}}}})",
                        g, g) +
            "\n";
  }
  text += "{\"type\":\"context.undo\",\"count\":1}\n";
  const HandoffTranscript t = ok(read_kimi_transcript(ref_to(tmp.write("wire.jsonl", text))));
  ASSERT_EQ(t.messages.size(), 15u);
  EXPECT_EQ(t.messages.front(), a("a1"));
  EXPECT_EQ(t.messages.back(), a("a8"));
}

TEST(KimiTranscript, MissingFileFails) {
  auto r = read_kimi_transcript(ref_to("/nonexistent/wire.jsonl"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read Kimi session /nonexistent/wire.jsonl");
}

class GrokTranscriptTest : public ::testing::Test {
 protected:
  const fs::path cfg = fixture("grok");
  const fs::path summary = cfg / "sessions" / "proj" / "g-1" / "summary.json";
};

TEST_F(GrokTranscriptTest, ReadsTheChatHistoryBesideTheSummary) {
  const HandoffTranscript t = ok(read_grok_transcript(cfg, ref_to(summary, "g-1")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("Rename the module"), u("not synthetic"), a("Renamed")}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

TEST_F(GrokTranscriptTest, RefusesAnotherConversationOrAPathOutsideTheStore) {
  const std::string identity = "Grok session identity changed; refusing to read a different conversation";
  auto other_id = read_grok_transcript(cfg, ref_to(summary, "g-2"));
  ASSERT_FALSE(other_id.ok());
  EXPECT_EQ(other_id.error().message(), identity);
  auto other_cwd = read_grok_transcript(cfg, ref_to(summary, "g-1", "/elsewhere"));
  ASSERT_FALSE(other_cwd.ok());
  EXPECT_EQ(other_cwd.error().message(), identity);
  auto elsewhere = read_grok_transcript(fixture("kimi"), ref_to(summary, "g-1"));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().message(), "Grok session is outside its native session store");
}

TEST_F(GrokTranscriptTest, MissingHistoryGivesMetadataOnly) {
  test::TempDir tmp;
  const auto copy = tmp.write("sessions/p/g-1/summary.json", R"({"info":{"id":"g-1","cwd":"/w"}})");
  const HandoffTranscript t = ok(read_grok_transcript(tmp.path(), ref_to(copy, "g-1")));
  EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
  EXPECT_EQ(t.limitations.size(), 1u);
  tmp.write("sessions/p/g-1/summary.json", "not json");
  EXPECT_FALSE(read_grok_transcript(tmp.path(), ref_to(copy, "g-1")).ok());
}

TEST(HermesTranscript, ReadsTheCachedTranscriptOfThatSession) {
  const HandoffTranscript t =
      ok(read_hermes_transcript(fixture("hermes"), ref_to("/remote", "20260501_093000_ab12cd")));
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{u("Sync the lanes"), a("Synced"), u("thanks"),
                                                      a("treated as one message")}));
  EXPECT_EQ(t.limitations.size(), 1u);
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

TEST(HermesTranscript, AnIdOfAnotherFormReadsNothing) {
  for (std::string id : {"not-an-id", "../../etc/passwd", "20260501_093000_missing"}) {
    const HandoffTranscript t = ok(read_hermes_transcript(fixture("hermes"), ref_to("/remote", id)));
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

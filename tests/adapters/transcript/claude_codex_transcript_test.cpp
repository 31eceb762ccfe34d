/*
 * Tests the Claude and Codex JSONL transcript readers against fixture files and generated files.
 * Each reader turns records into user and assistant turns and counts what it skips into limitation
 * lines. It also derives the current task from the original and latest user requests, lists
 * earlier user instructions as decisions, and sets the fidelity. The Codex reader also splices in
 * pasted-text attachments found inside the configuration directory given as its first argument.
 * Both readers cap long messages with kTruncationMarker instead of holding them whole.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapters/transcript/handoff_assembly.h"
#include "adapters/transcript/native_transcript.h"
#include "adapters/transcript/transcript_readers.h"
#include "core/text.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/transcript_fixtures.h"

namespace qh {
namespace {

namespace fs = std::filesystem;



// On failure the error text is attached to a test failure, and an empty transcript is returned so
// the assertions that follow still run.
HandoffTranscript claude(const fs::path& path) {
  auto t = read_claude_transcript(test::transcript_ref(path));
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().to_string());
  return t.ok() ? *t : HandoffTranscript{};
}

// Builds the decision line expected for an earlier user message; position counts turns from 1,
// assistant turns included.
std::string earlier(size_t position, std::string_view text) {
  return fmt::format("Earlier user instruction (source message {}; later requests may supersede it): {}", position,
                     text);
}

TEST(ClaudeTranscript, ReadsTurnsCountsSkipsAndTouchedFiles) {
  const HandoffTranscript t = claude(test::transcript_fixture("claude/conversation.jsonl"));
  const std::vector<TranscriptTurn> expected = {
      {"<environment_context>\n  <cwd>/w</cwd>\n</environment_context>", TranscriptRole::User},
      {"Port the parser to streaming", TranscriptRole::User},
      {"Reading the parser.", TranscriptRole::Assistant},
      {"Not a side question", TranscriptRole::User},
      {"[{\"assistant may say this\"}]", TranscriptRole::Assistant},
      {"see screenshot", TranscriptRole::User},
      {"ok", TranscriptRole::User},
      {"Keep the old API working", TranscriptRole::User},
  };
  EXPECT_EQ(t.messages, expected);
  EXPECT_EQ(t.limitations, (std::vector<std::string>{
                               "2 source tool calls/results omitted from this handoff.",
                               "1 source media/attachment blocks omitted from this handoff.",
                               "1 source reasoning blocks omitted from this handoff.",
                               "2 source unsupported or non-conversation blocks/records omitted from this handoff.",
                               "1 source malformed transcript records omitted from this handoff.",
                               "1 source sidechain records omitted from this handoff.",
                           }));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  // The environment context is the first user turn but not the original goal; the goal is the next
  // user turn.
  EXPECT_EQ(t.current_task, std::optional<std::string>("Original user goal:\n\nPort the parser to streaming\n\n"
                                                       "Latest user request (may update the goal):\n\nKeep the old "
                                                       "API working"));
  // Positions 1, 4 and 6 are the environment context, "Not a side question" and "see screenshot"
  // in the turn list above. The goal at 2, "ok" at 7 and the latest request at 8 are not listed.
  EXPECT_EQ(t.decisions,
            (std::vector<std::string>{earlier(1, "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"),
                                      earlier(4, "Not a side question"), earlier(6, "see screenshot")}));
  EXPECT_EQ(t.relevant_files, std::vector<std::string>{"/w/src/parser.cpp"});
  EXPECT_EQ(t.agent, AgentKind::Claude);
}

TEST(ClaudeTranscript, BookkeepingRecordsAloneGiveMetadataOnly) {
  const HandoffTranscript t = claude(test::transcript_fixture("claude/only_bookkeeping.jsonl"));
  EXPECT_TRUE(t.messages.empty());
  EXPECT_EQ(t.limitations,
            std::vector<std::string>{"No conversation text could be extracted from the source transcript."});
  EXPECT_EQ(t.fidelity, HandoffFidelity::MetadataOnly);
}

TEST(ClaudeTranscript, KeepsTheNewestThirtyTouchedFiles) {
  test::TempDir tmp;
  std::string text = "{\"type\":\"user\",\"message\":{\"content\":\"edit them all\"}}\n";
  // One user prompt, then 35 tool_use records, each touching a different file from f0 to f34.
  for (int i = 0; i < 35; ++i) {
    text += fmt::format(
        "{{\"type\":\"assistant\",\"message\":{{\"content\":[{{\"type\":\"tool_use\",\"input\":{{\"file_path\":"
        "\"/w/f{}.txt\"}}}}]}}}}\n",
        i);
  }
  const HandoffTranscript t = claude(tmp.write("t.jsonl", text));
  // Only the newest 30 are kept, f5 through f34, and the 5 dropped are reported as the last
  // limitation.
  ASSERT_EQ(t.relevant_files.size(), 30u);
  EXPECT_EQ(t.relevant_files.front(), "/w/f5.txt");
  EXPECT_EQ(t.relevant_files.back(), "/w/f34.txt");
  EXPECT_EQ(t.limitations.back(), "5 earlier touched-file references omitted from the file list.");
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
}

TEST(ClaudeTranscript, UnreadableOrNotUtf8FailsTheExtraction) {
  auto missing = read_claude_transcript(test::transcript_ref("/nonexistent/claude.jsonl"));
  ASSERT_FALSE(missing.ok());
  // The error names the path and adds the OS reason after a colon.
  EXPECT_EQ(missing.error().to_string(),
            "could not read Claude session /nonexistent/claude.jsonl: No such file or directory");
  const fs::path bad = test::transcript_fixture("claude/handoff_invalid_utf8.jsonl");
  auto invalid = read_claude_transcript(test::transcript_ref(bad));
  // Bytes that are not valid UTF-8 fail the whole read rather than being skipped as one record.
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().to_string(),
            "could not read Claude session " + bad.string() + ": stream did not contain valid UTF-8");
}

// A multi-GiB transcript must not be held in memory: a message is kept only
// as far as the handoff shows it.
TEST(ClaudeTranscript, AHugeMessageIsCappedNotHeld) {
  test::TempDir tmp;
  // 12 << 20 is 12 MiB of one character in a single message.
  const std::string big(12 << 20, 'z');
  const auto path = tmp.write("t.jsonl", "{\"type\":\"user\",\"message\":{\"content\":\"" + big + "\"}}\n");
  const HandoffTranscript t = claude(path);
  ASSERT_EQ(t.messages.size(), 1u);
  // The stored turn keeps 2000 bytes plus the marker, while the current task, built from the same
  // message, keeps 6000.
  EXPECT_EQ(t.messages[0].text, std::string(2000, 'z') + " \xE2\x80\xA6[truncated]");
  EXPECT_EQ(t.current_task, std::string(6000, 'z') + " \xE2\x80\xA6[truncated]");
}

// cfg is the Codex configuration directory whose attachments folder holds pasted files; tmp holds
// the rollout files.
class CodexTranscriptTest : public ::testing::Test {
 protected:
  test::TempDir cfg;
  test::TempDir tmp;

  HandoffTranscript read(const fs::path& path) {
    auto t = read_codex_transcript(cfg.path(), test::transcript_ref(path));
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().to_string());
    return t.ok() ? *t : HandoffTranscript{};
  }
  // The text goes into the JSON unescaped, so it must hold no quotes or backslashes. Every call
  // rewrites the same r.jsonl.
  fs::path user_message(std::string_view text) {
    return tmp.write("r.jsonl", "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"" +
                                    std::string(text) + "\"}}\n");
  }
};

TEST_F(CodexTranscriptTest, ReadsMessagesOnceAndCountsWhatItSkips) {
  const HandoffTranscript t = read(test::transcript_fixture("codex/conversation.jsonl"));
  const std::vector<TranscriptTurn> expected = {
      {"<environment_context>\n<cwd>/w</cwd>\n</environment_context>", TranscriptRole::User},
      {"Make the reader stream", TranscriptRole::User},
      {"On it.", TranscriptRole::Assistant},
      {"On it.", TranscriptRole::User},
      {"Done", TranscriptRole::Assistant},
  };
  // "On it." is kept both as an assistant turn and as a user turn, and the user copy becomes the
  // latest request in current_task.
  EXPECT_EQ(t.messages, expected);
  EXPECT_EQ(t.limitations, (std::vector<std::string>{
                               "2 source tool calls/results omitted from this handoff.",
                               "4 source media/attachment blocks omitted from this handoff.",
                               "1 source reasoning blocks omitted from this handoff.",
                               "3 source unsupported or non-conversation blocks/records omitted from this handoff.",
                               "1 source malformed transcript records omitted from this handoff.",
                           }));
  EXPECT_EQ(t.current_task, std::optional<std::string>("Original user goal:\n\nMake the reader stream\n\nLatest user "
                                                       "request (may update the goal):\n\nOn it."));
  EXPECT_EQ(t.decisions,
            std::vector<std::string>{earlier(1, "<environment_context>\n<cwd>/w</cwd>\n</environment_context>")});
  EXPECT_TRUE(t.relevant_files.empty());
}

TEST_F(CodexTranscriptTest, AttachmentInsideTheDirectoryIsAppended) {
  const auto file = cfg.write("attachments/Brief.md", "Ship it by Friday.");
  // The marker phrases are in capitals here and in lower case in the next test, and both forms are
  // recognised.
  const HandoffTranscript t = read(user_message("See PASTED TEXT FILE: " + file.string() +
                                                ". READ THIS FILE BEFORE CONTINUING. Thanks"));
  ASSERT_EQ(t.messages.size(), 1u);
  // The message stays as written, and the attachment follows after a blank line under a numbered
  // header naming the file.
  EXPECT_EQ(t.messages[0].text, "See PASTED TEXT FILE: " + file.string() +
                                    ". READ THIS FILE BEFORE CONTINUING. Thanks\n\nAttached user brief 1 (Brief.md):"
                                    "\n\nShip it by Friday.");
  EXPECT_TRUE(t.limitations.empty());
  EXPECT_EQ(t.fidelity, HandoffFidelity::Full);
}

TEST_F(CodexTranscriptTest, AttachmentsThatCannotBeUsedAreNamedInTheLimitations) {
  const auto outside = tmp.write("elsewhere.md", "secret");
  cfg.write("attachments/bad.md", std::string("\xff\xfe", 2));
  // Four markers in order: a file outside cfg, a marker with no closing phrase before the next
  // marker, the attachments directory itself, and a file that is not UTF-8.
  const std::string text = "pasted text file: " + outside.string() +
                           ". read this file before continuing pasted text file: no phrase here "
                           "pasted text file: " +
                           (cfg / "attachments").string() +
                           ". read this file before continuing "
                           "pasted text file: " +
                           (cfg / "attachments" / "bad.md").string() + ". read this file before continuing";
  const HandoffTranscript t = read(user_message(text));
  ASSERT_EQ(t.messages.size(), 1u);
  // Nothing is appended, so the message is unchanged and each marker gets its own numbered
  // limitation.
  EXPECT_EQ(t.messages[0].text, text);
  const std::string unreadable =
      "could not be read from the provider's attachment directory; its contents are omitted.";
  EXPECT_EQ(t.limitations,
            (std::vector<std::string>{"Source pasted-text attachment 1 " + unreadable,
                                      "Source pasted-text attachment marker 2 could not be parsed; its contents are "
                                      "omitted.",
                                      "Source pasted-text attachment 3 " + unreadable,
                                      "Source pasted-text attachment 4 " + unreadable}));
}

// A pasted attachment of any size is streamed through, never held, and the
// message is cut at 6000 bytes on a character boundary. The attachment is
// laid out from where the message puts it, so that the cut falls where each
// case wants it however long the test's folder's path is.
TEST_F(CodexTranscriptTest, AHugeAttachmentIsStreamedAndCapped) {
  const fs::path file = cfg / "attachments" / "big.txt";
  const std::string message = "pasted text file: " + file.string() + ". read this file before continuing";
  // The attachment is spliced in after this text. Its length depends on the temporary path, so the
  // padding below is computed from it.
  const std::string before_attachment = message + "\n\nAttached user brief 1 (big.txt):\n\n";
  const std::string euro = "\xE2\x82\xAC";
  struct CutCase {
    const char* name;
    size_t euro_at;  // where a euro sign starts in the message
    size_t kept;     // the bytes of the message kept before the marker
  };
  // A euro sign starting at 5997 ends exactly at 6000. Starting at 5999 or 5998 it would be split,
  // so the cut backs off to where the sign begins.
  const std::vector<CutCase> cases = {
      {"the cut falls after a whole character", 5997, 6000},
      {"the cut falls after its first byte", 5999, 5999},
      {"the cut falls after its second byte", 5998, 5998},
  };
  // The padding length below must not go negative, so this prefix has to end before the earliest
  // euro position.
  ASSERT_LT(before_attachment.size(), 5997u) << "the test's folder's path is too long for this test";
  std::string lines;
  lines.reserve(24 << 20);
  while (lines.size() < (24u << 20)) lines += "line of the brief " + euro + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The x padding makes the euro sign start at c.euro_at in the combined text; with a 200-byte
    // prefix, 5797 x's reach 5997.
    const std::string big = std::string(c.euro_at - before_attachment.size(), 'x') + euro + lines;
    cfg.write("attachments/big.txt", big);
    const HandoffTranscript t = read(user_message(message));
    ASSERT_EQ(t.messages.size(), 1u);
    // The first 6000 bytes of the uncapped message; the expected text is its first c.kept bytes.
    const std::string whole = before_attachment + big.substr(0, 6000 - before_attachment.size());
    EXPECT_EQ(t.messages[0].text, whole.substr(0, c.kept) + std::string(kTruncationMarker));
    // The marker adds 15 bytes after the kept text.
    EXPECT_EQ(t.messages[0].text.size(), c.kept + 15u);
    ASSERT_TRUE(t.current_task);
    EXPECT_NE(t.current_task->find("Attached user brief 1 (big.txt):"), std::string::npos);
    // Both the turn and the preserved goal are reported as cut.
    EXPECT_EQ(t.limitations, (std::vector<std::string>{"1 recent message(s) truncated to 6000 bytes each.",
                                                       "1 preserved user goal/instruction(s) truncated; review the "
                                                       "source for constraints beyond the marked cutoff."}));
  }
}

TEST_F(CodexTranscriptTest, DispatchGoesThroughTheInstallsConfigurationDirectory) {
  const auto file = cfg.write("attachments/a.md", "A");
  const auto path = user_message("pasted text file: " + file.string() + ". read this file before continuing");
  AgentInstall install{"/bin/codex", "1.0", cfg.path(), "path"};
  // extract_native_transcript dispatches on AgentKind and passes on the install's configuration
  // directory, so the attachment under cfg is found.
  auto t = extract_native_transcript(AgentKind::Codex, install, test::transcript_ref(path));
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->messages[0].text.find("Attached user brief 1 (a.md):\n\nA"), std::string::npos);
  auto missing = extract_native_transcript(AgentKind::Codex, install, test::transcript_ref("/nonexistent/r.jsonl"));
  ASSERT_FALSE(missing.ok());
  // message() gives text ending at the path, with no OS reason after it.
  EXPECT_EQ(missing.error().message(), "could not read Codex session /nonexistent/r.jsonl");
}

}  // namespace
}  // namespace qh

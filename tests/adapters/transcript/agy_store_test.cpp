/*
 * Tests the protobuf wire helpers and the agy transcript reader built on them. Small encoders
 * write fields in wire form so each test can lay out exact payloads. The AgyStoreTest fixture
 * writes a history.jsonl of prompts and a per-conversation SQLite steps table into a temporary agy
 * directory. The tests then check how history prompts locate the prompt and reply texts inside
 * step payloads, and what the reader falls back to when steps, history or summaries are missing.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "adapters/transcript/agy_store.h"
#include "adapters/transcript/protobuf_wire.h"
#include "adapters/transcript/transcript_readers.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Emits the low seven bits first, with the high bit marking that more bytes follow. For 150 it
// writes 150 & 0x7F = 22 with the high bit set (0x96), then 150 >> 7 = 1 (0x01). The do-while
// writes one zero byte for v = 0.
std::string varint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
// A length-delimited field is the tag number << 3 | 2, then the payload length as a varint, then
// the bytes; ld(2, "ab") is tag 18, length 2, then "ab".
std::string ld(uint32_t number, std::string_view payload) {
  return varint((uint64_t{number} << 3) | 2) + varint(payload.size()) + std::string(payload);
}
// A varint field is the tag number << 3 with wire type 0, followed by the value.
std::string vi(uint32_t number, uint64_t v) { return varint(uint64_t{number} << 3) + varint(v); }

// Walks a whole payload from depth 0 with an empty field-number path, so each hit's path starts at
// the top level.
std::vector<ProtobufTextHit> hits_of(std::string_view payload) {
  std::vector<ProtobufTextHit> hits;
  std::vector<uint32_t> path;
  collect_protobuf_strings(payload, path, 0, hits);
  return hits;
}

TEST(ProtobufWire, Varints) {
  // These are the bytes varint(150) above produces, and both are consumed.
  EXPECT_EQ(read_protobuf_varint("\x96\x01", 0), std::make_pair(uint64_t{150}, size_t{2}));
  // A last byte with its continuation bit set and nothing after it yields no value.
  EXPECT_FALSE(read_protobuf_varint("\x96", 0));
  // Eleven bytes are rejected while the ten on the next line are read, so ten is the longest
  // varint accepted.
  EXPECT_FALSE(read_protobuf_varint(std::string(10, '\x80') + "\x01", 0));
  EXPECT_EQ(read_protobuf_varint(std::string(9, '\xff') + "\x01", 0)->second, 10u);
}

TEST(ProtobufWire, FieldsStopAtTheFirstBadOne) {
  // An empty input does not count as an exact parse.
  EXPECT_FALSE(parse_protobuf_fields("").exact);
  // Four fields of different wire kinds; the assertions check the second one's payload and that
  // the third is Fixed32.
  const std::string bytes = vi(1, 5) + ld(2, "ab") + "\x1d" "abcd" + "\x09" "12345678";
  const ProtobufFields good = parse_protobuf_fields(bytes);
  EXPECT_TRUE(good.exact);
  ASSERT_EQ(good.fields.size(), 4u);
  EXPECT_EQ(good.fields[1].payload, "ab");
  EXPECT_EQ(good.fields[2].kind, ProtobufWireKind::Fixed32);
  // Each broken tail follows one good varint field, so parsing stops after that field, keeps it
  // and clears exact.
  for (const std::string& broken : {vi(1, 5) + std::string("\x00", 1), vi(1, 5) + "\x0b", vi(1, 5) + "\x12\x05" "ab"}) {
    const ProtobufFields f = parse_protobuf_fields(broken);
    EXPECT_FALSE(f.exact);
    EXPECT_EQ(f.fields.size(), 1u);
  }
}

TEST(ProtobufWire, TextsAreCollectedWithTheirPaths) {
  // Fields 6 and 7 are both 20 bytes. Field 6 has 2 + 15 printable bytes and 3 control bytes, so
  // 17/20 = 0.85 and it is kept. Field 7 has 2 + 14 printable and 4 control, so 16/20 = 0.80 and
  // it is dropped. The nested text reports its whole path {1, 2}.
  const std::string payload = ld(1, ld(2, "nested words here")) + ld(3, "lly top level") + ld(4, "x") +
                              ld(5, "(a") + ld(6, "ll" + std::string(15, 'p') + "\x01\x02\x03") +
                              ld(7, "ll" + std::string(14, 'p') + "\x01\x02\x03\x04");
  const std::vector<ProtobufTextHit> hits = hits_of(payload);
  // "(a" parses completely as a message and is walked into (holding no
  // text); one byte is too short; a printable share under 0.85 is no text.
  EXPECT_EQ(hits, (std::vector<ProtobufTextHit>{{{1, 2}, "nested words here"},
                                                 {{3}, "lly top level"},
                                                 {{6}, "ll" + std::string(15, 'p') + "\x01\x02\x03"}}));
  // A payload that breaks part-way still gives the fields before the break.
  EXPECT_EQ(hits_of(ld(1, "lly kept") + "\x0b"), (std::vector<ProtobufTextHit>{{{1}, "lly kept"}}));
}

TEST(ProtobufWire, NestingStopsAtNineFieldNumbers) {
  std::string p = ld(9, "lly deep text");
  // n is unsigned, so the loop ends when --n takes it from 1 to 0.
  for (uint32_t n = 8; n >= 1; --n) p = ld(n, p);
  p = ld(10, p);  // ten levels in all
  // The walk descends through nine field numbers {10, 1, ..., 8} and then stops. The innermost
  // field-9 message is therefore returned whole, tag and length included, as text.
  const std::vector<ProtobufTextHit> hits = hits_of(p);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path.size(), 9u);
  EXPECT_EQ(hits[0].text, ld(9, "lly deep text"));
}

TEST(ProtobufWire, UuidText) {
  // Hex digit case does not matter; one digit short, a wrong separator or a non-hex digit each
  // fail.
  EXPECT_TRUE(is_uuid_text("123e4567-E89B-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(is_uuid_text("123e4567xe89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400g"));
}

// Opens or creates the database and runs the schema script. Each row is then inserted into steps
// with idx counting from 0 in the order given, so vector order is step order. SQLITE_TRANSIENT has
// SQLite copy the blob before payload goes out of scope.
void agy_sql(const fs::path& db_path, const std::string& script, const std::vector<std::pair<int64_t, std::string>>& rows = {}) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int idx = 0;
  for (const auto& [type, payload] : rows) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO steps(idx, step_type, step_payload) VALUES(?1, ?2, ?3)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, idx++);
    sqlite3_bind_int64(st, 2, type);
    sqlite3_bind_blob(st, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

class AgyStoreTest : public ::testing::Test {
 protected:
  // dir plays agy's data directory, holding history.jsonl, conversations/ and
  // conversation_summaries.db; ws is the workspace the session belongs to.
  test::TempDir dir;
  test::TempDir ws;
  const std::string conv = "6f1c2d3e-0000-4000-8000-000000000001";
  const std::string reply1 = "The parser now streams its input one record at a time, so memory stays flat. " +
                             std::string(20, 'r');
  const std::string reply2 = "Both call sites now pass the reader instead of the whole text; the tests cover it." +
                             std::string(5, 's');

  // native_path points at the per-conversation database that steps() creates, under
  // dir/conversations.
  SessionRef session() {
    SessionRef r;
    r.id = conv;
    r.cwd = ws.path();
    r.native_path = dir / "conversations" / (conv + ".db");
    return r;
  }
  // Writes one line per prompt in the given order, each with ws as a file URI and the prompt's
  // timestamp. It then adds a timestamp-less line for the same conversation from another
  // workspace, which the prompt history leaves out (four results from four prompts below).
  void history(const std::vector<std::pair<int64_t, std::string>>& prompts) {
    std::string text;
    for (const auto& [ts, display] : prompts) {
      text += fmt::format(R"({{"workspace":"file://{}","conversationId":"{}","timestamp":{},"display":"{}"}})",
                          ws.path().string(), conv, ts, display) +
              "\n";
    }
    text += fmt::format(R"({{"workspace":"file:///elsewhere","conversationId":"{}","display":"Make the parser stream please"}})", conv) + "\n";
    dir.write("history.jsonl", text);
  }
  // A prompt step puts the prompt at path {1, 2}, beside a varint field 3.
  std::string user_step(std::string_view prompt) { return ld(1, ld(2, prompt)) + vi(3, 7); }
  // A reply step puts the reply at field 4, followed by a long URL at field 5 and the conversation
  // id at field 6.
  std::string reply_step(std::string_view reply) {
    return ld(4, reply) + ld(5, "https://example.com/" + std::string(80, 'u')) + ld(6, conv);
  }
  // Removes any earlier database first, so calling steps() twice in one test replaces the rows
  // instead of adding to them.
  void steps(const std::vector<std::pair<int64_t, std::string>>& rows) {
    fs::create_directories(dir / "conversations");
    fs::remove(dir / "conversations" / (conv + ".db"));
    agy_sql(dir / "conversations" / (conv + ".db"), "CREATE TABLE steps(idx INTEGER, step_type INTEGER, step_payload BLOB)",
        rows);
  }
};

TEST_F(AgyStoreTest, RecoversPromptsAndRepliesFromTheSteps) {
  history({{2, "Also update both call sites"}, {1, "Make the parser stream please"}});
  // The history lists prompts newest first, but the turns follow step order. Every type-20 text
  // becomes an assistant turn, the first one included, and the type-30 step gives no turn.
  steps({{10, user_step("Make the parser stream please")},
         {20, reply_step("thinking about it " + std::string(90, 't'))},
         {20, reply_step(reply1)},
         {10, user_step("Also update both call sites")},
         {20, reply_step(reply2)},
         {30, ld(1, "unrelated step text")}});
  const auto turns = read_agy_step_transcript(dir.path(), session());
  ASSERT_TRUE(turns);
  EXPECT_EQ(*turns, (std::vector<TranscriptTurn>{{"Make the parser stream please", TranscriptRole::User},
                                                  {"thinking about it " + std::string(90, 't'), TranscriptRole::Assistant},
                                                  {reply1, TranscriptRole::Assistant},
                                                  {"Also update both call sites", TranscriptRole::User},
                                                  {reply2, TranscriptRole::Assistant}}));
  // The same steps are found through the install's data directory, and the result is still
  // reported as Partial with the heuristic-decoding limitation.
  const AgentInstall install{"/bin/agy", "1", dir.path(), "path"};
  const HandoffTranscript t = read_agy_transcript(install, session());
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  EXPECT_EQ(t.limitations,
            std::vector<std::string>{
                "assistant replies decoded heuristically from agy's protobuf store; tool calls omitted."});
}

TEST_F(AgyStoreTest, TiesGoToTheGreaterLocationAndOnlyTheFirstHitCounts) {
  history({{1, "Make the parser stream please"}});
  // Prompts appear at the same path under both type 10 and type 40; the reader settles on type 40,
  // so the type-10 step gives no turn.
  steps({{10, user_step("Make the parser stream please")},
         {40, user_step("Make the parser stream please")},
         {20, ld(4, "https://example.com/" + std::string(90, 'u')) + ld(4, reply1)},
         {40, user_step("Make the parser stream please")},
         {20, ld(4, reply2)}});
  const auto turns = read_agy_step_transcript(dir.path(), session());
  ASSERT_TRUE(turns);
  // Step type 40 holds the prompts; the reply behind a URL at the same path
  // is not taken.
  EXPECT_EQ(*turns, (std::vector<TranscriptTurn>{{"Make the parser stream please", TranscriptRole::User},
                                                  {"Make the parser stream please", TranscriptRole::User},
                                                  {reply2, TranscriptRole::Assistant}}));
}

TEST_F(AgyStoreTest, NothingWithoutProbesOrReplies) {
  // With only the prompt "too short" in the history, nothing comes back even though a reply step
  // exists.
  history({{1, "too short"}});
  steps({{10, user_step("too short")}, {20, reply_step(reply1)}});
  EXPECT_FALSE(read_agy_step_transcript(dir.path(), session()));
  // A prompt found in the steps with no reply step also gives nothing.
  history({{1, "Make the parser stream please"}});
  steps({{10, user_step("Make the parser stream please")}});
  EXPECT_FALSE(read_agy_step_transcript(dir.path(), session()));
}

TEST_F(AgyStoreTest, WithoutAStepStoreTheHistoryAndPreviewAreUsed) {
  // No conversations database exists here, so the text comes from the history and the summary
  // preview. Prompts are ordered by timestamp, with the two at 5 kept in file order, and the
  // preview, trimmed of spaces, follows as a last user turn.
  history({{5, "Second prompt of the day"}, {1, "First prompt of the day"}, {5, "Third, same time as second"}});
  agy_sql(dir / "conversation_summaries.db",
      "CREATE TABLE conversation_summaries(conversation_id TEXT, title TEXT, preview TEXT, last_modified_time "
      "INTEGER, workspace_uris TEXT);"
      "INSERT INTO conversation_summaries VALUES('" + conv + "', 't', '  Preview of the chat  ', 1, '[\"file://" +
          ws.path().string() + "\"]');");
  const AgentInstall install{"/bin/agy", "1", dir.path(), "path"};
  const HandoffTranscript t = read_agy_transcript(install, session());
  EXPECT_EQ(t.messages, (std::vector<TranscriptTurn>{{"First prompt of the day", TranscriptRole::User},
                                                      {"Second prompt of the day", TranscriptRole::User},
                                                      {"Third, same time as second", TranscriptRole::User},
                                                      {"Preview of the chat", TranscriptRole::User}}));
  EXPECT_EQ(t.fidelity, HandoffFidelity::Partial);
  EXPECT_EQ(t.limitations.size(), 1u);
  EXPECT_NE(t.limitations[0].find("agy assistant replies are protobuf-encoded"), std::string::npos);

  // A preview that repeats a prompt is not added again.
  history({{1, "Preview of the chat"}});
  // The history now holds only the preview's text, so the preview is not repeated and one turn
  // remains.
  EXPECT_EQ(read_agy_transcript(install, session()).messages.size(), 1u);
  fs::remove(dir / "history.jsonl");
  fs::remove(dir / "conversation_summaries.db");
  // With neither history nor summaries there is no text at all, which gives MetadataOnly.
  EXPECT_EQ(read_agy_transcript(install, session()).fidelity, HandoffFidelity::MetadataOnly);
}

TEST_F(AgyStoreTest, PromptHistoryIsSortedStablyAndFiltered) {
  history({{3, "c"}, {1, "a"}, {3, "d"}, {2, "  b  "}});
  // Sorted by timestamp with the two 3s kept in file order, and surrounding spaces trimmed from "
  // b  ".
  const auto all = read_agy_prompt_history(dir.path(), ws.path(), conv);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].text, "a");
  EXPECT_EQ(all[1].text, "b");
  EXPECT_EQ(all[2].text, "c");
  EXPECT_EQ(all[3].text, "d");
  // A limit of 2 keeps the last two prompts in that order, so the first one kept is c.
  EXPECT_EQ(read_agy_prompt_history(dir.path(), ws.path(), conv, 2).front().text, "c");
  EXPECT_TRUE(read_agy_prompt_history(dir.path(), ws.path(), std::string("other")).empty());
}

}  // namespace
}  // namespace qh

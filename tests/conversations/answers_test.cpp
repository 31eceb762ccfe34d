/*
 * Tests how stored answers are decoded from JSON and looked up in the task store. The table test
 * checks which decision and answers objects decode and which are refused. The lookup test stores
 * rows for one conversation in a temporary store and reads them back by turn and request id.
 */
#include "conversations/answers.h"

#include <gtest/gtest.h>

#include "support/conversation_rows.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

TEST(AnswerDecoder, Table) {
  struct AnswersCase {
    const char* text;
    bool ok;
    Answer expected;
  };
  // Only two shapes decode: a "decision" with a boolean accept, in either key order, or "answers"
  // with an object of string values. A missing or extra key, a wrong value type, a duplicate key
  // or a top-level array is refused.
  const std::vector<AnswersCase> cases = {
      {R"({"kind":"decision","accept":true})", true, {Answer::Kind::Decision, true, {}}},
      {R"({"accept":false,"kind":"decision"})", true, {Answer::Kind::Decision, false, {}}},
      {R"({"kind":"answers","answers":{"q1":"yes"}})", true, {Answer::Kind::Answers, false, {{"q1", "yes"}}}},
      {R"({"kind":"decision"})", false, {}},
      {R"({"kind":"approve","accept":true})", false, {}},
      {R"({"kind":"decision","accept":true,"note":"x"})", false, {}},
      {R"({"accept":true})", false, {}},
      {R"({"kind":"decision","accept":"yes"})", false, {}},
      {R"({"kind":"answers","answers":{"q1":1}})", false, {}},
      {R"({"kind":"answers","answers":["yes"]})", false, {}},
      {R"({"kind":"answers","answers":{},"accept":true})", false, {}},
      {R"({"kind":"decision","accept":true,"kind":"decision"})", false, {}},
      {R"([{"kind":"decision","accept":true}])", false, {}},
  };
  for (const auto& c : cases) {
    auto read = answer_from_json(c.text);
    EXPECT_EQ(read.ok(), c.ok) << c.text;
    // The default expected value of a refused case is never compared, because a mismatch in ok()
    // is already reported on the line above.
    if (c.ok && read.ok()) {
      EXPECT_EQ(*read, c.expected) << c.text;
    }
  }
}

TEST(AnswerLookup, KeyedByConversationTurnAndRequest) {
  test::TempDir tmp;
  const auto dir = test::make_store_dir(tmp.path());
  test::QueuedTurn t;
  t.workspace = tmp.path();
  test::queue_turn(dir, t);
  test::store_answer(dir, t.id, 2, "r1", R"({"kind":"decision","accept":true})");
  // A row that cannot decode, because its decision has no accept, is stored under turn 1 as
  // request "bad".
  test::store_answer(dir, t.id, 1, "bad", R"({"kind":"decision"})");
  auto store = std::move(task_store_open_at(dir)).value();

  // Asking with turn 1 for the request answered in turn 2 succeeds with an empty optional, so a
  // missing answer is not an error.
  auto other_turn = conversation_answer_lookup(store, t.id, 1, "r1");
  ASSERT_TRUE(other_turn.ok());
  EXPECT_FALSE(other_turn->has_value());
  auto found = conversation_answer_lookup(store, t.id, 2, "r1");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_TRUE((*found)->accept);
  // A stored row that does not decode makes the lookup fail instead of reading as absent, and the
  // error names the missing field.
  auto bad = conversation_answer_lookup(store, t.id, 1, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("accept"), std::string::npos);
}

}  // namespace
}  // namespace qh

/*
 * Exercises conversation storage over a temporary store that holds one queued first turn. A save
 * keeps the row's status and updated_at columns equal to its JSON record. It also writes a summary
 * without items, pending requests or changes. A record may reach exactly 2 MiB and no more. Saves
 * and starts lose to a newer turn or a cancellation, and staleness follows the turn number and
 * cancellation.
 */
#include "conversations/conversation_store.h"

#include <gtest/gtest.h>

#include "conversations/conversation_fixture.h"
#include "support/conversation_rows.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

class ConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_store_dir(tmp_.path());
    test::QueuedTurn t;
    t.workspace = tmp_.path();
    test::queue_turn(dir_, t);
    store_ = std::move(task_store_open_at(dir_)).value();
  }
  // Each call reads the row again from the store, so it reflects earlier saves.
  Conversation loaded() { return std::move(conversation_load(store_, id_)).value(); }

  test::TempDir tmp_;
  std::filesystem::path dir_;
  TaskStore store_;
  // This is the id of a default QueuedTurn, the same conversation that SetUp queues.
  std::string id_ = test::QueuedTurn().id;
};

TEST_F(ConversationStoreTest, SaveKeepsColumnsAndRecordTogether) {
  Conversation c = loaded();
  c.status = "running";
  c.items.push_back({"1/request", "userMessage", "You · turn 1", "hi", "completed"});
  c.pending.push_back({"p", "command", nullptr});
  c.changes = "?? new\n";
  ASSERT_TRUE(conversation_save_turn(store_, c).ok());
  const auto row = test::read_row(dir_, id_);
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.updated_at, c.updated_at);
  auto stored = conversation_from_json(row.record);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->updated_at, row.updated_at);
  // The summary also decodes as a Conversation, with status and request kept and the bulky parts
  // dropped.
  auto summary = conversation_from_json(row.summary);
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->items.empty());
  EXPECT_TRUE(summary->pending.empty());
  EXPECT_EQ(summary->changes, "");
  EXPECT_EQ(summary->status, "running");
  EXPECT_EQ(summary->request, c.request);
}

TEST_F(ConversationStoreTest, RecordLimitIsTwoMebibytesExactly) {
  Conversation c = loaded();
  c.changes.clear();
  // base is the record size with empty changes. Padding changes by the limit minus base makes the
  // record exactly the limit; for example, a base of 900 needs 2 MiB minus 900 bytes of 'x'. The
  // assertion below confirms the result.
  const size_t base = conversation_to_json(c)->size();
  c.changes = std::string(kConversationRecordLimit - base, 'x');
  ASSERT_EQ(conversation_to_json(c)->size(), kConversationRecordLimit);
  EXPECT_TRUE(conversation_save_turn(store_, c).ok());
  const std::string before = test::read_row(dir_, id_).record;
  // One more byte goes over the limit, so the save fails and the stored record is left as it was.
  c.changes += "x";
  auto over = conversation_save_turn(store_, c);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "Conversation reached its 2 MiB history limit; start a new conversation");
  EXPECT_EQ(test::read_row(dir_, id_).record, before);
}

TEST_F(ConversationStoreTest, SaveOfASupersededTurnFails) {
  Conversation c = loaded();
  test::QueuedTurn next;
  next.workspace = tmp_.path();
  next.turn = 2;
  // Queuing turn 2 for the same conversation supersedes turn 1, so the save of turn 1 fails and
  // the row stays queued.
  test::queue_turn(dir_, next);
  c.status = "completed";
  auto saved = conversation_save_turn(store_, c);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "Conversation turn changed while running");
  EXPECT_EQ(test::read_row(dir_, id_).status, "queued");
}

TEST_F(ConversationStoreTest, Staleness) {
  // Turn 1 is current and not stale. Turn 2 is not the stored turn and is stale. A cancellation
  // makes even the current turn stale. An unknown id is an error rather than a stale result.
  EXPECT_FALSE(*conversation_turn_is_stale(store_, id_, 1));
  EXPECT_TRUE(*conversation_turn_is_stale(store_, id_, 2));
  test::mark_cancelled(dir_, id_);
  EXPECT_TRUE(*conversation_turn_is_stale(store_, id_, 1));
  EXPECT_FALSE(conversation_turn_is_stale(store_, "7f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", 1).ok());
  EXPECT_FALSE(conversation_load(store_, "7f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b").ok());
}

TEST_F(ConversationStoreTest, StartingLosesAgainstCancellationAndRuns) {
  Conversation c = loaded();
  c.status = "starting";
  // The call returns true when it moves the queued row to "starting"; a second call returns false
  // because the row is already starting.
  EXPECT_TRUE(*conversation_mark_starting(store_, id_, 1, c));
  const auto started = test::read_row(dir_, id_);
  EXPECT_EQ(started.status, "starting");
  EXPECT_EQ(started.updated_at, 1700000000000);
  EXPECT_FALSE(*conversation_mark_starting(store_, id_, 1, c));  // already starting

  test::QueuedTurn again;
  again.workspace = tmp_.path();
  // Turn 1 is queued again and then cancelled, so marking it as starting returns false and the row
  // stays "queued": the cancellation wins.
  test::queue_turn(dir_, again);
  test::mark_cancelled(dir_, id_);
  EXPECT_FALSE(*conversation_mark_starting(store_, id_, 1, c));
  EXPECT_EQ(test::read_row(dir_, id_).status, "queued");
}

}  // namespace
}  // namespace qh

/*
 * Checks conversation_stop_turn against one queued row in a temporary store. For each case the
 * row's status is set, the row is cancelled if the case asks for it, and a stop is then requested
 * for a given turn. A stop that applies rewrites the record with no pending requests and the given
 * error. A stop that does not apply leaves the record exactly as it was.
 */
#include "conversations/conversation_stop.h"

#include <gtest/gtest.h>

#include "conversations/conversation_store.h"
#include "support/conversation_rows.h"
#include "support/temp_dir.h"
#include "task_store/task_store.h"

namespace qh {
namespace {

TEST(ConversationStopTurn, EndsOnlyTheActiveTurnGiven) {
  struct ConversationStopCase {
    const char* name;
    const char* status;  // stored before the stop
    bool cancelled;
    // The queued row is turn 1, so asking for turn 2 names a turn that is not the active one.
    int64_t turn_asked;
    const char* expected;  // status after
    bool written;
  };
  // Running and queued turns end as "interrupted", a cancelled row ends as "cancelled", and a
  // finished turn or a stop for another turn leaves the row alone.
  const std::vector<ConversationStopCase> cases = {
      {"running turn", "running", false, 1, "interrupted", true},
      {"cancelled turn", "waiting", true, 1, "cancelled", true},
      {"queued turn", "queued", false, 1, "interrupted", true},
      {"finished turn", "completed", false, 1, "completed", false},
      {"another turn", "running", false, 2, "running", false},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const auto dir = test::make_store_dir(tmp.path());
    test::QueuedTurn t;
    t.workspace = tmp.path();
    test::queue_turn(dir, t);
    auto store = std::move(task_store_open_at(dir)).value();
    Conversation conv = std::move(conversation_load(store, t.id)).value();
    conv.status = c.status;
    // A pending request is added so that a written stop can be seen to clear it.
    conv.pending.push_back({"p", "command", nullptr});
    ASSERT_TRUE(conversation_save_turn(store, conv).ok());
    if (c.cancelled) test::mark_cancelled(dir, t.id);
    const auto before = test::read_row(dir, t.id);

    ASSERT_TRUE(conversation_stop_turn(store, t.id, c.turn_asked, "Worker went away").ok()) << c.name;
    const auto after = test::read_row(dir, t.id);
    EXPECT_EQ(after.status, c.expected) << c.name;
    if (!c.written) {
      // Comparing the whole record shows that nothing was written, which a matching status alone
      // would not prove.
      EXPECT_EQ(after.record, before.record) << c.name;
      continue;
    }
    auto stored = conversation_from_json(after.record);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->pending.empty()) << c.name;
    EXPECT_EQ(stored->error, "Worker went away") << c.name;
  }
}

TEST(ConversationStopTurn, MissingRowIsAnError) {
  test::TempDir tmp;
  const auto dir = test::make_store_dir(tmp.path());
  auto store = std::move(task_store_open_at(dir)).value();
  // Stopping a conversation that has no row fails instead of passing as a no-op.
  EXPECT_FALSE(conversation_stop_turn(store, "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", 1, "x").ok());
}

}  // namespace
}  // namespace qh

/*
 * Runs memory search against a temporary task log while the full-text statement is forced to fail.
 * It checks that the command falls back to plain matching and writes a note about the fallback to
 * the error stream, for every query.
 */
#include "dot/memory_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dot/task_log.h"
#include "support/scoped_env.h"
#include "support/task_log_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// `memory search` on a SQLite whose full-text statement fails: plain
// matching, words in the given order, and the note on standard error.
TEST(MemoryCommandSearch, WithoutFullTextMatchesWordsInOrder) {
  test::TempDir dir;
  test::ScopedEnv home("QUILLHART_HOME", dir.path().string());
  {
    auto store = dot_db_open_in(dir.path());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(task_log_upsert(*store, test::task_log_test_row("a", 0, "/p/shop", "total of the cart")).ok());
  }
  // The deny switch is process-wide, so it is turned off again after the cases.
  task_log_deny_full_text_for_tests(true);
  struct Case {
    std::vector<std::string> query;
    std::string out;
  };
  // The words must appear in the given order, in any case. cart then total misses the row "total
  // of the cart", while TOTAL then cart finds it. A query of two quote marks matches nothing.
  const std::vector<Case> cases = {
      {{"cart", "total"}, "No past task matches.\n"},
      {{"TOTAL", "cart"}, "1970-01-01 shop \xC2\xB7 codex \xC2\xB7 total of the cart \xE2\x86\x92 done\n"},
      {{"\"\""}, "No past task matches.\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    CommandContext ctx{out, err, dir.path(), dir.path(), false, {}};
    const Status status = memory_command_run(MemoryCommand{MemoryCommand::Search{c.query}}, ctx);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(out.str(), c.out) << c.query.front();
    EXPECT_EQ(err.str(), "(plain text search; this SQLite has no FTS5)\n");
  }
  task_log_deny_full_text_for_tests(false);
}

}  // namespace
}  // namespace qh

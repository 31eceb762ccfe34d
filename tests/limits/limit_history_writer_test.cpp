/*
 * Tests the per-project limit history: limit_history_append adds one record to a JSON array file,
 * limit_history_read parses that file back, and limit_history_to_json serialises a list so a test
 * can seed the file directly. An append reads the existing file first, so a file that does not
 * parse as a list stops the append and is left unchanged. Below 500 records the order of appends
 * is kept. The 501st append drops the record with the oldest detection time and leaves the list
 * sorted by detected_at_unix.
 */
#include "limits/limit_history_writer.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

// Agent, kind and matched text are fixed, so records differ only in session id and detection time,
// the two fields the read-back checks compare.
LimitRecord record(const std::string& session, uint64_t detected) {
  LimitEvent e;
  e.agent = AgentKind::Codex;
  e.kind = LimitKind::RateLimit;
  e.matched = "rate limit";
  e.detected_at_unix = detected;
  return LimitRecord{session, e};
}

TEST(LimitHistoryWriter, TheFirstRecordMakesThePrivateFile) {
  test::TempDir project;
  ASSERT_TRUE(limit_history_append(project.path(), record("s1", 10)).ok());
  const auto path = limit_history_path(project.path());
  EXPECT_EQ(test::file_mode(path), 0600u);
  // The helper never sets source or confidence, so "pty_pattern" and "medium" are the event's
  // defaults. An unset reset time is written as null.
  EXPECT_EQ(test::read_all(path),
            R"([{"session_id":"s1","event":{"agent":"codex","kind":"rate_limit","source":"pty_pattern",)"
            R"("confidence":"medium","resetsAtUnix":null,"matched":"rate limit","detectedAtUnix":10}}])");
  // No temporary file is left beside it.
  size_t files = 0;
  // Only regular files are counted, so any leftover temporary file beside the history would push
  // the count above one.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(LimitHistoryWriter, BelowTheBoundRecordsStayInTheOrderWritten) {
  test::TempDir project;
  ASSERT_TRUE(limit_history_append(project.path(), record("a", 50)).ok());
  ASSERT_TRUE(limit_history_append(project.path(), record("b", 10)).ok());
  auto read = limit_history_read(project.path());
  ASSERT_TRUE(read.ok());
  // "a" was detected at 50 and "b" at 10, yet they come back in written order: below the bound
  // nothing is sorted.
  EXPECT_EQ(*read, (std::vector<LimitRecord>{record("a", 50), record("b", 10)}));
}

TEST(LimitHistoryWriter, TheFiveHundredAndFirstRecordDropsTheOldest) {
  test::TempDir project;
  // Written newest first: s0 was seen at 1499, s499 at 1000.
  std::vector<LimitRecord> full;
  // i runs from 0 to 499, giving detection times 1499 down to 1000, so the seeded file holds
  // exactly the bound, newest first.
  for (uint64_t i = 0; i < 500; ++i) full.push_back(record("s" + std::to_string(i), 1499 - i));
  project.write(".quillhart/limit-history.json", *limit_history_to_json(full));
  ASSERT_TRUE(limit_history_append(project.path(), record("new", 1250)).ok());
  auto read = limit_history_read(project.path());
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 500u);
  // Sorted by detection time, the oldest (s499) dropped; of two records of
  // one time the one written first stays first.
  EXPECT_EQ((*read)[0].session_id, "s498");
  // "new" was detected at 1250, the same time as s249 (1499 - 249). s249 was in the file before
  // the append, so it keeps index 249 and "new" follows at 250.
  EXPECT_EQ((*read)[249].session_id, "s249");
  EXPECT_EQ((*read)[250].session_id, "new");
  EXPECT_EQ(read->back().session_id, "s0");
  for (size_t i = 1; i < read->size(); ++i) {
    EXPECT_LE((*read)[i - 1].event.detected_at_unix, (*read)[i].event.detected_at_unix);
  }
}

TEST(LimitHistoryWriter, AHistoryThatCannotBeReadIsLeftAsItIs) {
  test::TempDir project;
  // This is valid JSON, but an object rather than a list still counts as a corrupt history.
  const auto path = project.write(".quillhart/limit-history.json", "{\"not\": \"a list\"}");
  auto failed = limit_history_append(project.path(), record("s", 1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "corrupt limit history at " + path.string());
  EXPECT_EQ(test::read_all(path), "{\"not\": \"a list\"}");
}

}  // namespace
}  // namespace qh

// Handoff records read back from a job's evidence, the exclusive synced
// write of evidence files, and git's porcelain status lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "maintenance/job/bundle.h"
#include "maintenance/job/git_ops.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Checks how handoff records go to and from JSON, how a job's handoffs directory is loaded, how
// evidence files are created once with owner-only permissions, and how porcelain status lines
// split into paths. The record helper builds one fixed record that differs only in timestamp and
// source agent, so comparing equality after a write and a read covers every field. Loading tests
// build directories with TempDir and expect the records sorted by at_ms, with any unreadable
// record failing the whole load under its file name.
HandoffRecord record(int64_t at_ms, std::string from = "codex") {
  HandoffRecord r;
  r.attempt = 2;
  r.from = std::move(from);
  r.to = "claude";
  r.reason = "codex reported its own usage limit";
  r.category = "provider_limit";
  r.package_sha256 = std::string(64, 'a');
  r.redactions = {{"token", 2}};
  r.summary_truncated = true;
  r.at_ms = at_ms;
  return r;
}

TEST(HandoffRecords, WrittenPrettyAndReadBack) {
  // The writer emits members indented by two spaces in a fixed order, ends with a newline, and
  // writes summary_redactions as an empty object even though the helper never sets it.
  const std::string text = *handoff_record_to_json(record(5));
  EXPECT_EQ(text, R"({
  "attempt": 2,
  "from": "codex",
  "to": "claude",
  "reason": "codex reported its own usage limit",
  "category": "provider_limit",
  "package_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "redactions": {
    "token": 2
  },
  "summary_redactions": {},
  "summary_truncated": true,
  "at_ms": 5
}
)");
  EXPECT_EQ(*handoff_record_from_json(text), record(5));
  // The array form and an extra member are read too.
  auto array =
      handoff_record_from_json(R"([2,"codex","claude","codex reported its own usage limit","provider_limit",")" +
                               std::string(64, 'a') + R"(",{"token":2},{},true,5])");
  ASSERT_TRUE(array.ok()) << array.error().to_string();
  EXPECT_EQ(*array, record(5));
  std::string extra = text;
  // Offset 2 falls right after the opening brace and its newline, so note becomes the first member
  // and the reader must skip an unknown name.
  extra.insert(2, "\"note\": 1,\n");
  EXPECT_TRUE(handoff_record_from_json(extra).ok());
}

TEST(HandoffRecords, LoadSortsByTimeAndSkipsOtherNames) {
  TempDir tmp;
  // A missing handoffs directory yields an empty list, not an error.
  EXPECT_TRUE(maintenance_handoffs_load(tmp.path())->empty());
  // A regular file named handoffs also counts as no records.
  tmp.write("handoffs", "a file, not a directory");
  EXPECT_TRUE(maintenance_handoffs_load(tmp.path())->empty());
  fs::remove(tmp / "handoffs");
  tmp.write("handoffs/b.json", *handoff_record_to_json(record(20, "late")));
  tmp.write("handoffs/a.json", *handoff_record_to_json(record(10, "early")));
  tmp.write("handoffs/c.json", *handoff_record_to_json(record(10, "tied")));
  // These files would fail to parse, so the later load succeeding shows that names without a
  // lowercase .json ending or without a stem are skipped.
  for (const char* ignored : {"handoffs/.json", "handoffs/x.md", "handoffs/y.JSON", "handoffs/z.json.bak"}) {
    tmp.write(ignored, "not a record");
  }
  auto loaded = maintenance_handoffs_load(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 3u);
  // Sorting by at_ms puts the timestamp-20 record last, and the two records at 10 fill the first
  // two slots in either order.
  EXPECT_EQ((*loaded)[2].from, "late");
  EXPECT_EQ((*loaded)[0].at_ms, 10);
  EXPECT_EQ((*loaded)[1].at_ms, 10);
}

TEST(HandoffRecords, ABrokenRecordFailsTheWholeRead) {
  TempDir tmp;
  std::string missing = *handoff_record_to_json(record(1));
  // Cutting the 14 characters of the final at_ms member keeps the JSON well formed, so the failure
  // comes from the missing field alone.
  missing.replace(missing.find(",\n  \"at_ms\": 1"), 14, "");
  // The second case appends a stray character after otherwise valid JSON.
  const std::vector<std::string> broken = {missing, *handoff_record_to_json(record(1)) + "x"};
  for (const auto& text : broken) {
    tmp.write("handoffs/handoff-1.json", text);
    auto loaded = maintenance_handoffs_load(tmp.path());
    ASSERT_FALSE(loaded.ok()) << text;
    // The error names the file being read and not the parse detail.
    EXPECT_EQ(loaded.error().message(), "read " + (tmp / "handoffs" / "handoff-1.json").string());
  }
  fs::remove(tmp / "handoffs" / "handoff-1.json");
  // A directory whose name ends in .json is not skipped, and it makes the load fail.
  fs::create_directories(tmp / "handoffs" / "dir.json");
  EXPECT_FALSE(maintenance_handoffs_load(tmp.path()).ok());
}

TEST(EvidenceFiles, WrittenOnceAndPrivately) {
  TempDir tmp;
  const fs::path file = tmp / "evidence.json";
  // The file is created with mode 0600, readable and writable by its owner only.
  ASSERT_TRUE(path_full_fsync(file, "one").ok());
  EXPECT_EQ(read_all(file), "one");
  EXPECT_EQ(file_mode(file), 0600u);
  // A second write to an existing path fails at creation and leaves the first contents in place.
  auto second = path_full_fsync(file, "two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "create " + file.string());
  EXPECT_EQ(read_all(file), "one");
}

TEST(PorcelainStatus, PathsOfALine) {
  using Paths = std::vector<std::string>;
  // A line is a two-character status, a space and then the path, and a rename yields its old and
  // new paths in that order.
  EXPECT_EQ(*git_status_porcelain_paths(" M src/a.py"), Paths{"src/a.py"});
  EXPECT_EQ(*git_status_porcelain_paths("?? new file.txt"), Paths{"new file.txt"});
  EXPECT_EQ(*git_status_porcelain_paths("R  old.py -> new.py"), (Paths{"old.py", "new.py"}));
  EXPECT_EQ(*git_status_porcelain_paths("?? \"sp ace\\tx.py\""), Paths{"sp ace\\tx.py"});
  // Quotes are removed on both sides of a rename.
  EXPECT_EQ(*git_status_porcelain_paths("R  \"a b\" -> \"c d\""), (Paths{"a b", "c d"}));
  // Empty input, a status with no path, a status followed only by a space, and a line with other
  // leading bytes all fail with the same generic message.
  for (const char* broken : {"", "M", " M ", "\xc3\xa9 x"}) {
    auto r = git_status_porcelain_paths(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_EQ(r.error().to_string(), "broken git status");
  }
}

}  // namespace
}  // namespace qh::test

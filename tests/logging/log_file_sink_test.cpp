/*
 * Tests LogFileSink. open takes a path, a byte limit and a count of files to keep. It creates
 * missing parent directories with private modes, and it returns an error instead of a sink when
 * the path is not a usable regular file. write appends records and shifts full files to the
 * numbered names that rotated_log_path builds.
 */
#include "logging/log_file_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qh {
namespace {

using test::file_mode;

// A zero umask makes the observed modes come from the sink alone: 0700 for both new directories
// and 0600 for the file.
TEST(LogFileSink, CreatesPrivateDirectoryAndFile) {
  test::TempDir t;
  test::ScopedUmask mask(0);
  const fs::path log = t / "home" / "logs" / "quillhart.log";
  auto sink = LogFileSink::open(log, 4096, 3);
  ASSERT_TRUE(sink.ok()) << sink.error().to_string();
  EXPECT_EQ(file_mode(t / "home"), 0700);
  EXPECT_EQ(file_mode(t / "home" / "logs"), 0700);
  EXPECT_EQ(file_mode(log), 0600);
  ASSERT_TRUE(sink.value()->write("one\n").ok());
  EXPECT_EQ(test::read_all(log), "one\n");
}

// Looser modes already on disk are tightened, and the earlier content is kept, with the new record
// after it.
TEST(LogFileSink, FixesModesAndAppends) {
  test::TempDir t;
  const fs::path log = t.write("logs/quillhart.log", "earlier\n");
  fs::permissions(t / "logs", fs::perms(0755));
  fs::permissions(log, fs::perms(0644));
  auto sink = LogFileSink::open(log, 4096, 3);
  ASSERT_TRUE(sink.ok());
  EXPECT_EQ(file_mode(t / "logs"), 0700);
  EXPECT_EQ(file_mode(log), 0600);
  ASSERT_TRUE(sink.value()->write("later\n").ok());
  EXPECT_EQ(test::read_all(log), "earlier\nlater\n");
}

// The symlink is refused without writing through it, so its target keeps its text. A FIFO and a
// directory fail as non-files, and a bare file name fails before anything is opened.
TEST(LogFileSink, RefusesSymbolicLinkAndOtherNonFiles) {
  test::TempDir t;
  t.write("target", "keep");
  fs::create_directories(t / "logs");
  fs::create_symlink(t / "target", t / "logs" / "quillhart.log");
  auto link = LogFileSink::open(t / "logs" / "quillhart.log", 4096, 3);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(test::read_all(t / "target"), "keep");

  ASSERT_EQ(::mkfifo((t / "logs" / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(LogFileSink::open(t / "logs" / "fifo", 4096, 3).ok());  // never blocks
  fs::create_directories(t / "logs" / "dir");
  EXPECT_FALSE(LogFileSink::open(t / "logs" / "dir", 4096, 3).ok());
  auto no_parent = LogFileSink::open("quillhart.log", 4096, 3);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().to_string(), "log path has no parent directory");
}

// The stale .7 file must also be gone at the end, so rotation prunes every number at or above
// keep, not only the one it shifts.
TEST(LogFileSink, RotationKeepsAtMostNFiles) {
  for (uint32_t keep : {1u, 2u, 3u}) {
    test::TempDir t;
    const fs::path log = t / "logs" / "quillhart.log";
    // Left by a run that kept more files.
    t.write("logs/quillhart.log.7", "stale");
    auto sink = LogFileSink::open(log, 4096, keep);
    ASSERT_TRUE(sink.ok());
    // Each record is 1003 or 1004 bytes. Four fit under 4096 and a fifth starts a new file, so
    // records 28 and 29 are current and .1 ends with 27.
    const std::string record(1000, 'r');
    for (int i = 0; i < 30; ++i) {
      std::string rec = std::to_string(i) + ":" + record + "\n";
      ASSERT_TRUE(sink.value()->write(rec).ok());
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t / "logs")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"quillhart.log"};
    for (uint32_t n = 1; n < keep; ++n) expected.push_back("quillhart.log." + std::to_string(n));
    EXPECT_EQ(names, expected) << keep;
    for (const auto& name : names) {
      EXPECT_LE(fs::file_size(t / "logs" / name), 4096u) << name;
      EXPECT_EQ(file_mode(t / "logs" / name), 0600) << name;
    }
    // The newest record is in the current file; the next older file holds
    // the records just before it.
    EXPECT_TRUE(test::read_all(log).ends_with("29:" + record + "\n"));
    if (keep >= 2) {
      EXPECT_TRUE(test::read_all(rotated_log_path(log, 1)).ends_with("27:" + record + "\n"));
    }
  }
}

TEST(LogFileSink, SizeAtOpeningCountsTowardsRotation) {
  test::TempDir t;
  const fs::path log = t.write("logs/quillhart.log", std::string(4000, 'o') + "\n");
  auto sink = LogFileSink::open(log, 4096, 2);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(sink.value()->write(std::string(200, 'n') + "\n").ok());
  EXPECT_EQ(fs::file_size(log), 201u);
  EXPECT_EQ(fs::file_size(rotated_log_path(log, 1)), 4001u);
}

}  // namespace
}  // namespace qh

/*
 * Tests write_handoff_atomically, which writes the content to a temporary file named
 * "handoff.….tmp" next to the target and then renames it over the target. The target ends with
 * mode 0600, and any missing folders are created with mode 0700. A failure while writing or
 * renaming removes the temporary file and leaves the old target untouched.
 */
#include "handoff/handoff_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Counts a folder's entries, to prove that no temporary file remains beside the target.
size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteHandoffAtomically, ReplacesTheTargetWholeAndPrivately) {
  TempDir tmp;
  const fs::path target = tmp.write(".quillhart/handoff.md", "old and much longer content\n");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_handoff_atomically(target, "# new\n").ok());
  EXPECT_EQ(test::read_all(target), "# new\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_in(target.parent_path()), 1u);  // no temporary file left behind
}

// A write that fails part-way (a full disk; here the file size limit) names
// the temporary file and removes it, so retries do not pile them up.
TEST(WriteHandoffAtomically, AFailedWriteLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.write(".quillhart/handoff.md", "old\n");
  // Repeated failures must each clean up, so after three attempts the folder still holds one
  // entry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Status r = ok_status();
    {
      // A 16-byte file size limit makes the 4096-byte write fail part-way. The scope lifts the
      // limit before the checks run.
      test::ScopedFileSizeLimit limit(16);
      r = write_handoff_atomically(target, std::string(4096, 'x'));
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("could not write temporary handoff " +
                                                (target.parent_path() / "handoff.").string()))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(".tmp")) << r.error().message();
  }
  EXPECT_EQ(entries_in(target.parent_path()), 1u);
  EXPECT_EQ(test::read_all(target), "old\n");
}

TEST(WriteHandoffAtomically, AFailedRenameNamesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  // A non-empty directory where the document belongs: the rename fails.
  const fs::path target = tmp.path() / "q" / "handoff.md";
  tmp.write("q/handoff.md/keep", "k");
  auto r = write_handoff_atomically(target, "x");
  ASSERT_FALSE(r.ok());
  // The error names the target rather than the temporary file, because the rename is the step that
  // failed.
  EXPECT_EQ(r.error().message(), "could not install handoff " + target.string());
  EXPECT_EQ(entries_in(tmp.path() / "q"), 1u);
  EXPECT_EQ(test::read_all(target / "keep"), "k");
}

TEST(WriteHandoffAtomically, MissingDirectoriesAreCreatedPrivately) {
  TempDir tmp;
  const fs::path target = tmp.path() / "new" / ".quillhart" / "handoff.md";
  ASSERT_TRUE(write_handoff_atomically(target, "# doc\n").ok());
  EXPECT_EQ(test::read_all(target), "# doc\n");
  EXPECT_EQ(test::file_mode(target.parent_path()), 0700u);
}

}  // namespace
}  // namespace qh

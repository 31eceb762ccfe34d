#include "handoff/handoff_write.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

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

TEST(WriteHandoffAtomically, FailuresNameTheFileAndLeaveNoTemporary) {
  TempDir tmp;
  // No directory to write the temporary file into.
  auto r = write_handoff_atomically(tmp.path() / "missing" / "handoff.md", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("could not write temporary handoff " +
                                              (tmp.path() / "missing" / "handoff.").string()));
  EXPECT_TRUE(r.error().message().ends_with(".tmp"));

  // A non-empty directory where the document belongs: the rename fails.
  const fs::path target = tmp.path() / "q" / "handoff.md";
  tmp.write("q/handoff.md/keep", "k");
  r = write_handoff_atomically(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not install handoff " + target.string());
  EXPECT_EQ(entries_in(tmp.path() / "q"), 1u);
  EXPECT_EQ(test::read_all(target / "keep"), "k");
}

}  // namespace
}  // namespace qh

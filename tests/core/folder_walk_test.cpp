#include "core/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

bool same_folder(const struct stat& st, const fs::path& path) {
  struct stat there {};
  return ::stat(path.c_str(), &there) == 0 && st.st_dev == there.st_dev && st.st_ino == there.st_ino;
}

// A walk reaches the folder the system would, and tells each name it passed
// with the folder that name led to: a link once all it points at was
// walked, ".." never, and "..", after a link, leaving the folder the link
// led to rather than going back along the path as typed.
TEST(FolderWalk, ReachesWhatTheSystemReachesAndTellsEachName) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "store" / "sub");
  fs::create_directories(root / "w" / "deep");
  fs::create_directory_symlink("../store", root / "w" / ".quillhart");
  fs::create_directory_symlink(root / "w" / ".quillhart", root / "abs");
  fs::create_directory_symlink("abs", root / "chain");

  struct WalkCase {
    std::string path;  // below the temporary folder
    fs::path reached;
    // Each name passed and where it led, in order.
    std::vector<std::pair<std::string, fs::path>> passed;
  };
  const std::vector<WalkCase> cases = {
      {"w/deep", root / "w" / "deep", {{"w", root / "w"}, {"deep", root / "w" / "deep"}}},
      {"w/.quillhart/sub",
       root / "store" / "sub",
       {{"w", root / "w"}, {"store", root / "store"}, {".quillhart", root / "store"}, {"sub", root / "store" / "sub"}}},
      // ".." leaves the folder the link led to, as the system does.
      {"w/.quillhart/../w",
       root / "w",
       {{"w", root / "w"}, {"store", root / "store"}, {".quillhart", root / "store"}, {"w", root / "w"}}},
      // A link whose target names the link, and a link to that link.
      {"chain/sub",
       root / "store" / "sub",
       {{"w", root / "w"},
        {"store", root / "store"},
        {".quillhart", root / "store"},
        {"abs", root / "store"},
        {"chain", root / "store"},
        {"sub", root / "store" / "sub"}}},
      {"w/./deep/", root / "w" / "deep", {{"w", root / "w"}, {"deep", root / "w" / "deep"}}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<std::string, struct stat>> passed;
    auto dir = open_folder_walked(AT_FDCWD, root / c.path,
                                  [&](std::string_view name, const struct stat& st) { passed.emplace_back(name, st); });
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    struct stat st {};
    ASSERT_EQ(::fstat(dir.value().get(), &st), 0);
    EXPECT_TRUE(same_folder(st, c.reached));
    // The walk started at "/": the names of the temporary folder come first.
    ASSERT_GE(passed.size(), c.passed.size());
    const size_t skip = passed.size() - c.passed.size();
    for (size_t i = 0; i < c.passed.size(); ++i) {
      EXPECT_EQ(passed[skip + i].first, c.passed[i].first) << i;
      EXPECT_TRUE(same_folder(passed[skip + i].second, c.passed[i].second)) << i;
    }
  }
  // Relative to an open folder.
  auto from_w = open_folder_walked(AT_FDCWD, root / "w", [](std::string_view, const struct stat&) {});
  ASSERT_TRUE(from_w.ok());
  auto relative =
      open_folder_walked(from_w.value().get(), ".quillhart/sub", [](std::string_view, const struct stat&) {});
  ASSERT_TRUE(relative.ok()) << relative.error().to_string();
  struct stat st {};
  ASSERT_EQ(::fstat(relative.value().get(), &st), 0);
  EXPECT_TRUE(same_folder(st, root / "store" / "sub"));
}

// A walk fails as opening the path would.
TEST(FolderWalk, FailsAsOpeningThePathWould) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("file", "");
  fs::create_directory_symlink("loop-b", root / "loop-a");
  fs::create_directory_symlink("loop-a", root / "loop-b");
  fs::create_directory_symlink("gone", root / "dangling");
  const std::vector<std::pair<std::string, int>> cases = {
      {"missing/x", ENOENT}, {"file/x", ENOTDIR}, {"file", ENOTDIR}, {"loop-a", ELOOP}, {"dangling", ENOENT},
  };
  for (const auto& [path, err] : cases) {
    SCOPED_TRACE(path);
    auto dir = open_folder_walked(AT_FDCWD, root / path, [](std::string_view, const struct stat&) {});
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().os_error(), err);
  }
}

}  // namespace
}  // namespace qh

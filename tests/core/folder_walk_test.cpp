#include "core/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/names_swapping.h"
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
    auto dir = open_folder_walked(AT_FDCWD, root / c.path, [&](const FolderStep& step, const struct stat& st) {
      if (step.kind != FolderStep::Kind::kUp) passed.emplace_back(step.name, st);
    });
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
  auto from_w = open_folder_walked(AT_FDCWD, root / "w", [](const FolderStep&, const struct stat&) {});
  ASSERT_TRUE(from_w.ok());
  auto relative =
      open_folder_walked(from_w.value().get(), ".quillhart/sub", [](const FolderStep&, const struct stat&) {});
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
    auto dir = open_folder_walked(AT_FDCWD, root / path, [](const FolderStep&, const struct stat&) {});
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().os_error(), err);
  }
}

// Each step is told as the path took it: the names and ".." of the path as
// given, and the steps of what a link points at apart from them, the link
// itself told once all it points at was walked.
TEST(FolderWalk, TellsTheStepsOfThePathAsGivenApartFromALinksTarget) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "store" / "sub");
  fs::create_directories(root / "w");
  fs::create_directory_symlink("../store", root / "w" / ".quillhart");
  fs::create_directory_symlink(root / "w" / ".quillhart", root / "abs");
  using Kind = FolderStep::Kind;
  struct Step {
    Kind kind;
    std::string name;
    bool typed;
    fs::path reached;
  };
  struct StepsCase {
    std::string path;  // from the temporary folder
    std::vector<Step> steps;
  };
  const std::vector<StepsCase> cases = {
      {"w/.quillhart/sub/../..",
       {{Kind::kName, "w", true, root / "w"},
        {Kind::kUp, "..", false, root},
        {Kind::kName, "store", false, root / "store"},
        {Kind::kLinkEnd, ".quillhart", true, root / "store"},
        {Kind::kName, "sub", true, root / "store" / "sub"},
        {Kind::kUp, "..", true, root / "store"},
        {Kind::kUp, "..", true, root}}},
      // A link within a link: its end is a step of the outer link's target.
      {"abs/./sub/",
       {{Kind::kName, "w", false, root / "w"},
        {Kind::kUp, "..", false, root},
        {Kind::kName, "store", false, root / "store"},
        {Kind::kLinkEnd, ".quillhart", false, root / "store"},
        {Kind::kLinkEnd, "abs", true, root / "store"},
        {Kind::kName, "sub", true, root / "store" / "sub"}}},
  };
  auto from = open_folder_walked(AT_FDCWD, root, [](const FolderStep&, const struct stat&) {});
  ASSERT_TRUE(from.ok());
  for (const StepsCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<Step, struct stat>> taken;
    auto dir = open_folder_walked(from.value().get(), c.path, [&](const FolderStep& step, const struct stat& st) {
      taken.push_back({{step.kind, std::string(step.name), step.typed, {}}, st});
    });
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    // An absolute link's target starts at "/": its first steps are the names
    // of the temporary folder, which are not looked at.
    ASSERT_GE(taken.size(), c.steps.size());
    const size_t skip = taken.size() - c.steps.size();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(taken[skip + i].first.kind, c.steps[i].kind);
      EXPECT_EQ(taken[skip + i].first.name, c.steps[i].name);
      EXPECT_EQ(taken[skip + i].first.typed, c.steps[i].typed);
      EXPECT_TRUE(same_folder(taken[skip + i].second, c.steps[i].reached));
    }
  }
}

// A walk follows as many links as the system does in one path, and fails
// past that as opening the path fails: chains of links at one step or
// spread over two, either side of the limit.
TEST(FolderWalk, FollowsAsManyLinksAsOpeningThePathDoes) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "real" / "inner");
  // `prefix`0 -> `prefix`1 -> ... -> `prefix`<n-1> -> `to`: n links.
  const auto chain = [&](const std::string& prefix, int n, const std::string& to) {
    for (int i = 0; i < n; ++i) {
      const std::string next = i + 1 < n ? prefix + std::to_string(i + 1) : to;
      fs::create_directory_symlink(next, root / (prefix + std::to_string(i)));
    }
  };
  chain("a", 39, "real");
  chain("b", 40, "real");
  chain("c", 41, "real");
  chain("d", 20, "real");
  fs::create_directory_symlink("inner", root / "real" / "in0");
  for (int i = 1; i < 21; ++i) {
    fs::create_directory_symlink("in" + std::to_string(i - 1), root / "real" / ("in" + std::to_string(i)));
  }
  struct LinksCase {
    std::string path;
    int links;
  };
  const std::vector<LinksCase> cases = {
      {"a0", 39}, {"b0", 40}, {"c0", 41}, {"d0/in19", 40}, {"d0/in20", 41},
  };
  auto from = open_folder_walked(AT_FDCWD, root, [](const FolderStep&, const struct stat&) {});
  ASSERT_TRUE(from.ok());
  for (const LinksCase& c : cases) {
    SCOPED_TRACE(c.path + ": " + std::to_string(c.links) + " links");
    const UniqueFd opened(::openat(from.value().get(), c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int open_error = opened.valid() ? 0 : errno;
    auto walked = open_folder_walked(from.value().get(), c.path, [](const FolderStep&, const struct stat&) {});
    EXPECT_EQ(walked.ok(), opened.valid());
    if (!walked.ok()) {
      EXPECT_EQ(walked.error().os_error(), open_error);
      EXPECT_EQ(walked.error().os_error(), ELOOP);
    }
  }
}

// A folder on the way swapped, while walks pass it, for a link to another
// folder or for another folder: each walk reaches one of them or says that
// the path changed while it was being opened, never anything else.
TEST(FolderWalk, AFolderSwappedUnderTheWalkFailsItAsAChange) {
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "swapped for a link" : "swapped for another folder");
    test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "out" / "sub");
    fs::create_directories(root / "elsewhere" / "sub");
    if (linked) {
      fs::create_directory_symlink("elsewhere", root / "swap");
    } else {
      fs::create_directories(root / "swap" / "sub");
    }
    const std::vector<fs::path> reachable = {root / "out" / "sub", root / "elsewhere" / "sub", root / "swap" / "sub"};
    std::vector<struct stat> folders;
    for (const fs::path& f : reachable) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      folders.push_back(st);
    }
    int changed = 0;
    int walked = 0;
    uint64_t swaps = 0;
    {
      const test::NamesSwapping swapping(root, "out", "swap");
      // As many walks as it takes to meet the change, however long a busy
      // machine makes that.
      while (changed < 50 && swapping.within_limit()) {
        auto dir = open_folder_walked(AT_FDCWD, root / "out" / "sub", [](const FolderStep&, const struct stat&) {});
        if (!dir.ok()) {
          ASSERT_TRUE(folder_walk_saw_change(dir.error())) << dir.error().to_string();
          ASSERT_EQ(dir.error().to_string(), "the path changed while it was being opened");
          ++changed;
          continue;
        }
        ++walked;
        struct stat st {};
        ASSERT_EQ(::fstat(dir.value().get(), &st), 0);
        EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                                [&](const struct stat& f) { return f.st_dev == st.st_dev && f.st_ino == st.st_ino; }));
      }
      swaps = swapping.swaps();
    }
    EXPECT_EQ(changed, 50) << walked << " walks reached a folder while " << swaps << " swaps were made";
  }
}

}  // namespace
}  // namespace qh

// The removal a signal handler makes of a registered folder: everything in
// it, however many entries and however deep the handler may go, never what
// a link in it leads to.

#include "platform/signal_safe_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qh::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool removal_left(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

TEST(SignalSafeRemoval, RemovesAFolderWithEverythingInItAndNothingALinkLeadsTo) {
  TempDir tmp;
  const fs::path outside = tmp.write("outside/kept", "x");
  // More entries than one reading of the listing holds, some with long names.
  for (int i = 0; i < 300; ++i) tmp.write(fmt::format("staging/many/{:0>120}", i), "x");
  tmp.write("staging/maintenance/acme--api/policy.json", "{}");
  tmp.write("staging/.hidden", "x");
  fs::create_directories(tmp / "staging/empty");
  fs::create_directory_symlink(tmp / "outside", tmp / "staging/folder-link");
  fs::create_symlink(tmp / "outside/kept", tmp / "staging/file-link");
  ASSERT_EQ(::mkfifo((tmp / "staging/fifo").c_str(), 0600), 0);
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  remove_tree_signal_safe(dir, "staging");
  ::close(dir);
  EXPECT_FALSE(removal_left(tmp / "staging"));
  EXPECT_EQ(test::read_all(outside), "x");
}

TEST(SignalSafeRemoval, AFileALinkOrNothingAtTheNameIsHandledToo) {
  TempDir tmp;
  const fs::path outside = tmp.write("outside/kept", "x");
  tmp.write("file", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "link");
  for (const char* name : {"file", "link", "missing"}) {
    SCOPED_TRACE(name);
    remove_tree_signal_safe(AT_FDCWD, (tmp / name).c_str());
    EXPECT_FALSE(removal_left(tmp / name));
  }
  EXPECT_EQ(test::read_all(outside), "x");
}

// Deeper than the handler's stack should go: the folders within reach are
// emptied, the rest stays (a later backup prunes it), and nothing fails.
TEST(SignalSafeRemoval, FoldersBeyondTheDepthItGoesToStay) {
  TempDir tmp;
  fs::path deep = tmp / "staging";
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);
  tmp.write("staging/top-file", "x");
  remove_tree_signal_safe(AT_FDCWD, (tmp / "staging").c_str());
  EXPECT_FALSE(removal_left(tmp / "staging/top-file"));
  EXPECT_TRUE(removal_left(tmp / "staging"));
}

}  // namespace
}  // namespace qh::platform

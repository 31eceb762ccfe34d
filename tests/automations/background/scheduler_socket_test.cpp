// Where a scheduler's control socket lives, and what its directory and
// socket file must look like before anyone trusts them.

#include "automations/background/scheduler_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/data_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The tilde form, resolved through HOME, a relative path, a symlink, and a spelling with "..", "."
// and a trailing slash all canonicalise to the store's real path and so give one socket name.
TEST(SchedulerSocket, OneNameForTildeRelativeAndLinkedSpellings) {
  test::TempDir tmp;
  const fs::path store = tmp / "home/data/tasks";
  fs::create_directories(store);
  fs::create_symlink(store, tmp / "link");
  test::ScopedEnv home("HOME", (tmp / "home").string());
  const fs::path sockets = "/sockets";
  const fs::path expected = scheduler_socket_name_in(sockets, fs::canonical(store));

  // The working directory is shared by the whole process, so it is changed only long enough to
  // compute the relative name and then restored.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp / "home");
  const fs::path relative = scheduler_socket_name_in(sockets, "data/./tasks");
  fs::current_path(cwd);

  EXPECT_EQ(scheduler_socket_name_in(sockets, "~/data/tasks"), expected);
  EXPECT_EQ(scheduler_socket_name_in(sockets, tmp / "link"), expected);
  EXPECT_EQ(scheduler_socket_name_in(sockets, tmp / "home/data/../data/tasks/"), expected);
  EXPECT_EQ(relative, expected);
  // 32 hexadecimal digits and ".sock".
  EXPECT_EQ(expected.filename().native().size(), 37u);
  EXPECT_EQ(expected.parent_path(), sockets);
  // The default socket directory, plus a separator, plus the 37-character name must fit within
  // kSchedulerSocketPathMax.
  EXPECT_LE(scheduler_socket_dir().native().size() + 1 + 37, kSchedulerSocketPathMax);

  // A directory that does not exist is only normalised, links untouched.
  EXPECT_EQ(scheduler_socket_name_in(sockets, tmp / "link/../missing"),
            scheduler_socket_name_in(sockets, tmp / "missing"));
  // For a directory that does not exist, the path is only normalised by text: "link/missing" is
  // not resolved through the symlink, so its name differs from the one for store/missing.
  EXPECT_NE(scheduler_socket_name_in(sockets, tmp / "link/missing"),
            scheduler_socket_name_in(sockets, store / "missing"));
}

// A new directory is created with mode 0700, and ensuring it again succeeds. A group-readable
// mode, a symlink, a regular file, a directory owned by another user, and a path whose parent is
// missing are each refused.
TEST(SchedulerSocket, DirectoryMustBePrivateRealAndOwn) {
  test::TempDir tmp;
  const fs::path fresh = tmp / "fresh";
  ASSERT_TRUE(scheduler_socket_dir_ensure(fresh).ok());
  EXPECT_EQ(test::file_mode(fresh), 0700u);
  EXPECT_TRUE(scheduler_socket_dir_ensure(fresh).ok());

  const std::string refused = "Scheduler socket directory must be private and owned by this user";
  const fs::path open_dir = tmp / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  auto open_result = scheduler_socket_dir_ensure(open_dir);
  ASSERT_FALSE(open_result.ok());
  EXPECT_EQ(open_result.error().to_string(), refused);

  fs::create_symlink(fresh, tmp / "linked");
  auto linked = scheduler_socket_dir_ensure(tmp / "linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().to_string(), refused);

  tmp.write("file", "x");
  EXPECT_FALSE(scheduler_socket_dir_ensure(tmp / "file").ok());

  const fs::path foreign = tmp / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // Giving the directory to uid and gid 65534 needs root, so the check for another owner runs only
  // as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto other = scheduler_socket_dir_ensure(foreign);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().to_string(), refused);
  }
  // Not made recursively.
  EXPECT_FALSE(scheduler_socket_dir_ensure(tmp / "a/b").ok());
}

// When another user holds the /tmp directory: the runtime directory first,
// when it is set to an absolute path, then the data home.
TEST(SchedulerSocket, FallbacksAreTheRuntimeDirectoryThenTheDataHome) {
  // runtime holds the XDG_RUNTIME_DIR value, with nullopt meaning unset; expected holds the
  // fallback directories in order.
  struct Case {
    std::optional<std::string> runtime;
    std::vector<fs::path> expected;
  };
  const fs::path in_home = "/data/qh/schedulers";
  // A relative or empty runtime directory is ignored and only the data home remains; a trailing
  // slash on the runtime directory yields the same joined path.
  const std::vector<Case> cases = {
      {"/run/user/7", {"/run/user/7/quillhart-schedulers", in_home}},
      {"/run/user/7/", {"/run/user/7/quillhart-schedulers", in_home}},
      {"run/user/7", {in_home}},
      {"", {in_home}},
      {std::nullopt, {in_home}},
  };
  // The trailing slash in QUILLHART_HOME does not change the result: "/data/qh/" gives
  // "/data/qh/schedulers".
  test::ScopedEnv home("QUILLHART_HOME", "/data/qh/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(scheduler_socket_dir_fallbacks(quillhart_home_dir()), c.expected);
  }
  // Without QUILLHART_HOME, the default data home.
  test::ScopedEnv unset("QUILLHART_HOME", std::nullopt);
  test::ScopedEnv user_home("HOME", "/home/u");
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(scheduler_socket_dir_fallbacks(quillhart_home_dir()),
            std::vector<fs::path>{"/home/u/.quillhart/schedulers"});
}

// Passes only a socket-type mode owned by the given uid with no group or other permission bits:
// 0700 passes because the owner's execute bit is allowed, while 0660, 0604, root ownership, a
// regular file and a symlink all fail.
TEST(SchedulerSocket, EndpointMustBeAPrivateSocketOfThisUser) {
  struct SchedulerSocketCase {
    mode_t mode;
    uid_t owner;
    bool ok;
  };
  // The current uid is passed in as a fixed value, so the result does not depend on which user
  // runs the test.
  const uid_t me = 1000;
  const std::vector<SchedulerSocketCase> cases = {
      {S_IFSOCK | 0600, me, true},   {S_IFSOCK | 0700, me, true},   {S_IFSOCK | 0660, me, false},
      {S_IFSOCK | 0604, me, false},  {S_IFSOCK | 0600, 0, false},   {S_IFREG | 0600, me, false},
      {S_IFLNK | 0600, me, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduler_endpoint_is_private(c.mode, c.owner, me), c.ok) << std::oct << c.mode << " " << c.owner;
  }
}

}  // namespace
}  // namespace qh

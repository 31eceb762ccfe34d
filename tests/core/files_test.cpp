/*
 * Tests the helpers of core/files.h: same_file, write_new_private_file, write_file_atomically with
 * and without durable writes, create_private_dirs and read_file_limited. Most tests work in a
 * fresh test::TempDir under a test::ScopedUmask, often of 0, so a resulting mode of 0600 or 0700
 * shows that the code set the mode itself. Failures are checked by message and errno. names_in
 * lists a directory afterwards to show that no temporary file was left behind.
 * write_with_file_size_limit lowers the process's file size limit so that a write fails after its
 * temporary file exists.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qh {
namespace {

using test::file_mode;

// The names are sorted because directory_iterator order is unspecified; sorting makes the vector
// comparisons in the tests stable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs write_file_atomically while the process may not grow a file past
// `limit` bytes, so the write fails part way.
Status write_with_file_size_limit(const fs::path& target, std::string_view bytes, rlim_t limit) {
  // The limit object lives until the function returns, so the lowered limit covers only this one
  // write.
  test::ScopedFileSizeLimit small(limit);
  return write_file_atomically(target, bytes);
}

// Inode numbers are counted per file system: the roots of two of them (as
// /proc and /sys usually are) may well share one, and are two folders all
// the same. The pair is looked for among folders most systems mount.
TEST(Files, SameFileTellsApartFoldersOnTwoFileSystemsWithOneInodeNumber) {
  std::vector<std::pair<std::string, struct stat>> folders;
  for (const char* dir :
       {"/proc", "/sys", "/dev", "/dev/shm", "/dev/pts", "/dev/mqueue", "/sys/fs/cgroup", "/run", "/tmp", "/"}) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) folders.emplace_back(dir, st);
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    for (size_t j = i + 1; j < folders.size(); ++j) {
      const struct stat& a = folders[i].second;
      const struct stat& b = folders[j].second;
      // Only a pair with the same inode number on different devices tests anything. The first such
      // pair ends the test by return; if none is found, the test is skipped below.
      if (a.st_ino != b.st_ino || a.st_dev == b.st_dev) continue;
      SCOPED_TRACE(folders[i].first + " and " + folders[j].first);
      EXPECT_FALSE(same_file(a, b));
      EXPECT_FALSE(same_file(b, a));
      struct stat again {};
      ASSERT_EQ(::stat(folders[i].first.c_str(), &again), 0);
      // A fresh stat of the same folder must compare equal, which shows same_file is not simply
      // rejecting every pair.
      EXPECT_TRUE(same_file(a, again));
      return;
    }
  }
  GTEST_SKIP() << "no two of these folders lie on two file systems with one inode number";
}

TEST(Files, PrivateFileIsNewAndExactly0600) {
  test::TempDir t;
  test::ScopedUmask mask(0);
  ASSERT_TRUE(write_new_private_file(t / "new", "data").ok());
  EXPECT_EQ(file_mode(t / "new"), 0600);
  EXPECT_EQ(test::read_all(t / "new"), "data");

  // Creation is exclusive: the second call fails with EEXIST and the first content stays.
  auto again = write_new_private_file(t / "new", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_error(), EEXIST);
  EXPECT_EQ(test::read_all(t / "new"), "data");

  // A symbolic link at the path is refused, even a dangling one.
  fs::create_symlink(t / "elsewhere", t / "link");
  // The dangling link is refused and its target is never created, so the open does not follow a
  // link at the path.
  EXPECT_FALSE(write_new_private_file(t / "link", "x").ok());
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
}

TEST(Files, AtomicReplaceGivesPrivateFileAndNoLeftovers) {
  test::TempDir t;
  test::ScopedUmask mask(0);
  const fs::path target = t.write("config.toml", "old");
  // The file starts at 0644 under a zero umask and ends at 0600, so replacement does not keep the
  // old mode.
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_file_atomically(target, "new").ok());
  EXPECT_EQ(test::read_all(target), "new");
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"config.toml"});
}

TEST(Files, AtomicCreatesMissingParentsPrivate) {
  test::TempDir t;
  test::ScopedUmask mask(0);
  const fs::path target = t / "a" / "b" / "c" / "ledger";
  ASSERT_TRUE(write_file_atomically(target, "x").ok());
  for (const fs::path& d : {t / "a", t / "a" / "b", t / "a" / "b" / "c"}) EXPECT_EQ(file_mode(d), 0700) << d;
  EXPECT_EQ(file_mode(target), 0600);
  // An existing directory is taken as it is.
  fs::create_directory(t / "open");
  fs::permissions(t / "open", fs::perms(0755));
  ASSERT_TRUE(write_file_atomically(t / "open" / "f", "x").ok());
  EXPECT_EQ(file_mode(t / "open"), 0755);
}

TEST(Files, AtomicBareNameUsesCurrentDirectory) {
  test::TempDir t;
  const fs::path old = fs::current_path();
  fs::current_path(t.path());
  // ".env" has no directory part, so the current directory serves as its parent. The old directory
  // is restored before any assertion can end the test while it still points into the temporary
  // folder.
  Status s = write_file_atomically(".env", "K=V");
  fs::current_path(old);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(test::read_all(t / ".env"), "K=V");
}

TEST(Files, AtomicWithoutParentFails) {
  // Neither "/" nor "" has a parent path, and both fail with the same message.
  for (const char* p : {"/", ""}) {
    auto s = write_file_atomically(p, "x");
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error().to_string(), "path has no parent");
  }
}

TEST(Files, AtomicParentBlockedByFile) {
  test::TempDir t;
  t.write("plain", "x");
  // t/plain is a regular file, so making t/plain/sub fails with ENOTDIR. The message names the
  // directory that could not be made.
  auto s = write_file_atomically(t / "plain" / "sub" / "f", "x");
  ASSERT_FALSE(s.ok());
  // The context stands directly over the system's error.
  EXPECT_EQ(s.error().to_string(), "create " + (t / "plain" / "sub").string() + ": " + std::strerror(ENOTDIR));
  EXPECT_EQ(s.error().os_error(), ENOTDIR);
}

// The error names the very component in the way, whatever stands there.
TEST(Files, PrivateDirsNameTheComponentInTheWay) {
  test::TempDir t;
  t.write("plain", "x");
  fs::create_symlink(t / "plain", t / "to-plain");
  fs::create_symlink(t / "nowhere", t / "dangling");
  struct FilesCase {
    const char* blocker;
    int os_error;
  };
  // A link to a file fails like the file itself with ENOTDIR, and a dangling link fails with
  // ENOENT. Each time the message names the blocker, not the "sub" below it.
  for (const FilesCase c : {FilesCase{"plain", ENOTDIR}, FilesCase{"to-plain", ENOTDIR}, FilesCase{"dangling", ENOENT}}) {
    auto s = create_private_dirs(t / c.blocker / "sub");
    ASSERT_FALSE(s.ok()) << c.blocker;
    EXPECT_EQ(s.error().message(), "could not create " + (t / c.blocker).string()) << c.blocker;
    EXPECT_EQ(s.error().os_error(), c.os_error) << c.blocker;
  }
  // A link to a directory is a directory here.
  fs::create_directory(t / "real");
  fs::create_directory_symlink(t / "real", t / "to-real");
  ASSERT_TRUE(create_private_dirs(t / "to-real" / "sub").ok());
  EXPECT_TRUE(fs::is_directory(t / "real" / "sub"));
}

TEST(Files, AtomicRenameFailureLeavesNothingBehind) {
  test::TempDir t;
  fs::create_directories(t / "target" / "inside");
  // The target is a non-empty directory, so installing the file over it fails. The temporary file
  // is removed, leaving only "target".
  auto s = write_file_atomically(t / "target", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "could not install " + (t / "target").string());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"target"});
}

// A write that fails halfway (file size limit) must not leave a partial
// temporary file, and a retry must then succeed.
TEST(Files, AtomicWriteFailureRemovesTemporaryAndRetrySucceeds) {
  test::TempDir t;
  const fs::path target = t / "state.json";
  // Only 16 of 4096 bytes fit. The message names a temporary beside the target, starting "state."
  // and ending ".tmp". The folder is left empty, so the target was never created either.
  Status failed = write_with_file_size_limit(target, std::string(4096, 'x'), 16);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("could not write temporary file " +
                                                   (t / "state.").string()))
      << failed.error().to_string();
  EXPECT_TRUE(failed.error().message().ends_with(".tmp"));
  EXPECT_TRUE(names_in(t.path()).empty());

  ASSERT_TRUE(write_file_atomically(target, std::string(4096, 'x')).ok());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, AtomicIntoReadOnlyDirectoryLeavesNothing) {
  // The superuser ignores mode bits and could write into the 0500 folder, which would defeat the
  // test.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  test::TempDir t;
  fs::create_directory(t / "ro");
  fs::permissions(t / "ro", fs::perms(0500));
  auto s = write_file_atomically(t / "ro" / "f", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(names_in(t / "ro").empty());
}

TEST(Files, TemporaryNameSitsBesideTheTarget) {
  // The name shows in the message of a failed write.
  test::TempDir t;
  // The temporary keeps the target's stem plus a dot. "config.toml" gives "config.", while ".env",
  // whose stem is the whole name, gives ".env.".
  const std::pair<const char*, const char*> cases[] = {
      {"config.toml", "config."}, {".env", ".env."}, {"ledger", "ledger."}};
  for (const auto& [name, stem] : cases) {
    // A limit of 0 means even the single byte "x" cannot be written, so every case fails in the
    // write step.
    Status s = write_with_file_size_limit(t / name, "x", 0);
    ASSERT_FALSE(s.ok());
    const std::string prefix = "could not write temporary file " + (t / stem).string();
    const std::string& msg = s.error().message();
    ASSERT_TRUE(msg.starts_with(prefix)) << msg;
    // Traced for "ledger": after the prefix ending in "ledger." come 36 characters and then
    // ".tmp", so the message is exactly 36 + 4 = 40 characters longer than the prefix.
    EXPECT_EQ(msg.size(), prefix.size() + 36 + 4) << msg;
    EXPECT_TRUE(msg.ends_with(".tmp")) << msg;
  }
  EXPECT_TRUE(names_in(t.path()).empty());
}

TEST(Files, DurableWriteReplacesToo) {
  test::TempDir t;
  test::ScopedUmask mask(0);
  const fs::path target = t / "d" / "records.json";
  ASSERT_TRUE(write_file_atomically(target, "one", {.durable = true}).ok());
  ASSERT_TRUE(write_file_atomically(target, "two", {.durable = true}).ok());
  EXPECT_EQ(test::read_all(target), "two");
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_EQ(file_mode(t / "d"), 0700);
  EXPECT_EQ(names_in(t / "d"), std::vector<std::string>{"records.json"});
  fs::create_directories(t / "dir" / "x");
  // A durable write over a non-empty directory still fails and leaves only the two folders, with
  // no temporary in t.
  EXPECT_FALSE(write_file_atomically(t / "dir", "x", {.durable = true}).ok());
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"d", "dir"}));
}

TEST(Files, ReadLimited) {
  test::TempDir t;
  const fs::path f = t.write("f", "12345");
  EXPECT_EQ(read_file_limited(f, 5).value(), "12345");
  auto big = read_file_limited(f, 4);
  ASSERT_FALSE(big.ok());
  // The limit is inclusive: 5 bytes pass with a limit of 5, and a limit of 4 refuses the file with
  // this message.
  EXPECT_EQ(big.error().to_string(), f.string() + " is larger than 4 bytes");

  fs::create_symlink(f, t / "link");
  // By default a symbolic link as the final component is refused; FinalLink::Follow reads through
  // it to the 5-byte file.
  EXPECT_FALSE(read_file_limited(t / "link", 100).ok());
  EXPECT_EQ(read_file_limited(t / "link", 100, FinalLink::Follow).value(), "12345");

  EXPECT_EQ(read_file_limited(t / "dirless", 10).ok(), false);
  auto dir = read_file_limited(t.path(), 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().to_string(), t.path().string() + " is not a regular file");

  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // Following a link does not relax the rule that only a regular file is read.
  EXPECT_FALSE(read_file_limited(t / "fifo", 10, FinalLink::Follow).ok());  // refused, never blocks
}

}  // namespace
}  // namespace qh

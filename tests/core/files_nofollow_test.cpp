// Whole-file replacement that never writes through a symbolic link, private
// state directories, the folder makers, and the private-file opener with the
// checks it runs before it changes anything.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// The options of the writers of private state: flushed to stable storage and
// never through a symbolic link.
const AtomicWriteOptions kNoLinks{.durable = true, .refuse_links = true};

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFileRefusingLinks, ReplacesWholeAndPrivate) {
  TempDir tmp;
  const fs::path target = tmp / "a" / "b" / "policy.json";
  ScopedUmask umask(022);
  ASSERT_TRUE(write_file_atomically(target, "one", kNoLinks).ok());
  EXPECT_EQ(read_all(target), "one");
  EXPECT_EQ(file_mode(target), 0600u);
  // Missing parents are created private.
  EXPECT_EQ(file_mode(tmp / "a"), 0700u);
  EXPECT_EQ(file_mode(tmp / "a" / "b"), 0700u);
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomically(target, "two", kNoLinks).ok());
  EXPECT_EQ(read_all(target), "two");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(entries(tmp / "a" / "b"), 1u);
}

TEST(AtomicFileRefusingLinks, RefusesLinksAtTheTargetAndItsParent) {
  TempDir tmp;
  tmp.write("elsewhere/target", "kept");
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "elsewhere" / "target", tmp / "dir" / "file");
  auto at_target = write_file_atomically(tmp / "dir" / "file", "x", kNoLinks);
  ASSERT_FALSE(at_target.ok());
  EXPECT_EQ(at_target.error().to_string(), "refusing to write through symlink " + (tmp / "dir" / "file").string());
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
  auto at_parent = write_file_atomically(tmp / "linked" / "new", "x", kNoLinks);
  ASSERT_FALSE(at_parent.ok());
  EXPECT_EQ(at_parent.error().to_string(), "refusing to write through symlink " + (tmp / "linked").string());
  EXPECT_EQ(read_all(tmp / "elsewhere" / "target"), "kept");
  EXPECT_EQ(entries(tmp / "elsewhere"), 1u);
  EXPECT_EQ(entries(tmp / "dir"), 1u);
  // Links higher up the path are followed.
  ASSERT_TRUE(write_file_atomically(tmp / "linked" / "sub" / "new", "x", kNoLinks).ok());
  EXPECT_EQ(read_all(tmp / "elsewhere" / "sub" / "new"), "x");
}

TEST(AtomicFileRefusingLinks, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "d" / "policy.json";
  ASSERT_TRUE(write_file_atomically(target, "old", kNoLinks).ok());
  {
    ScopedFileSizeLimit limit(4);
    auto failed = write_file_atomically(target, "much too long", kNoLinks);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().rfind("could not write temporary file " + (tmp / "d").string() + "/policy.", 0),
              0u)
        << failed.error().to_string();
  }
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(entries(tmp / "d"), 1u);
  // A target that is a directory cannot be replaced.
  fs::create_directories(tmp / "d" / "sub.json");
  auto over_dir = write_file_atomically(tmp / "d" / "sub.json", "x", kNoLinks);
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error().message(), "could not install " + (tmp / "d" / "sub.json").string());
  EXPECT_EQ(entries(tmp / "d"), 2u);
  // A parent that cannot be made.
  tmp.write("blocked", "file");
  auto blocked = write_file_atomically(tmp / "blocked" / "x" / "f", "x", kNoLinks);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "create " + (tmp / "blocked" / "x").string());
  EXPECT_EQ(write_file_atomically("/", "x", kNoLinks).error().to_string(), "path has no parent");
}

TEST(AtomicFileRefusingLinks, StreamedPiecesAndAnAbandonedReplacement) {
  TempDir tmp;
  const fs::path target = tmp / "ledger.jsonl";
  {
    auto r = AtomicFile::open(target, kNoLinks);
    ASSERT_TRUE(r.ok());
    const std::string piece(100000, 'x');
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(r->write(piece).ok());
    ASSERT_TRUE(r->commit().ok());
  }
  EXPECT_EQ(fs::file_size(target), 500000u);
  {
    auto r = AtomicFile::open(target, kNoLinks);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->write("never installed").ok());
  }
  EXPECT_EQ(fs::file_size(target), 500000u);
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(StateDir, CreatesTightensAndRefuses) {
  TempDir tmp;
  ScopedUmask umask(022);
  ASSERT_TRUE(state_dir_ensure_private(tmp / "a" / "b", false).ok());
  EXPECT_EQ(file_mode(tmp / "a" / "b"), 0700u);
  fs::permissions(tmp / "a" / "b", fs::perms::all);
  ASSERT_TRUE(state_dir_ensure_private(tmp / "a" / "b", false).ok());
  EXPECT_EQ(file_mode(tmp / "a" / "b"), 0700u);

  fs::create_directories(tmp / "target");
  fs::permissions(tmp / "target", fs::perms::all);
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  EXPECT_EQ(state_dir_ensure_private(tmp / "link", false).error().to_string(),
            (tmp / "link").string() + " is a symlink; Quillhart state directories must be real directories");
  ASSERT_TRUE(state_dir_ensure_private(tmp / "link", true).ok());
  EXPECT_EQ(file_mode(tmp / "target"), 0700u);
  tmp.write("file", "x");
  fs::create_symlink(tmp / "file", tmp / "file-link");
  EXPECT_EQ(state_dir_ensure_private(tmp / "file-link", true).error().to_string(),
            (tmp / "file-link").string() + " is a symlink; Quillhart state directories must be real directories");
  EXPECT_EQ(state_dir_ensure_private(tmp / "file", false).error().to_string(),
            (tmp / "file").string() + " is not a directory");
  EXPECT_EQ(state_dir_ensure_private(tmp / "file" / "x", false).error().message(),
            "could not create " + (tmp / "file" / "x").string());
}

// Each folder maker gives every folder it makes its mode whatever the umask
// (a private one exactly 0700, even where the umask takes the owner's bits),
// and leaves a folder that was there as it was.
TEST(FolderMakers, NewFoldersGetTheirModeWhateverTheUmask) {
  struct MakerCase {
    const char* name;
    Status (*make)(const fs::path&);
    bool makes_parents;
    unsigned mode_under_022;
    unsigned mode_under_0277;
  };
  const std::vector<MakerCase> makers = {
      {"create_private_dirs", create_private_dirs, true, 0700, 0700},
      {"create_new_private_dir", create_new_private_dir, false, 0700, 0700},
      {"create_public_dirs", create_public_dirs, true, 0755, 0500},
  };
  for (const MakerCase& m : makers) {
    SCOPED_TRACE(m.name);
    for (const mode_t mask : {mode_t{022}, mode_t{0277}}) {
      SCOPED_TRACE(mask);
      TempDir tmp;
      const unsigned want = mask == 022 ? m.mode_under_022 : m.mode_under_0277;
      fs::create_directories(tmp / "old");
      fs::permissions(tmp / "old", static_cast<fs::perms>(0750), fs::perm_options::replace);
      const fs::path made = m.makes_parents ? tmp / "old" / "a" / "b" : tmp / "old" / "a";
      {
        ScopedUmask umask(mask);
        ASSERT_TRUE(m.make(made).ok());
      }
      EXPECT_EQ(file_mode(made), want);
      if (m.makes_parents) {
        EXPECT_EQ(file_mode(made.parent_path()), want);
      }
      EXPECT_EQ(file_mode(tmp / "old"), 0750u);
    }
  }
  // Only the exclusive maker needs its parent.
  TempDir tmp;
  EXPECT_EQ(create_new_private_dir(tmp / "no" / "such").error().os_error(), ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "no"));
}

// The exclusive maker takes a name only where nothing stands: a folder, a
// file, a link to a folder or a link to nowhere all fail it with EEXIST, and
// neither they nor what they lead to change.
TEST(FolderMakers, NewPrivateFolderRefusesWhateverIsInTheWay) {
  TempDir tmp;
  ScopedUmask umask(022);
  fs::create_directories(tmp / "dir");
  fs::permissions(tmp / "dir", fs::perms::all);
  tmp.write("file", "keep");
  fs::create_directories(tmp / "target");
  fs::permissions(tmp / "target", fs::perms::all);
  fs::create_directory_symlink(tmp / "target", tmp / "dir-link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const char* name : {"dir", "file", "dir-link", "dangling"}) {
    SCOPED_TRACE(name);
    Status taken = create_new_private_dir(tmp / name);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().os_error(), EEXIST);
    EXPECT_EQ(taken.error().to_string(), std::strerror(EEXIST));
  }
  EXPECT_EQ(file_mode(tmp / "dir"), 0777u);
  EXPECT_EQ(read_all(tmp / "file"), "keep");
  EXPECT_EQ(file_mode(tmp / "target"), 0777u);
  EXPECT_TRUE(fs::is_empty(tmp / "target"));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
}

// Appending to a private file: a new one is made 0600 and an open one
// narrowed, and nothing but a regular file is ever opened: a link is not
// followed, and a FIFO neither blocks the open nor is taken.
TEST(PrivateAppend, OpensOnlyARegularFileOfItsOwn) {
  TempDir tmp;
  ScopedUmask umask(0);
  auto made = open_private_append(tmp / "new.log");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->size, 0u);
  EXPECT_EQ(file_mode(tmp / "new.log"), 0600u);
  tmp.write("old.log", "12345");
  fs::permissions(tmp / "old.log", fs::perms::all);
  auto old = open_private_append(tmp / "old.log");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->size, 5u);
  EXPECT_EQ(file_mode(tmp / "old.log"), 0600u);
  ASSERT_EQ(::write(old->fd.get(), "6", 1), 1);
  EXPECT_EQ(read_all(tmp / "old.log"), "123456");

  tmp.write("target", "keep");
  fs::permissions(tmp / "target", fs::perms::all);
  fs::create_symlink(tmp / "target", tmp / "link.log");
  ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0600), 0);
  fs::create_directories(tmp / "dir.log");
  struct Case {
    const char* name;
    std::string message;
  };
  for (const Case& c : {Case{"link.log", " is a symbolic link, not a regular file"},
                        Case{"fifo.log", " is not a regular file"}, Case{"dir.log", " is not a regular file"}}) {
    SCOPED_TRACE(c.name);
    auto refused = open_private_append(tmp / c.name);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), (tmp / c.name).string() + c.message);
  }
  EXPECT_EQ(read_all(tmp / "target"), "keep");
  EXPECT_EQ(file_mode(tmp / "target"), 0777u);
  auto missing = open_private_append(tmp / "no" / "such.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not open " + (tmp / "no" / "such.log").string());
}

// The one opener of private files: whatever the way of opening, the file
// ends 0600 and is the regular file at the path itself, never a link's
// target, a FIFO (which would block the open), a directory or a second name
// made by exclusive creation.
TEST(PrivateFile, EachWayOfOpeningRefusesWhatIsNotItsOwnRegularFile) {
  TempDir tmp;
  ScopedUmask umask(0);
  tmp.write("target", "keep");
  fs::permissions(tmp / "target", fs::perms::all);
  fs::create_symlink(tmp / "target", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "dir");
  struct Case {
    const char* how;
    PrivateFileOptions options;
  };
  const std::vector<Case> ways = {{"plain", {}},
                                  {"append", {.append = true}},
                                  {"read and write", {.read_write = true}},
                                  {"new only", {.new_only = true}}};
  for (const Case& way : ways) {
    SCOPED_TRACE(way.how);
    for (const char* name : {"link", "fifo", "dir"}) {
      SCOPED_TRACE(name);
      auto refused = open_private_file(tmp / name, way.options);
      ASSERT_FALSE(refused.ok());
    }
    const fs::path fresh = tmp / way.how;
    auto made = open_private_file(fresh, way.options);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(file_mode(fresh), 0600u);
  }
  EXPECT_EQ(read_all(tmp / "target"), "keep");
  EXPECT_EQ(file_mode(tmp / "target"), 0777u);

  // A file that is there is opened as it is (never emptied) and narrowed.
  tmp.write("old", "12345");
  fs::permissions(tmp / "old", fs::perms::all);
  auto old = open_private_file(tmp / "old");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(file_mode(tmp / "old"), 0600u);
  EXPECT_EQ(read_all(tmp / "old"), "12345");
  EXPECT_EQ(open_private_file(tmp / "old", {.new_only = true}).error().os_error(), EEXIST);
  EXPECT_EQ(open_private_file(tmp / "link").error().os_error(), ELOOP);

  // A FIFO that has a reader opens, and is still refused, in the caller's words.
  const int reader = ::open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto fifo = open_private_file(tmp / "fifo", {.not_regular = "no log at {}"});
  ::close(reader);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().to_string(), "no log at " + (tmp / "fifo").string());

  // In a directory opened by the caller, by the path's file name.
  const int dir = ::open((tmp / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto inside = open_private_file(tmp / "elsewhere" / "in.log", {.append = true, .dir_fd = dir});
  ::close(dir);
  ASSERT_TRUE(inside.ok()) << inside.error().to_string();
  EXPECT_EQ(file_mode(tmp / "dir" / "in.log"), 0600u);
}

// A file the caller's checks refuse is left exactly as it was: neither its
// mode nor its length nor its content changes. A second name (a hard link)
// is refused only when the caller asks, and the refusals are handed back in
// the caller's own words, marked so that no context is put before them.
TEST(PrivateFile, ChecksRunBeforeAnythingAboutTheFileChanges) {
  TempDir tmp;
  ScopedUmask umask(022);
  const fs::path other = tmp.write("other.txt", "someone else's text\n");
  fs::permissions(other, static_cast<fs::perms>(0644), fs::perm_options::replace);
  fs::create_hard_link(other, tmp / "second-name");
  const auto refuse_all = [](int) -> Status { return AppError("not this one"); };
  struct CheckCase {
    const char* what;
    PrivateFileOptions options;
    std::string refusal;
  };
  const std::vector<CheckCase> cases = {
      {"a second name", {.append = true, .hard_linked = "one name only"}, "one name only"},
      {"the caller's check", {.read_write = true, .check = refuse_all}, "not this one"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = open_private_file(tmp / "second-name", c.options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), c.refusal);
    EXPECT_NE(refused.error().payload<PrivateFileRefused>(), nullptr);
    EXPECT_EQ(private_file_failure(refused.error(), "could not open it").to_string(), c.refusal);
    EXPECT_EQ(file_mode(other), 0644u);
    EXPECT_EQ(read_all(other), "someone else's text\n");
  }

  // The check sees the file that was opened; once every check has passed the
  // file is narrowed as usual, and without `hard_linked` a second name is no
  // reason to refuse.
  struct stat seen {};
  auto opened = open_private_file(tmp / "second-name", {.check = [&](int fd) -> Status {
                                                          EXPECT_EQ(::fstat(fd, &seen), 0);
                                                          return ok_status();
                                                        }});
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  struct stat other_st {};
  ASSERT_EQ(::stat(other.c_str(), &other_st), 0);
  EXPECT_EQ(seen.st_ino, other_st.st_ino);
  EXPECT_EQ(file_mode(other), 0600u);
  EXPECT_EQ(read_all(other), "someone else's text\n");

  // A failure to open is not a refusal: the caller's context goes in front.
  auto missing = open_private_file(tmp / "no" / "such", {.hard_linked = "one name only"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(private_file_failure(missing.error(), "could not open it").to_string(),
            std::string("could not open it: ") + std::strerror(ENOENT));
}

}  // namespace
}  // namespace qh::test

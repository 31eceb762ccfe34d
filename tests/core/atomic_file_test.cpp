// The atomic writer: every failure, and a signal that ends the process while
// it writes, leaves the old file as it was and no temporary file; a success
// installs the new bytes whole with the mode asked for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "support/forked_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Everything under `dir`, links not followed: each entry's relative path,
// kind and bytes (a link's destination), in order. Two equal snapshots mean
// nothing was added, removed or changed.
std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out.push_back(name + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      out.push_back(name + "/");
    } else {
      out.push_back(name + " = " + read_all(e.path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct FailureCase {
  const char* name;
  // Turns the directory holding "d/state.json" (bytes "old") into the one
  // the write meets.
  std::function<void(const fs::path& root)> arrange;
  AtomicWriteOptions options;
  // The largest file the process may write while the writer runs.
  std::optional<rlim_t> file_size_limit;
  // False: the writer is dropped after its write, without a commit.
  bool commit = true;
  // Words the failure's message holds; empty for a writer that is dropped.
  std::string message;
};

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary) {
  const FailureCase cases[] = {
      {"the write fails part way (the file may not grow)", nullptr, {}, 16, true, "could not write temporary file"},
      {"the write fails part way, flushed", nullptr, {.durable = true}, 16, true, "could not write temporary file"},
      {"the directory is read-only",
       [](const fs::path& root) { fs::permissions(root / "d", fs::perms(0500)); },
       {},
       std::nullopt,
       true,
       "could not write temporary file"},
      {"the rename fails: the target is a directory",
       [](const fs::path& root) {
         fs::remove(root / "d" / "state.json");
         fs::create_directories(root / "d" / "state.json" / "inside");
       },
       {},
       std::nullopt,
       true,
       "could not install"},
      {"the target is a symbolic link",
       [](const fs::path& root) {
         fs::rename(root / "d" / "state.json", root / "elsewhere.json");
         fs::create_symlink("../elsewhere.json", root / "d" / "state.json");
       },
       {.refuse_links = true},
       std::nullopt,
       true,
       "refusing to write through symlink"},
      {"the parent directory is a symbolic link",
       [](const fs::path& root) {
         fs::rename(root / "d", root / "real");
         fs::create_directory_symlink("real", root / "d");
       },
       {.durable = true, .refuse_links = true},
       std::nullopt,
       true,
       "refusing to write through symlink"},
      {"the writer is dropped without a commit", nullptr, {}, std::nullopt, false, ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() == 0 && std::string_view(c.name) == "the directory is read-only") {
      continue;  // permissions do not bind the superuser
    }
    TempDir tmp;
    tmp.write("d/state.json", "old");
    if (c.arrange) c.arrange(tmp.path());
    const auto before = snapshot(tmp.path());
    Status result = ok_status();
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(*c.file_size_limit);
      auto file = AtomicFile::open(tmp / "d" / "state.json", c.options);
      if (file.ok()) {
        result = file->write(std::string(4096, 'n'));
        if (result.ok() && c.commit) result = file->commit();
      } else {
        result = std::move(file).error();
      }
    }
    fs::permissions(tmp / "d", fs::perms(0700));
    EXPECT_EQ(snapshot(tmp.path()), before);
    if (c.message.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
    }
  }
}

TEST(AtomicFile, FailedWriterTakesNothingMore) {
  TempDir tmp;
  tmp.write("state.json", "old");
  auto file = AtomicFile::open(tmp / "state.json");
  ASSERT_TRUE(file.ok());
  {
    ScopedFileSizeLimit small(16);
    // Large enough to go to the file at once rather than wait in the buffer.
    ASSERT_FALSE(file->write(std::string(1 << 20, 'n')).ok());
  }
  EXPECT_EQ(file->write("more").error().to_string(), "the atomic write is finished");
  EXPECT_EQ(file->commit().error().to_string(), "the atomic write is finished");
  EXPECT_EQ(snapshot(tmp.path()), std::vector<std::string>{"state.json = old"});
}

struct SuccessCase {
  const char* name;
  AtomicWriteOptions options;
  unsigned mode;
};

TEST(AtomicFile, SuccessInstallsTheWholeFileWithItsMode) {
  const SuccessCase cases[] = {
      {"buffered", {}, 0600},
      {"flushed, links refused", {.durable = true, .refuse_links = true}, 0600},
      {"another mode asked for", {.mode = 0640}, 0640},
      {"hidden temporary name", {.durable = true, .hidden_temporary = true}, 0600},
  };
  for (const SuccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedUmask mask(077);
    const fs::path target = tmp.write("d/state.json", "old");
    fs::permissions(target, fs::perms(0644));
    // Pieces larger than the buffer and smaller ones, in order.
    const std::string big(300000, 'b');
    auto file = AtomicFile::open(target, c.options);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    ASSERT_TRUE(file->write("head;").ok());
    ASSERT_TRUE(file->write(big).ok());
    ASSERT_TRUE(file->write(";tail").ok());
    // Nothing shows at the target before the commit.
    EXPECT_EQ(read_all(target), "old");
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_all(target), "head;" + big + ";tail");
    EXPECT_EQ(file_mode(target), c.mode);
    EXPECT_EQ(snapshot(tmp / "d").size(), 1u);
  }
}

// Without refusing links, a link at the target is replaced itself: the file
// it led to keeps its bytes.
TEST(AtomicFile, ReplacesALinkAtTheTargetNeverWritingThroughIt) {
  TempDir tmp;
  tmp.write("elsewhere.json", "old");
  fs::create_symlink(tmp / "elsewhere.json", tmp / "state.json");
  ASSERT_TRUE(write_file_atomically(tmp / "state.json", "new").ok());
  EXPECT_FALSE(fs::is_symlink(tmp / "state.json"));
  EXPECT_EQ(read_all(tmp / "state.json"), "new");
  EXPECT_EQ(read_all(tmp / "elsewhere.json"), "old");
}

// In a directory opened beforehand, the file lands there whatever becomes
// of the path's folders meanwhile; a second name at the target is replaced,
// its file left as it was; a dropped writer leaves nothing there.
TEST(AtomicFile, InAnOpenedDirectoryLandsThereAndWritesThroughNoName) {
  TempDir tmp;
  tmp.write("d/state.json", "old");
  tmp.write("victim.txt", "someone else's");
  fs::create_hard_link(tmp / "victim.txt", tmp / "d" / "state.json.2");
  const int dir = ::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The path now leads elsewhere.
  fs::rename(tmp / "d", tmp / "opened");
  fs::create_directories(tmp / "d");
  for (const char* name : {"state.json", "state.json.2"}) {
    SCOPED_TRACE(name);
    auto file = AtomicFile::open(tmp / "d" / name, {.durable = true, .hidden_temporary = true, .dir_fd = dir});
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    ASSERT_TRUE(file->write("new").ok());
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_all(tmp / "opened" / name), "new");
    EXPECT_EQ(file_mode(tmp / "opened" / name), 0600u);
  }
  EXPECT_EQ(read_all(tmp / "victim.txt"), "someone else's");
  EXPECT_EQ(fs::hard_link_count(tmp / "victim.txt"), 1u);
  {
    auto dropped = AtomicFile::open(tmp / "d" / "state.json", {.dir_fd = dir});
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(dropped->write("dropped").ok());
  }
  ::close(dir);
  EXPECT_EQ(snapshot(tmp / "opened"), (std::vector<std::string>{"state.json = new", "state.json.2 = new"}));
  EXPECT_TRUE(fs::is_empty(tmp / "d"));
}

struct SignalCase {
  const char* name;
  AtomicWriteOptions options;
  bool opened_dir;
  // The signal comes after the commit.
  bool committed;
  int sig;
};

// A process ended by a signal while it writes leaves the old file and no
// temporary one, whichever way the temporary file is named and wherever it
// is made; it ends as the signal would. After the commit there is nothing
// left to remove: the new file stays.
TEST(AtomicFile, ASignalThatEndsTheProcessLeavesTheOldFileAndNoTemporary) {
  const SignalCase cases[] = {
      {"beside the target", {}, false, false, SIGTERM},
      {"hidden", {.hidden_temporary = true}, false, false, SIGINT},
      {"in an opened directory", {.hidden_temporary = true}, true, false, SIGHUP},
      {"flushed, links refused", {.durable = true, .refuse_links = true}, false, false, SIGQUIT},
      {"committed", {}, false, true, SIGTERM},
      {"committed in an opened directory", {}, true, true, SIGTERM},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("d/state.json", "old");
    // Set in the child's copy of this frame.
    std::optional<AtomicFile> file;
    ForkedChild child([&] {
      AtomicWriteOptions options = c.options;
      if (c.opened_dir) options.dir_fd = ::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      auto opened = AtomicFile::open(tmp / "d" / "state.json", options);
      if (!opened.ok()) return false;
      // Moved, as a caller that keeps it does.
      file.emplace(std::move(opened).value());
      if (!file->write("new").ok()) return false;
      return !c.committed || file->commit().ok();
    });
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(snapshot(tmp / "d").size(), c.committed ? 1u : 2u);
    child.signal(c.sig);
    EXPECT_EQ(child.end().signal, c.sig);
    EXPECT_EQ(snapshot(tmp / "d"), std::vector<std::string>{c.committed ? "state.json = new" : "state.json = old"});
  }
}

// Written in an opened directory, the temporary file is removed from that
// directory, by its name there: moved away, with a new folder put at its
// path, it still loses the temporary file, and the new folder keeps a file
// of the same name.
TEST(AtomicFile, ASignalRemovesTheTemporaryFromTheDirectoryItWasMadeIn) {
  TempDir tmp;
  tmp.write("d/state.json", "old");
  std::optional<AtomicFile> file;
  ForkedChild child([&] {
    AtomicWriteOptions options{.hidden_temporary = true};
    options.dir_fd = ::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto opened = AtomicFile::open(tmp / "d" / "state.json", options);
    if (!opened.ok()) return false;
    file.emplace(std::move(opened).value());
    return file->write("new").ok();
  });
  ASSERT_TRUE(child.ready());
  std::string temporary;
  for (const auto& e : fs::directory_iterator(tmp / "d")) {
    if (e.path().filename() != "state.json") temporary = e.path().filename().string();
  }
  ASSERT_FALSE(temporary.empty());
  fs::rename(tmp / "d", tmp / "moved");
  tmp.write("d/" + temporary, "someone else's");
  child.signal(SIGTERM);
  EXPECT_EQ(child.end().signal, SIGTERM);
  EXPECT_EQ(snapshot(tmp / "moved"), std::vector<std::string>{"state.json = old"});
  EXPECT_EQ(snapshot(tmp / "d"), std::vector<std::string>{temporary + " = someone else's"});
}

TEST(NewPrivateFile, RemovesWhatWasThereWhenAsked) {
  TempDir tmp;
  ScopedUmask mask(0);
  tmp.write("token", "old");
  fs::create_symlink(tmp / "elsewhere", tmp / "pid");
  ASSERT_TRUE(write_new_private_file(tmp / "token", "new", {.durable = true, .remove_existing = true}).ok());
  ASSERT_TRUE(write_new_private_file(tmp / "pid", "42", {.remove_existing = true}).ok());
  EXPECT_EQ(read_all(tmp / "token"), "new");
  EXPECT_EQ(file_mode(tmp / "token"), 0600u);
  // The link itself went; nothing was written where it led.
  EXPECT_FALSE(fs::is_symlink(tmp / "pid"));
  EXPECT_EQ(read_all(tmp / "pid"), "42");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

// A move that may not replace leaves both files as they were when the new
// name is taken; one that may replace, or that finds the name free, moves.
TEST(MoveFile, ReplacesOnlyWhenAsked) {
  struct AtomicFileCase {
    const char* name;
    bool target_exists;
    bool replace;
    bool moved;
  };
  const AtomicFileCase cases[] = {
      {"free name", false, false, true},
      {"taken name, no replace", true, false, false},
      {"taken name, replace", true, true, true},
  };
  for (const AtomicFileCase& c : cases) {
    TempDir tmp;
    tmp.write("from", "new");
    if (c.target_exists) tmp.write("to", "old");
    const Status moved = move_file(tmp / "from", tmp / "to", c.replace);
    EXPECT_EQ(moved.ok(), c.moved) << c.name;
    EXPECT_EQ(read_all(tmp / "to"), c.moved ? "new" : "old") << c.name;
    EXPECT_EQ(fs::exists(tmp / "from"), !c.moved) << c.name;
    if (!c.moved) {
      EXPECT_NE(moved.error().message().find("File exists"), std::string::npos) << moved.error().message();
      EXPECT_EQ(read_all(tmp / "from"), "new") << c.name;
    }
  }
}

}  // namespace
}  // namespace qh::test

#include "handoff/kept_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What kept_file_at finds for `rel` below the temporary folder, with the
// data home at `home/data`.
std::optional<KeptFile> kept_at(const TempDir& tmp, const fs::path& rel) {
  const fs::path target = tmp.path() / rel;
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(dir.valid()) << target;
  return kept_file_at(dir.get(), target.filename().string(), tmp.path() / "home" / "data");
}

TEST(KeptFiles, TellsKeptFilesFromOthersByTheFolderThatHoldsThem) {
  TempDir tmp;
  tmp.write("ws/.quillhart/ledger.jsonl", "");
  tmp.write("ws/notes/ledger.jsonl", "");
  tmp.write("home/data/tasks/tasks.sqlite3", "");
  tmp.write("home/data-old/tasks.sqlite3", "");
  fs::create_directories(tmp.path() / "links");
  // A folder linked under another name is judged by the folder itself.
  fs::create_directory_symlink(tmp.path() / "ws" / ".quillhart", tmp.path() / "links" / "state");
  fs::create_directory_symlink(tmp.path() / "ws" / "notes", tmp.path() / "links" / ".quillhart");
  fs::create_symlink("../home/data/tasks/tasks.sqlite3", tmp.path() / "links" / "relative.jsonl");
  fs::create_symlink("chain.jsonl", tmp.path() / "links" / "loop.jsonl");
  fs::create_symlink("loop.jsonl", tmp.path() / "links" / "chain.jsonl");

  struct KeptCase {
    const char* rel;
    std::optional<KeptFileKind> kind;
  };
  const std::vector<KeptCase> cases = {
      {"ws/.quillhart/ledger.jsonl", KeptFileKind::kLiveLedger},
      {"ws/.quillhart/ledger.lock", KeptFileKind::kLedgerLock},
      {"ws/.quillhart/ledger-export-1.jsonl", std::nullopt},
      {"ws/notes/ledger.jsonl", std::nullopt},
      {"links/state/ledger.jsonl", KeptFileKind::kLiveLedger},
      {"links/.quillhart/ledger.jsonl", std::nullopt},
      {"home/data/anything.txt", KeptFileKind::kDataHome},
      {"home/data/tasks/tasks.sqlite3-wal", KeptFileKind::kDataHome},
      {"home/data-old/tasks.sqlite3", std::nullopt},
      {"links/relative.jsonl", KeptFileKind::kDataHome},
      {"links/loop.jsonl", std::nullopt},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto kept = kept_at(tmp, c.rel);
    ASSERT_EQ(kept.has_value(), c.kind.has_value());
    if (kept) {
      EXPECT_EQ(kept->kind, *c.kind);
    }
  }
  const auto store = kept_at(tmp, "links/relative.jsonl");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->name, "tasks.sqlite3");
  EXPECT_TRUE(kept_file_in(*store, tmp.path() / "home" / "data" / "tasks"));
  EXPECT_FALSE(kept_file_in(*store, tmp.path() / "home" / "data"));
}

TEST(KeptFiles, FindsASecondNameOfADataHomeFile) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  tmp.write("data/auth/auth.sqlite3", "keys");
  tmp.write("data/work/repo/.git/config", "");
  tmp.write("data/work/repo/objects.pack", "a clone's file");
  tmp.write("plain.jsonl", "");
  fs::create_hard_link(data / "auth" / "auth.sqlite3", tmp.path() / "auth.jsonl");
  fs::create_hard_link(data / "work" / "repo" / "objects.pack", tmp.path() / "pack.jsonl");

  const auto linked = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp.path() / name).c_str(), &st), 0) << name;
    return kept_file_linked(st, data);
  };
  const auto auth = linked("auth.jsonl");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->name, "auth.sqlite3");
  EXPECT_TRUE(kept_file_in(*auth, data / "auth"));
  // A checkout inside the data home is not searched; a file with one name
  // has no other.
  EXPECT_FALSE(linked("pack.jsonl"));
  EXPECT_FALSE(linked("plain.jsonl"));
}

}  // namespace
}  // namespace qh

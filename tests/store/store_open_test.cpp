// Opening one of the program's existing stores: a folder on the way reached
// through links is fine, the store file being anything but a regular file is
// refused, and so is a name replaced while it is being opened. Both
// openings (read-write and the read-only one of backups and cleanup plans)
// are one, and are checked alike.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_db.h"
#include "store/statement.h"
#include "support/sqlite_files.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The store's one row, or the error that kept it from being read.
std::string store_open_first_row(sqlite3* db) {
  auto stmt = Statement::prepare(db, "SELECT v FROM t");
  if (!stmt.ok()) return stmt.error().to_string();
  auto row = stmt->step();
  if (!row.ok()) return row.error().to_string();
  return *row ? stmt->column_text(0) : "no row";
}

// Both openings of an existing store, each with what it is called here.
struct StoreOpening {
  std::string what;
  std::function<Result<SqliteDb>(const fs::path&)> open;
};
const std::vector<StoreOpening>& store_openings() {
  static const std::vector<StoreOpening> all = {
      {"read-write", [](const fs::path& p) { return sqlite_open_existing(p, SqliteAccess::ReadWrite); }},
      {"read-only", [](const fs::path& p) { return sqlite_open_existing(p, SqliteAccess::ReadOnly); }},
      {"open_store_read_only", [](const fs::path& p) { return open_store_read_only(p); }},
  };
  return all;
}

class StoreOpen : public ::testing::Test {
 protected:
  // `real/data/s.sqlite3` with one row.
  void SetUp() override {
    fs::create_directories(t.path() / "real/data");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(store().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('kept')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  fs::path store() const { return t.path() / "real/data/s.sqlite3"; }

  TempDir t;
};

// A data home under a linked /home, or one that is itself a link to a
// folder on another disk: every link is on the way to the store's folder.
TEST_F(StoreOpen, FoldersReachedThroughLinksAreFollowed) {
  fs::create_directory_symlink(t.path() / "real", t.path() / "users");
  fs::create_directory_symlink(t.path() / "real/data", t.path() / "home-link");
  fs::create_directory_symlink("data", t.path() / "real/relative-link");
  fs::create_directory_symlink(t.path() / "users", t.path() / "link-to-link");
  const std::vector<fs::path> paths = {
      store(),
      t.path() / "users/data/s.sqlite3",
      t.path() / "home-link/s.sqlite3",
      t.path() / "real/relative-link/s.sqlite3",
      t.path() / "link-to-link/data/s.sqlite3",
      t.path() / "users/data/../data/s.sqlite3",
  };
  for (const StoreOpening& opening : store_openings()) {
    for (const fs::path& p : paths) {
      SCOPED_TRACE(opening.what + " " + p.string());
      auto db = opening.open(p);
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      EXPECT_EQ(store_open_first_row(db->get()), "kept");
    }
  }
}

// Whatever else stands at the store's name is refused, a link to the very
// store included, and nothing is made there.
TEST_F(StoreOpen, AStoreThatIsNotARegularFileIsRefused) {
  fs::create_directory_symlink(t.path() / "real", t.path() / "users");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link to the store", [&](const fs::path& p) { fs::create_symlink(store(), p); }},
      {"a relative link to the store", [](const fs::path& p) { fs::create_symlink("s.sqlite3", p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("gone.sqlite3", p); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"nothing", [](const fs::path&) {}},
  };
  for (const StoreOpening& opening : store_openings()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(opening.what + ": " + c.what);
      const fs::path at = t.path() / "real/data/other.sqlite3";
      fs::remove_all(at);
      c.make(at);
      // The same through a linked folder on the way.
      for (const fs::path& p : {at, t.path() / "users/data/other.sqlite3"}) {
        auto db = opening.open(p);
        ASSERT_FALSE(db.ok()) << p;
        EXPECT_EQ(db.error().to_string(), p.string() + " is not a regular file");
      }
      EXPECT_FALSE(fs::exists(t.path() / "real/data/gone.sqlite3"));
    }
  }
  // A folder that is not there, or a file where a folder should be.
  for (const fs::path& p : {t.path() / "missing/s.sqlite3", store() / "s.sqlite3"}) {
    auto db = open_store_read_only(p);
    ASSERT_FALSE(db.ok()) << p;
    EXPECT_EQ(db.error().to_string(), p.string() + " is not a regular file");
  }
}

// SQLite's default file system, with `replace` run once as the next main
// database is opened: after the program looked at the store's name, either
// before SQLite looks at it itself (SQLite resolves a link at the name to
// what it leads to), between SQLite's look and its open() (which never
// follows a link), or once SQLite has opened the file, before the program
// looks at the name again. It is the default file system for as long as it
// lives.
class StoreOpenHeld {
 public:
  enum class At { kSqliteLook, kSqliteOpen, kSqliteOpened };
  StoreOpenHeld(At at, std::function<void()> replace) {
    real_ = sqlite3_vfs_find(nullptr);
    at_ = at;
    replace_ = std::move(replace);
    held_ = *real_;
    held_.zName = "quillhart-test-held-open";
    held_.pNext = nullptr;
    held_.xFullPathname = &full_pathname;
    held_.xOpen = &open;
    sqlite3_vfs_register(&held_, /*makeDflt=*/1);
  }
  ~StoreOpenHeld() {
    sqlite3_vfs_unregister(&held_);
    sqlite3_vfs_register(real_, /*makeDflt=*/1);
    replace_ = nullptr;
  }
  StoreOpenHeld(const StoreOpenHeld&) = delete;
  StoreOpenHeld& operator=(const StoreOpenHeld&) = delete;

 private:
  static void run_once(At at) {
    if (at == at_) std::exchange(replace_, nullptr)();
  }
  static int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (replace_) run_once(At::kSqliteLook);
    return real_->xFullPathname(real_, name, size, out);
  }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if (replace_ && (flags & SQLITE_OPEN_MAIN_DB)) run_once(At::kSqliteOpen);
    const int rc = real_->xOpen(real_, name, file, flags, out_flags);
    if (replace_ && (flags & SQLITE_OPEN_MAIN_DB)) run_once(At::kSqliteOpened);
    return rc;
  }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline At at_ = At::kSqliteOpen;
  static inline std::function<void()> replace_;
  sqlite3_vfs held_{};
};

// The store's name replaced after the opening looked at it: by another
// store, or by a link, whether SQLite follows the link to another store or
// fails on it (its open() refuses a link, and a link back to the store's own
// name leads nowhere), or removed. Each is refused in the program's own
// words, and the other store is never read. The look after the open never
// follows a link: one to the very store, moved away, is refused too, and so
// is nothing at the name, whether SQLite then fails on it or had already
// opened the file.
TEST_F(StoreOpen, ANameReplacedWhileItIsOpenedIsRefused) {
  using At = StoreOpenHeld::At;
  const fs::path other = t.path() / "real/other.sqlite3";
  const fs::path moved = t.path() / "real/moved.sqlite3";
  struct Case {
    std::string what;
    At at;
    std::function<void()> replace;
  };
  const std::vector<Case> cases = {
      {"another store", At::kSqliteOpen, [&] { fs::rename(other, store()); }},
      // Where the link is given the removed store's inode number (ext4 and
      // tmpfs often do), only its kind tells it from the store.
      {"a link to another store, before SQLite looks", At::kSqliteLook,
       [&] {
         fs::remove(store());
         fs::create_symlink(other, store());
       }},
      {"a link to another store, at SQLite's open", At::kSqliteOpen,
       [&] {
         fs::remove(store());
         fs::create_symlink(other, store());
       }},
      {"a link to its own name", At::kSqliteLook,
       [&] {
         fs::remove(store());
         fs::create_symlink("s.sqlite3", store());
       }},
      {"a link to the store itself, before SQLite looks", At::kSqliteLook,
       [&] {
         fs::rename(store(), moved);
         fs::create_symlink(moved, store());
       }},
      {"a link to the store itself, once SQLite opened it", At::kSqliteOpened,
       [&] {
         fs::rename(store(), moved);
         fs::create_symlink(moved, store());
       }},
      {"nothing, before SQLite looks", At::kSqliteLook, [&] { fs::remove(store()); }},
      {"nothing, once SQLite opened it", At::kSqliteOpened, [&] { fs::remove(store()); }},
  };
  for (const StoreOpening& opening : store_openings()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(opening.what + ": " + c.what);
      fs::remove(store());
      test::sqlite_file(store(), "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('kept')");
      fs::remove(other);
      test::sqlite_file(other, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('other')");
      fs::remove(moved);
      const StoreOpenHeld held(c.at, c.replace);
      auto db = opening.open(store());
      ASSERT_FALSE(db.ok()) << store_open_first_row(db->get());
      EXPECT_EQ(db.error().to_string(), store().string() + " was replaced while it was being opened");
    }
  }
}

}  // namespace
}  // namespace qh

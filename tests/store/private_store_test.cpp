#include "store/private_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string_view>
#include <thread>

#include "store/lock_file.h"
#include "store/statement.h"
#include "store/transaction.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets a fixed file name and the two refusal messages that the tests compare against; every other
// option keeps its default.
PrivateStoreOptions options_for(const fs::path& dir) {
  PrivateStoreOptions o;
  o.dir = dir;
  o.file_name = "s.sqlite3";
  o.not_directory_message = "Store must be a real directory";
  o.not_private_file_message = "Store file must be private";
  return o;
}

TEST(PrivateStore, CreatesPrivateDirectoriesAndFile) {
  TempDir t;
  mode_t old = ::umask(0);  // nothing of the umask may widen the modes
  // The missing parents a and b are created along with the store directory.
  auto r = open_private_store(options_for(t.path() / "a/b/store"));
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Every directory level is 0700 and the file 0600 even with a zero umask, which shows the modes
  // are set explicitly.
  EXPECT_EQ(test::file_mode(t.path() / "a"), 0700u);
  EXPECT_EQ(test::file_mode(t.path() / "a/b"), 0700u);
  EXPECT_EQ(test::file_mode(t.path() / "a/b/store"), 0700u);
  EXPECT_EQ(test::file_mode(t.path() / "a/b/store/s.sqlite3"), 0600u);
  // file reports the full path of the database inside the store directory.
  EXPECT_EQ(r->file, t.path() / "a/b/store/s.sqlite3");
  EXPECT_TRUE(sqlite_exec(r->db.get(), "CREATE TABLE x(a)").ok());
}

TEST(PrivateStore, TightensWideModesOfAnExistingStore) {
  TempDir t;
  fs::create_directories(t.path() / "store");
  t.write("store/s.sqlite3", "");
  ::chmod((t.path() / "store").c_str(), 0755);
  ::chmod((t.path() / "store/s.sqlite3").c_str(), 0644);
  // Opening an existing store narrows its 0755 directory and 0644 file.
  auto r = open_private_store(options_for(t.path() / "store"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(test::file_mode(t.path() / "store"), 0700u);
  EXPECT_EQ(test::file_mode(t.path() / "store/s.sqlite3"), 0600u);

  // A store whose own directory keeps its mode.
  ::chmod((t.path() / "store").c_str(), 0750);
  auto o = options_for(t.path() / "store");
  // With reset_directory_mode off, the 0750 directory keeps its mode and the open still succeeds.
  o.reset_directory_mode = false;
  ASSERT_TRUE(open_private_store(o).ok());
  EXPECT_EQ(test::file_mode(t.path() / "store"), 0750u);
}

TEST(PrivateStore, RefusesWhatIsNotPrivate) {
  TempDir t;
  struct PrivateStoreCase {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    const char* message;
  };
  // Each case arranges a different shape at the store path. The first three replace the directory,
  // and the rest replace the file s.sqlite3 inside a real directory.
  const PrivateStoreCase cases[] = {
      {"directory is a link",
       [&](const fs::path& dir) {
         fs::create_directories(dir.string() + "-real");
         fs::create_directory_symlink(dir.string() + "-real", dir);
       },
       "Store must be a real directory"},
      {"directory is a file", [&](const fs::path& dir) { t.write(dir.lexically_relative(t.path()).string(), "x"); },
       "could not create"},
      {"directory is a link to a file",
       [&](const fs::path& dir) {
         t.write(dir.lexically_relative(t.path()).string() + "-file", "x");
         fs::create_symlink(dir.string() + "-file", dir);
       },
       "could not create"},
      {"file is a link",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         t.write(dir.lexically_relative(t.path()).string() + "-other.sqlite3", "");
         // A link to an ordinary file is still refused rather than followed.
         fs::create_symlink(dir.string() + "-other.sqlite3", dir / "s.sqlite3");
       },
       "Store file must be private"},
      {"file is a dangling link",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         // Even a link to nothing is refused, so no file is ever created through it.
         fs::create_symlink(dir / "nowhere", dir / "s.sqlite3");
       },
       "Store file must be private"},
      {"file is hard-linked",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         t.write(dir.lexically_relative(t.path()).string() + "/s.sqlite3", "");
         // The store file gets a second name through a hard link, and is refused.
         fs::create_hard_link(dir / "s.sqlite3", dir / "second");
       },
       "Store file must be private"},
      {"file is a directory", [&](const fs::path& dir) { fs::create_directories(dir / "s.sqlite3"); },
       "Store file must be private"},
      {"file is a pipe",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         // A FIFO is refused. An ASSERT inside the lambda returns only from the lambda, so a
         // failed mkfifo is recorded and the loop goes on.
         ASSERT_EQ(::mkfifo((dir / "s.sqlite3").c_str(), 0600), 0);
       },
       "Store file must be private"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Directories are numbered case0, case1 and so on in declaration order, and the checks after
    // the loop rely on that order.
    fs::path dir = t.path() / ("case" + std::to_string(n++));
    c.arrange(dir);
    auto r = open_private_store(options_for(dir));
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 tests for a prefix, which lets the creation errors carry system detail
    // after their message.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().to_string();
    // The store's own refusals are the whole text shown to the user, with no
    // operating-system detail after them.
    if (std::string_view(c.message).starts_with("Store")) {
      EXPECT_EQ(r.error().to_string(), c.message) << c.name;
    }
  }
  // Nothing was replaced: the hard link is still there, the link still a link.
  EXPECT_TRUE(fs::exists(t.path() / "case5/second"));
  EXPECT_TRUE(fs::is_symlink(t.path() / "case3/s.sqlite3"));
}

TEST(PrivateStore, RefusesSomeoneElsesFile) {
  // Giving a file to another owner needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir t;
  fs::create_directories(t.path() / "store");
  t.write("store/s.sqlite3", "");
  // The file belongs to another user while the directory is still ours, so the file check fails
  // with the private-file message.
  ASSERT_EQ(::chown((t.path() / "store/s.sqlite3").c_str(), 65534, 65534), 0);
  auto r = open_private_store(options_for(t.path() / "store"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Store file must be private");

  // With the directory also owned by another user, the error is the foreign_directory_message set
  // in these options.
  ASSERT_EQ(::chown((t.path() / "store").c_str(), 65534, 65534), 0);
  auto o = options_for(t.path() / "store");
  o.foreign_directory_message = "Store must belong to the current user";
  r = open_private_store(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Store must belong to the current user");
}

TEST(PrivateStore, ForeignKeysAndSynchronousWhenAsked) {
  TempDir t;
  auto o = options_for(t.path() / "store");
  o.foreign_keys = true;
  o.synchronous_full = true;
  auto r = open_private_store(o);
  ASSERT_TRUE(r.ok());
  auto fk = Statement::prepare(r->db.get(), "PRAGMA foreign_keys");
  ASSERT_TRUE(fk.ok());
  // step yields true while a row is available.
  ASSERT_TRUE(fk->step().value());
  EXPECT_EQ(fk->column_int64(0), 1);
  auto sync = Statement::prepare(r->db.get(), "PRAGMA synchronous");
  ASSERT_TRUE(sync->step().value());
  EXPECT_EQ(sync->column_int64(0), 2);  // FULL
}

TEST(Statement, ValuesRoundTripWithTheirTypes) {
  TempDir t;
  auto store = open_private_store(options_for(t.path() / "store"));
  ASSERT_TRUE(store.ok());
  sqlite3* db = store->db.get();
  ASSERT_TRUE(sqlite_exec(db, "CREATE TABLE v(x)").ok());
  // Each SqlValue alternative appears once. The text holds a 0xff byte and an embedded NUL, and
  // its explicit length of 4 keeps the NUL. Text and blob come back as the distinct types they
  // were bound as.
  const SqlValue values[] = {std::monostate{}, int64_t{-7}, 2.5, std::string("t\xff\0x", 4),
                             SqlBlob{std::string("\0\1", 2)}};
  auto insert = Statement::prepare(db, "INSERT INTO v(x) VALUES(?1)");
  ASSERT_TRUE(insert.ok());
  for (const auto& v : values) {
    // Resetting before each bind reuses the one prepared insert for all five values.
    ASSERT_TRUE(insert->reset().ok());
    ASSERT_TRUE(insert->bind_value(1, v).ok());
    ASSERT_TRUE(insert->run().ok());
  }
  auto read = Statement::prepare(db, "SELECT x FROM v ORDER BY rowid");
  for (const auto& v : values) {
    ASSERT_TRUE(read->step().value());
    EXPECT_EQ(read->column_value(0), v);
  }
  // After the five rows, step returns false.
  EXPECT_FALSE(read->step().value());

  auto bad = Statement::prepare(db, "SELECT nope FROM v");
  ASSERT_FALSE(bad.ok());
  // The prepare error carries SQLite's message, which names the unknown column.
  EXPECT_NE(bad.error().message().find("nope"), std::string::npos);
}

TEST(ImmediateTransaction, CommitsOrRollsBack) {
  TempDir t;
  auto store = open_private_store(options_for(t.path() / "store"));
  sqlite3* db = store->db.get();
  ASSERT_TRUE(sqlite_exec(db, "CREATE TABLE v(x)").ok());
  {
    auto tx = ImmediateTransaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(sqlite_exec(db, "INSERT INTO v VALUES(1)").ok());
    // Dropped without a commit.
  }
  // Autocommit is on again, so dropping the uncommitted transaction rolled it back.
  EXPECT_TRUE(sqlite3_get_autocommit(db));
  {
    auto tx = ImmediateTransaction::begin(db);
    ASSERT_TRUE(sqlite_exec(db, "INSERT INTO v VALUES(2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto count = Statement::prepare(db, "SELECT group_concat(x) FROM v");
  ASSERT_TRUE(count->step().value());
  // Only 2 remains, because the uncommitted 1 was rolled back.
  EXPECT_EQ(count->column_text(0), "2");

  // A second writer waits for the first and then gives up with SQLite's error.
  auto other = sqlite_open_existing(store->file, SqliteAccess::ReadWrite);
  ASSERT_TRUE(other.ok());
  // The second connection waits 50 ms for the write lock, then fails with busy. tx on the first
  // connection stays open through this and holds that lock.
  sqlite3_busy_timeout(other->get(), 50);
  auto tx = ImmediateTransaction::begin(db);
  ASSERT_TRUE(tx.ok());
  auto blocked = ImmediateTransaction::begin(other->get());
  EXPECT_FALSE(blocked.ok());
}

TEST(LockFile, OneHolderAtATime) {
  TempDir t;
  // The first message is for a path that is not a regular file, the second for a lock already
  // held.
  LockFileMessages messages{"Lock must be a regular file", "Someone else holds it"};
  auto first = try_lock_file(t.path() / "x.lock", messages);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(test::file_mode(t.path() / "x.lock"), 0600u);
  // A second descriptor in the same process counts as another taker.
  auto second = try_lock_file(t.path() / "x.lock", messages);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Someone else holds it");
  first->release();
  EXPECT_TRUE(try_lock_file(t.path() / "x.lock", messages).ok());

  fs::create_directories(t.path() / "dir.lock");
  auto dir = try_lock_file(t.path() / "dir.lock", messages);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "Lock must be a regular file");

  fs::create_symlink(t.path() / "x.lock", t.path() / "link.lock");
  auto link = try_lock_file(t.path() / "link.lock", messages);
  // A linked lock path is refused with an error other than busy, even though its target is a lock
  // that is not held at this point.
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().message(), "Someone else holds it");
}

// A waiter queues for the lock, gives up at its limit with the busy message,
// and a waiter that gave up does not keep the lock once it is free.
TEST(LockFile, WaitingForTheLock) {
  TempDir t;
  const fs::path path = t.path() / "w.lock";
  LockFileMessages messages{"Lock must be a regular file", "still busy"};
  auto holder = try_lock_file(path, messages);
  ASSERT_TRUE(holder.ok());
  // With the lock held, a 50 ms wait ends in the busy message.
  auto gave_up = wait_lock_file(path, std::chrono::milliseconds(50), messages);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().message(), "still busy");

  std::promise<Result<LockFile>> waited;
  // The promise carries the waiter's result from its thread back to this one.
  std::thread waiter([&] { waited.set_value(wait_lock_file(path, std::chrono::seconds(60), messages)); });
  holder->release();
  auto got = waited.get_future().get();
  waiter.join();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The waiter now holds the lock, so a non-waiting taker is refused.
  EXPECT_FALSE(try_lock_file(path, messages).ok());
  got->release();
  // The waiter that gave up earlier may take the lock for a moment on its
  // way out; a patient waiter still gets it.
  EXPECT_TRUE(wait_lock_file(path, std::chrono::seconds(60), messages).ok());
}

}  // namespace
}  // namespace qh

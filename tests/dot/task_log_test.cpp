/*
 * Tests the task-log store. It opens the SQLite file under a data home, upserts rows while keeping
 * a full-text mirror table task_log_fts in step, lists recent rows as display lines, formats a
 * single row as one line, and searches by words. Search goes through the mirror when store.fts is
 * set at open, and through a plain path otherwise; NoFullText forces the plain path for one scope.
 * Several tests write the database directly with SQL, standing in for another program, and check
 * that rows are still found by id.
 */
#include "dot/task_log.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <set>

#include "store/statement.h"
#include "support/task_log_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::task_log_test_row;

TaskLogStore open_log(const test::TempDir& dir) {
  auto store = dot_db_open_in(dir.path());
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  return std::move(store).value();
}

std::vector<std::string> ids_of(const std::vector<TaskLogRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Runs a query that yields one value and returns the first column of its first row. The test fails
// if the query yields no row.
int64_t count_of(TaskLogStore& store, const std::string& sql) {
  auto s = Statement::prepare(store.db.get(), sql);
  EXPECT_TRUE(s.ok()) << sql;
  auto has = s->step();
  EXPECT_TRUE(has.ok() && *has);
  return s->column_int64(0);
}

// Turns the full-text statement off for one scope.
struct NoFullText {
  NoFullText() { task_log_deny_full_text_for_tests(true); }
  // Restoring the flag in the destructor means an ASSERT that leaves a test early still turns full
  // text back on for the tests that follow.
  ~NoFullText() { task_log_deny_full_text_for_tests(false); }
};

TEST(TaskLogStore, OpensTwiceAndKeepsRows) {
  test::TempDir dir;
  {
    auto store = open_log(dir);
    // A fresh store opens with full text available.
    EXPECT_TRUE(store.fts);
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a", 10, "/p", "one")).ok());
  }
  // The second open of the same file sees the row written through the first open.
  auto store = open_log(dir);
  auto row = task_log_get(store, "a");
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->task, "one");
  auto none = task_log_get(store, "nope");
  ASSERT_TRUE(none.ok());
  // A missing id is a success with an empty optional, not an error.
  EXPECT_FALSE(none->has_value());
}

TEST(TaskLogStore, MissingDataHomeIsMadePrivate) {
  test::TempDir dir;
  const auto home = dir / "a" / "home";
  auto store = dot_db_open_in(home);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  // Both directory levels the open had to create get mode 0700.
  EXPECT_EQ(test::file_mode(dir / "a"), 0700u);
  EXPECT_EQ(test::file_mode(home), 0700u);
}

TEST(TaskLogStore, UnusableFilesFailTheOpenAndAreLeftAsTheyWere) {
  test::TempDir dir;
  // 4096 bytes that are not a SQLite header make the open fail, and the file must come back byte
  // for byte unchanged.
  const std::string junk(4096, 'j');
  dir.write("junk/dot.sqlite3", junk);
  std::filesystem::create_directories(dir / "dir" / "dot.sqlite3");
  auto not_db = dot_db_open_in(dir / "junk");
  ASSERT_FALSE(not_db.ok());
  EXPECT_EQ(not_db.error().to_string(), "file is not a database");
  EXPECT_EQ(test::read_all(dir / "junk" / "dot.sqlite3"), junk);
  auto directory = dot_db_open_in(dir / "dir");
  ASSERT_FALSE(directory.ok());
  // A directory sitting at the database path fails the open. The error names the path, and the
  // directory is left empty.
  EXPECT_EQ(directory.error().to_string(),
            "could not open task log " + (dir / "dir" / "dot.sqlite3").string() + ": unable to open database file");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "dir" / "dot.sqlite3"));
}

TEST(TaskLogStore, UpsertTwiceKeepsOneRowAndOneMirrorRow) {
  test::TempDir dir;
  auto store = open_log(dir);
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a", 10, "/p", "first words", "running")).ok());
  // Same id "a" as the first upsert, with every field changed, so the whole row must be replaced.
  TaskLogRow second = task_log_test_row("a", 20, "/q", "second words", "done, 1 file changed, tests pass");
  second.links = "branch b";
  second.worktree = "/w";
  second.pinned = true;
  ASSERT_TRUE(task_log_upsert(store, second).ok());
  auto row = task_log_get(store, "a");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(**row, second);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM task_log"), 1);
  // The count column stays at 1 after the replacement.
  EXPECT_EQ(count_of(store, "SELECT count FROM task_log"), 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM task_log_fts"), 1);
  // The mirror text is project, agent, task and result joined by single spaces. The mirror row
  // shares its rowid with the task_log row.
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM task_log_fts WHERE text = '/q codex second words done, 1 file "
                            "changed, tests pass' AND rowid = (SELECT rowid FROM task_log WHERE id='a')"),
            1);
  // Words from the replaced task no longer match, which shows the old mirror row is gone.
  auto old = task_log_search(store, {"first"});
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->empty());
}

TEST(TaskLogStore, RecentNewestFirstWithTiesInReverseInsertion) {
  test::TempDir dir;
  auto store = open_log(dir);
  const std::vector<TaskLogRow> rows = {
      task_log_test_row("1", 100, "/p/shop", "t1"), task_log_test_row("2", 300, "/p/shop", "t2"), task_log_test_row("3", 200, "/p/shop", "t3"),
      task_log_test_row("4", 300, "/p/shop", "t4"), task_log_test_row("5", 50, "/p/shop", "t5"),  task_log_test_row("6", 400, "/p/shop", "t6"),
      task_log_test_row("7", 500, "/p/other", "t7"),
  };
  for (const auto& r : rows) ASSERT_TRUE(task_log_upsert(store, r).ok());
  auto shop = task_log_recent(store, std::filesystem::path("/p/shop"));
  ASSERT_TRUE(shop.ok());
  ASSERT_EQ(shop->size(), 5u);
  // Rows are ordered newest first: t6 (400), then t4 and t2 (both 300, with t4 inserted later and
  // so listed first), then t3 (200) and t1 (100). t5 (50) falls past the five-line limit.
  const std::vector<std::string> want_tasks = {"t6", "t4", "t2", "t3", "t1"};
  // Each line is checked only for its task between the separator bytes, not for the whole line.
  for (size_t i = 0; i < 5; ++i) EXPECT_NE((*shop)[i].find("\xC2\xB7 " + want_tasks[i] + " \xE2\x86\x92"), std::string::npos) << (*shop)[i];
  // nullopt covers every project; t7 (500) is the newest row, so it leads.
  auto all = task_log_recent(store, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 5u);
  EXPECT_NE(all->front().find("t7"), std::string::npos);
  auto projects = task_log_projects_by_recency(store);
  ASSERT_TRUE(projects.ok());
  // Projects are ordered by their newest row: /p/other (500) comes before /p/shop (400).
  EXPECT_EQ(*projects, (std::vector<std::string>{"/p/other", "/p/shop"}));
}

TEST(TaskLogRowLine, Forms) {
  TaskLogRow example = task_log_test_row("x", 1772668800 + 3600, "/Users/a/shop", "fix the cart total",
                               "done, 1 file changed, tests pass");
  example.links = "branch quillhart/chat/abc";
  const std::string long_task = std::string(214, 'a') + "\xE2\x82\xAC" + "tail";
  struct Case {
    TaskLogRow row;
    std::string line;
  };
  // The project part shows the last path component, with a trailing slash ignored. "/" and "/p/.."
  // are shown whole, and an empty project stays empty. A timestamp at either int64 extreme leaves
  // the date field empty.
  const std::vector<Case> cases = {
      {example,
       "2026-03-05 shop \xC2\xB7 codex \xC2\xB7 fix the cart total \xE2\x86\x92 done, 1 file changed, tests pass "
       "\xC2\xB7 branch quillhart/chat/abc"},
      {task_log_test_row("x", 0, "/", "t", "r"), "1970-01-01 / \xC2\xB7 codex \xC2\xB7 t \xE2\x86\x92 r"},
      {task_log_test_row("x", 0, "/p/shop/", "t", "r"), "1970-01-01 shop \xC2\xB7 codex \xC2\xB7 t \xE2\x86\x92 r"},
      {task_log_test_row("x", 0, "", "t", "r"), "1970-01-01  \xC2\xB7 codex \xC2\xB7 t \xE2\x86\x92 r"},
      {task_log_test_row("x", 0, "/p/..", "t", "r"), "1970-01-01 /p/.. \xC2\xB7 codex \xC2\xB7 t \xE2\x86\x92 r"},
      {task_log_test_row("x", INT64_MAX, "/p", "t", "r"), " p \xC2\xB7 codex \xC2\xB7 t \xE2\x86\x92 r"},
      {task_log_test_row("x", INT64_MIN, "/p", "t", "r"), " p \xC2\xB7 codex \xC2\xB7 t \xE2\x86\x92 r"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_log_row_line(c.row), c.line);

  // 1970-01-01 p · codex · <task>: the euro sign straddles byte 240.
  const std::string cut = task_log_row_line(task_log_test_row("x", 0, "/p", long_task, "r"));
  const std::string prefix = "1970-01-01 p \xC2\xB7 codex \xC2\xB7 ";
  // The prefix plus 214 bytes is 239, so the three-byte character that follows would cross the
  // cut. It is dropped whole, and a space and the truncation marker are added in its place.
  ASSERT_EQ(prefix.size() + 214, 239u);
  EXPECT_EQ(cut, prefix + std::string(214, 'a') + " \xE2\x80\xA6[truncated]");
}

TEST(TaskLogSearch, WordsFromTheQuery) {
  // Runs of spaces split words and double quotes are stripped; an entry made only of quotes and
  // spaces gives no word.
  EXPECT_EQ(task_search_words({"cart  total", "\"fix\""}), (std::vector<std::string>{"cart", "total", "fix"}));
  EXPECT_TRUE(task_search_words({"\"\"", " \" "}).empty());
}

TEST(TaskLogSearch, FullTextAndPlainAgreeAndDiffer) {
  test::TempDir dir;
  {
    auto store = open_log(dir);
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a", 10, "/p/shop", "fix the total of the cart")).ok());
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("b", 20, "/p/shop", "cart total is off")).ok());
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("c", 30, "/p/shop", "unrelated")).ok());
  }
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> fts;
    std::vector<std::string> plain;
  };
  // Each case gives the words, the ids expected with full text, and the ids expected on the plain
  // path. Full text matches the words anywhere and in any order. The plain path needs the words in
  // the order given ("cart total" finds only b, "total cart" only a). Both ignore case and both
  // see the project; no words gives no rows.
  const std::vector<Case> cases = {
      {{"cart", "total"}, {"b", "a"}, {"b"}},
      {{"total", "cart"}, {"b", "a"}, {"a"}},
      {{"CART"}, {"b", "a"}, {"b", "a"}},
      {{"shop"}, {"c", "b", "a"}, {"c", "b", "a"}},
      {{"nothing"}, {}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    // The store is reopened for each case because whether full text is used is decided at open.
    auto store = open_log(dir);
    ASSERT_TRUE(store.fts);
    auto rows = task_log_search(store, c.words);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ(ids_of(*rows), c.fts) << c.words.size();
  }
  // From here on, every open in this test finds full text denied.
  NoFullText off;
  for (const auto& c : cases) {
    auto store = open_log(dir);
    ASSERT_FALSE(store.fts);
    auto rows = task_log_search(store, c.words);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ(ids_of(*rows), c.plain) << c.words.size();
  }
}

TEST(TaskLogSearch, WithoutFullTextWritesStillWork) {
  test::TempDir dir;
  NoFullText off;
  auto store = open_log(dir);
  ASSERT_FALSE(store.fts);
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a", 10, "/p", "one")).ok());
  // The second upsert replaces the row, and the plain search finds the new task without a mirror.
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a", 11, "/p", "two")).ok());
  auto rows = task_log_search(store, {"two"});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{"a"}));
}

// The search's two ways of choosing (walking rows by time when most rows
// match, reading each match when few do) give the newest rows, exactly as
// the statement over ids does.
TEST(TaskLogSearch, NewestFirstAtTheLimitWhateverTheShareOfMatches) {
  test::TempDir dir;
  auto store = open_log(dir);
  // Turning synchronous off only speeds up the 3000 inserts.
  ASSERT_TRUE(sqlite_exec(store.db.get(), "PRAGMA synchronous=OFF").ok());
  // 3000 rows; "common" in 3 of 4 (more matches than are sorted one by one),
  // "rare" in 1 of 40, times out of order with ties.
  for (int i = 0; i < 3000; ++i) {
    std::string task = "task " + std::to_string(i);
    if (i % 4 != 0) task += " common";
    if (i % 40 == 7) task += " rare";
    // (i*37)%1001 scrambles the timestamps, and because 3000 rows share only 1001 values, many
    // timestamps tie.
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("id" + std::to_string(i), (i * 37) % 1001, "/p", task)).ok());
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"common"}, {"rare"}, {"rare", "common"}, {"task"}}) {
    auto fast = task_log_search(store, words, 20);
    ASSERT_TRUE(fast.ok());
    std::string expr;
    // Builds a full-text expression of quoted words separated by spaces, which requires all of the
    // words.
    for (const auto& w : words) expr += (expr.empty() ? "\"" : " \"") + w + "\"";
    // The reference query joins matches to rows by id and sorts by ts, then rowid, both
    // descending. The search result must equal it.
    auto s = Statement::prepare(store.db.get(),
                                "SELECT id FROM task_log WHERE id IN (SELECT id FROM task_log_fts WHERE task_log_fts "
                                "MATCH ?1) ORDER BY ts DESC, rowid DESC LIMIT 20");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->bind(expr).ok());
    std::vector<std::string> want;
    while (*s->step()) want.push_back(s->column_text(0));
    EXPECT_EQ(ids_of(*fast), want) << expr;
    EXPECT_EQ(fast->size(), std::min<size_t>(20, want.size()));
  }
}

// A mirror another program wrote (rowids that do not name their rows) is
// still searched by id, and the next write of this program cleans the
// stale mirror row of its id.
TEST(TaskLogSearch, MirrorWrittenElsewhereIsMatchedById) {
  test::TempDir dir;
  {
    auto store = open_log(dir);
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("a", 10, "/p", "alpha")).ok());
    ASSERT_TRUE(task_log_upsert(store, task_log_test_row("b", 20, "/p", "beta")).ok());
    // Another writer refreshes b's mirror row by id, which lands it at a
    // new rowid.
    ASSERT_TRUE(sqlite_exec(store.db.get(),
                            "DELETE FROM task_log_fts WHERE id='b';"
                            "INSERT INTO task_log_fts(id,text) VALUES('b','/p codex beta gamma done');"
                            "UPDATE task_log SET task='beta gamma' WHERE id='b';")
                    .ok());
  }
  // Reopening after the outside write sees b's mirror row at a rowid that differs from its
  // task_log row.
  auto store = open_log(dir);
  auto rows = task_log_search(store, {"gamma"});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(task_log_upsert(store, task_log_test_row("b", 30, "/p", "delta")).ok());
  // After this program's upsert, b has exactly one mirror row, so the stale row written elsewhere
  // was deleted by id.
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM task_log_fts WHERE id='b'"), 1);
  auto gone = task_log_search(store, {"gamma"});
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
  auto found = task_log_search(store, {"delta"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{"b"}));
}

// A log made by another program before this one ever opened it: the first
// open looks at its mirror once and searches it by id when it must.
TEST(TaskLogSearch, LogFromAnotherProgram) {
  test::TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "dot.sqlite3").c_str(), &raw), SQLITE_OK);
    SqliteDb db(raw);
    // The schema and rows are created before the store ever opens the file. The mirror rows are
    // inserted in reverse order, so y's mirror takes rowid 1 and x's takes rowid 2, the opposite
    // of their task_log rowids.
    ASSERT_TRUE(sqlite_exec(raw,
                            "CREATE TABLE task_log (id TEXT PRIMARY KEY, ts INTEGER NOT NULL, project TEXT NOT NULL, "
                            "agent TEXT NOT NULL, task TEXT NOT NULL, result TEXT NOT NULL, links TEXT NOT NULL "
                            "DEFAULT '', worktree TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, count "
                            "INTEGER NOT NULL DEFAULT 1);"
                            "CREATE VIRTUAL TABLE task_log_fts USING fts5(id UNINDEXED, text);"
                            "INSERT INTO task_log(id,ts,project,agent,task,result) VALUES('x',1,'/p','codex','old','done');"
                            "INSERT INTO task_log(id,ts,project,agent,task,result) VALUES('y',2,'/p','codex','new','done');"
                            "INSERT INTO task_log_fts(id,text) VALUES('y','/p codex new done');"
                            "INSERT INTO task_log_fts(id,text) VALUES('x','/p codex old done');")
                    .ok());
  }
  auto store = open_log(dir);
  // Each word must return its own id, which would fail if the search joined the two tables by
  // rowid.
  for (const auto& [word, id] : std::vector<std::pair<std::string, std::string>>{{"old", "x"}, {"new", "y"}}) {
    auto rows = task_log_search(store, {word});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(ids_of(*rows), std::vector<std::string>{id}) << word;
  }
}

}  // namespace
}  // namespace qh

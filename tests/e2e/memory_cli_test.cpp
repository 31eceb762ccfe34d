// quillhart memory show|open|search through the real binary, with task-log
// rows the test writes and an editor that records how it was started.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dot/memory.h"
#include "dot/task_log.h"
#include "support/run_binary.h"
#include "support/task_log_rows.h"

namespace qh::test {
namespace {

// The exact header `memory open` writes into a memory file it has to create. The open tests expect
// it both in the editor's record and in the file left on disk.
constexpr std::string_view kHeader = "# Memory (one fact per line, `- key: value`)\n";

// Each test gets a fresh sandbox with a git checkout named "shop" under the work directory. The
// memory files, the task-log store and the editor record all live inside that sandbox.
class MemoryCliE2E : public ::testing::Test {
 protected:
  Sandbox sb;
  // Built from the canonical work directory, so paths built from it compare equal to the resolved
  // paths the binary prints, even when the sandbox sits behind a symlink.
  std::filesystem::path repo = std::filesystem::weakly_canonical(sb.work()) / "shop";
  // Every editor script appends to this file. Tests remove it before each case, so a missing
  // record means no editor ran.
  std::filesystem::path record = sb.dir() / "editor.log";

  // Running `git init` here is what makes a run with cwd set to repo count as inside a checkout;
  // runs from sb.work() stay outside one.
  void SetUp() override {
    std::filesystem::create_directories(repo);
    sb.git_init(repo);
  }

  // Opens the task-log store in the sandbox's data home and upserts each row. A failing ASSERT
  // here returns only from this helper, not from the calling test.
  void add_rows(const std::vector<TaskLogRow>& rows) {
    auto store = dot_db_open_in(sb.data_home());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    for (const auto& r : rows) ASSERT_TRUE(task_log_upsert(*store, r).ok());
  }

  // An editor that appends its arguments and the file's content to the
  // record, then exits with `status`.
  std::filesystem::path editor_script(const std::string& name, int status) {
    // The script goes in the sandbox's own bin directory. PATH is not changed here, so callers
    // either name the script by absolute path or put that directory on PATH themselves.
    const auto path = sb.dir() / "bin" / name;
    std::filesystem::create_directories(path.parent_path());
    // `for last; do :; done` leaves the final argument in $last, which is the file being edited.
    // With VISUAL set to "<script> --wait", the record reads "--wait", then the path, then
    // whatever the file held when the editor started.
    sb.dir().write("bin/" + name, fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{0}'; done\n"
                                              "for last; do :; done\ncat \"$last\" >> '{0}'\nexit {1}\n",
                                              record.string(), status));
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

// Every row carries the same outcome text, so each expected output line ends with it.
TaskLogRow row(std::string id, int64_t ts, std::string project, std::string task) {
  return task_log_test_row(std::move(id), ts, std::move(project), std::move(task), "done, 1 file changed, tests pass");
}

// The data home holds no memory files and no task rows, so the command can only print the hint
// naming the files it would read.
TEST_F(MemoryCliE2E, ShowWithNothingRemembered) {
  const std::string user = (sb.data_home() / "memory.md").string();
  struct Case {
    std::filesystem::path cwd;
    std::string out;
  };
  // Outside a checkout only the user file is listed. Inside the repo, the project's
  // .quillhart/memory.md is listed after it.
  const std::vector<Case> cases = {
      {sb.work(), "Nothing remembered yet. Finish a task with `quillhart do` or edit the files:\n  " + user + "\n"},
      {repo, "Nothing remembered yet. Finish a task with `quillhart do` or edit the files:\n  " + user + "\n  " +
                 (repo / ".quillhart" / "memory.md").string() + "\n"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"memory", "show"};
    o.cwd = c.cwd;
    auto r = sb.run(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The data home the command made is private.
  struct stat st {};
  // Checked after the runs, because `memory show` itself created the data home, and it must not be
  // readable by group or others.
  ASSERT_EQ(::stat(sb.data_home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MemoryCliE2E, ShowInsideAndOutsideACheckout) {
  std::filesystem::create_directories(sb.data_home());
  // qh-home is the sandbox's data home; BrokenTaskLogFailsAndIsLeftAlone writes into it under the
  // same name and reads it back through sb.data_home().
  sb.dir().write("qh-home/memory.md", "- name: Ann\n");
  // The "# notes" line must not appear in the output: only the `- ` fact lines show.
  sb.dir().write("work/shop/.quillhart/memory.md", "# notes\n- stack: c++\n");
  // The two timestamps are 86400 seconds apart, so the rows print on consecutive days. Only row
  // "a" belongs to this repo.
  add_rows({row("a", 1772668800, repo.string(), "fix the cart total"), row("b", 1772755200, "/elsewhere/blog", "write")});
  // An expected task line reads date, basename of the project path, agent, task, then outcome.
  const std::string shop_line = "2026-03-05 shop \xC2\xB7 codex \xC2\xB7 fix the cart total \xE2\x86\x92 done, 1 file "
                                "changed, tests pass\n";
  const std::string blog_line = "2026-03-06 blog \xC2\xB7 codex \xC2\xB7 write \xE2\x86\x92 done, 1 file changed, "
                                "tests pass\n";
  RunOptions inside;
  inside.args = {"memory", "show"};
  inside.cwd = repo;
  auto r = sb.run(inside);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Inside the checkout the recent tasks are limited to this project, so the other project's row
  // is left out.
  EXPECT_EQ(r.out, "## About the user\n- name: Ann\n\n## About this project\n- stack: c++\n\n## Recent tasks\n" +
                       shop_line + "\n");
  // Outside a checkout there is no project section. Tasks from every project are listed newest
  // first, so row "b" (the later timestamp) comes before "a".
  auto outside = sb.run({"memory", "show"});
  ASSERT_EQ(outside.exit_code, 0) << outside.err;
  EXPECT_EQ(outside.out, "## About the user\n- name: Ann\n\n## Recent tasks\n" + blog_line + shop_line + "\n");
  // Naming the project with --project gives the same output as running inside it.
  auto named = sb.run({"memory", "show", "--project", repo.string()});
  EXPECT_EQ(named.out, r.out);
}

TEST_F(MemoryCliE2E, OpenCreatesTheFileAndRunsTheEditor) {
  // This editor exits 0, so every open case below should succeed.
  const auto editor = editor_script("record-editor", 0);
  const auto project_file = repo / ".quillhart" / "memory.md";
  const auto user_file = sb.data_home() / "memory.md";
  struct Case {
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::filesystem::path file;
  };
  const std::vector<Case> cases = {
      {{"memory", "open"}, repo, project_file},
      {{"memory", "open", "--project", repo.string()}, sb.work(), project_file},
      {{"memory", "open", "--user"}, sb.work(), user_file},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record);
    RunOptions o;
    o.args = c.args;
    o.cwd = c.cwd;
    // VISUAL holds a command plus an argument, and the record shows it was split on whitespace.
    // EDITOR is /bin/false, so success also proves VISUAL was used first.
    o.env = {{"VISUAL", editor.string() + " --wait"}, {"EDITOR", "/bin/false"}};
    auto r = sb.run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The header in the record shows the file already existed, with its header, before the editor
    // started.
    EXPECT_EQ(read_all(record), "--wait\n" + c.file.string() + "\n" + std::string(kHeader)) << c.args.back();
    EXPECT_EQ(read_all(c.file), kHeader);
  }
  // A second open leaves the file as it is.
  sb.dir().write("work/shop/.quillhart/memory.md", "- mine: kept\n");
  // The project file now has user content and no header; opening it again must not rewrite it.
  RunOptions again;
  again.args = {"memory", "open"};
  again.cwd = repo;
  again.env = {{"VISUAL", editor.string()}};
  ASSERT_EQ(sb.run(again).exit_code, 0);
  EXPECT_EQ(read_all(project_file), "- mine: kept\n");
  // The data home the command made is private.
  struct stat st {};
  // Here the data home was created by `memory open --user`, and it must be private too.
  ASSERT_EQ(::stat(sb.data_home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MemoryCliE2E, OpenFailures) {
  // This editor exits with status 3, which the error message must report.
  const auto failing = editor_script("failing-editor", 3);
  const auto fallback = editor_script("sensible-editor", 0);
  // This directory goes on PATH in the blank-VISUAL case, so the fallback editor script named
  // there is found.
  const std::string bin = fallback.parent_path().string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
    std::string record;
  };
  // An empty record field means no editor may run. "user" means the record must hold the user
  // file's path and the header. In the blank-VISUAL case, whitespace-only VISUAL counts as unset
  // and the failing EDITOR is not tried either. Only the fallback on PATH runs, so no "--wait"
  // line appears.
  const std::vector<Case> cases = {
      {"outside a checkout", {"memory", "open"}, {{"VISUAL", failing.string()}}, 1,
       "not inside a git repository; use --user or --project", ""},
      {"failing editor", {"memory", "open", "--user"}, {{"VISUAL", failing.string()}}, 1,
       "editor exited with exit status: 3", "user"},
      {"missing editor", {"memory", "open", "--user"}, {{"VISUAL", "/nonexistent/editor"}}, 1,
       "could not open an editor", ""},
      {"blank VISUAL falls back, EDITOR unused",
       {"memory", "open", "--user"},
       {{"VISUAL", "  "}, {"EDITOR", failing.string()}, {"PATH", bin + ":" + sb.env.at("PATH")}},
       0, "", "user"},
      {"no editor anywhere", {"memory", "open", "--user"}, {{"PATH", (sb.dir() / "empty").string()}}, 1,
       "could not open an editor", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record);
    RunOptions options;
    options.args = c.args;
    options.env = c.env;
    auto r = sb.run(options);
    EXPECT_EQ(r.exit_code, c.status) << c.name << ": " << r.err;
    // An expected error of "" is found in any stderr, so the success case does not constrain
    // stderr here.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.record.empty()) {
      EXPECT_FALSE(std::filesystem::exists(record)) << c.name;
    } else {
      // The record has no argument lines before the path, because none of these cases passes extra
      // editor arguments.
      EXPECT_EQ(read_all(record), (sb.data_home() / "memory.md").string() + "\n" + std::string(kHeader)) << c.name;
    }
  }
}

// The fallback editor (sensible-editor reads VISUAL and EDITOR itself) must
// not see a blank editor variable, which it would try to run; a variable
// that names something reaches it unchanged.
TEST_F(MemoryCliE2E, FallbackEditorRunsWithoutBlankEditorVariables) {
  // A separate bin directory holds a fallback that records only the editor variables it received.
  // `${VAR-unset}` prints "unset" only when the variable is absent; an empty value would print as
  // empty. The doubled braces are fmt escapes for literal ones.
  const auto bin = sb.dir() / "fallback-bin";
  std::filesystem::create_directories(bin);
  sb.dir().write("fallback-bin/sensible-editor",
                 fmt::format("#!/bin/sh\nprintf 'VISUAL=%s EDITOR=%s\\n' \"${{VISUAL-unset}}\" \"${{EDITOR-unset}}\" "
                             "> '{}'\n",
                             record.string()));
  ::chmod((bin / "sensible-editor").c_str(), 0755);
  struct Case {
    std::map<std::string, std::string> env;
    std::string seen;
  };
  // A whitespace-only or empty variable must be removed before the fallback starts. A variable
  // that names a program, as in the last case, passes through unchanged.
  const std::vector<Case> cases = {
      {{{"VISUAL", "  "}}, "VISUAL=unset EDITOR=unset\n"},
      {{{"VISUAL", ""}, {"EDITOR", " \t "}}, "VISUAL=unset EDITOR=unset\n"},
      {{{"EDITOR", "  "}}, "VISUAL=unset EDITOR=unset\n"},
      {{{"VISUAL", "  "}, {"EDITOR", "nano"}}, "VISUAL=unset EDITOR=nano\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::filesystem::remove(record);
    RunOptions options;
    options.args = {"memory", "open", "--user"};
    options.env = c.env;
    options.env["PATH"] = bin.string() + ":" + sb.env.at("PATH");
    // Variables a case does not set are unset explicitly, so values from the sandbox's own
    // environment cannot reach the fallback.
    for (const char* name : {"VISUAL", "EDITOR"}) {
      if (!c.env.contains(name)) options.unset_env.push_back(name);
    }
    auto r = sb.run(options);
    EXPECT_EQ(r.exit_code, 0) << "case " << i << ": " << r.err;
    EXPECT_EQ(read_all(record), c.seen) << "case " << i;
  }
}

TEST_F(MemoryCliE2E, SearchFindsWordsInAnyOrderNewestFirst) {
  // Rows "a" and "b" both contain "cart" and "total", in different word orders. Row "c" contains
  // neither.
  std::vector<TaskLogRow> rows = {row("a", 100, "/p/shop", "total of the cart is wrong"),
                                  row("b", 200, "/p/shop", "cart total rounding"), row("c", 300, "/p/shop", "other")};
  // 25 rows containing "many", at timestamps 1000 to 1024, all newer than the rows above.
  for (int i = 0; i < 25; ++i) rows.push_back(row(fmt::format("m{}", i), 1000 + i, "/p/shop", fmt::format("many {}", i)));
  add_rows(rows);
  auto found = sb.run({"memory", "search", "cart", "total"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  // Newest first: "b" (timestamp 200) comes before "a" (timestamp 100).
  EXPECT_EQ(found.out,
            "1970-01-01 shop \xC2\xB7 codex \xC2\xB7 cart total rounding \xE2\x86\x92 done, 1 file changed, tests pass\n"
            "1970-01-01 shop \xC2\xB7 codex \xC2\xB7 total of the cart is wrong \xE2\x86\x92 done, 1 file changed, "
            "tests pass\n");
  EXPECT_EQ(found.err, "");

  auto many = sb.run({"memory", "search", "many"});
  ASSERT_EQ(many.exit_code, 0);
  std::vector<std::string> lines;
  // Splits the output at each newline. Text after the last newline would be dropped, but every
  // result line ends in one.
  for (size_t at = 0, nl; (nl = many.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(many.out.substr(at, nl - at));
  }
  // The 25 matches are capped at 20, the newest ones. So the list runs from "many 24" down to 24 −
  // 19 = "many 5".
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_NE(lines.front().find("many 24 "), std::string::npos);
  EXPECT_NE(lines.back().find("many 5 "), std::string::npos);

  // One query is made only of quote characters, and the other is a word no row contains. Both exit
  // 0 with the no-match message.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"memory", "search", "\"\"", "\""},
                                               std::vector<std::string>{"memory", "search", "absent"}}) {
    auto none = sb.run(args);
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "No past task matches.\n");
  }
}

TEST_F(MemoryCliE2E, BrokenTaskLogFailsAndIsLeftAlone) {
  std::filesystem::create_directories(sb.data_home());
  // 2048 bytes of 'z' put where the task-log store lives, so opening it fails.
  const std::string junk(2048, 'z');
  sb.dir().write("qh-home/dot.sqlite3", junk);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"memory", "search", "x"}, std::vector<std::string>{"memory", "show"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1);
    // Both commands surface SQLite's own error text with status 1 and print nothing on stdout.
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Neither command replaced or rewrote the unreadable store.
  EXPECT_EQ(read_all(sb.data_home() / "dot.sqlite3"), junk);
}

}  // namespace
}  // namespace qh::test

// `quillhart automation templates|new|runs export` on the real binary, with
// a real git project, the real task store and, where an automation is
// created, the real background scheduler and its workers.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "automations/automation_json.h"
#include "automations/automation_store.h"
#include "core/text.h"
#include "process_group/proc_scan.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/export_targets.h"
#include "support/other_user.h"
#include "support/scheduler_sandbox.h"
#include "task_store/task_store.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRunnerHeld =
    "Scheduler exited (exit status: 1): quillhart scheduler: Automation runner unavailable: Another Quillhart "
    "process owns the automation runner";

std::vector<Automation> project_automations(const SchedulerSandbox& s) {
  TaskStore store = open_test_store(s.store_dir());
  auto list = automation_list_for_workspace(store, s.project().string());
  if (!list.ok()) throw std::runtime_error(list.error().to_string());
  return list.value();
}

// The runs of one automation: id and status column, oldest first.
std::vector<std::pair<std::string, std::string>> runs_of(const SchedulerSandbox& s, const std::string& automation) {
  TaskStore store = open_test_store(s.store_dir());
  auto stmt = Statement::prepare(store.get(),
                                 "SELECT id,status FROM automation_runs WHERE automation_id=?1 ORDER BY created_at,rowid");
  std::vector<std::pair<std::string, std::string>> out;
  if (!stmt.ok() || !stmt.value().bind_text(1, automation).ok()) return out;
  while (true) {
    auto row = stmt.value().step();
    if (!row.ok() || !row.value()) break;
    out.emplace_back(stmt.value().column_text(0), stmt.value().column_text(1));
  }
  return out;
}

// The id in "Created '<name>' (<id>)".
std::string created_id(const std::string& out) {
  const size_t open = out.find("' (");
  const size_t close = out.find(")\n", open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return out.substr(open + 3, close - open - 3);
}

TEST(AutomationCli, TemplatesListsTheFiveWithoutOpeningTheStore) {
  Sandbox sb;
  auto r = sb.run({"automation", "templates"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0].rfind("nightly-test-fix   Nightly test fix     every 1440m, timeout 60m \u2014 Runs the test suite", 0),
            0u);
  EXPECT_EQ(lines[3],
            "pr-review          PR review            every 60m, timeout 20m \u2014 Reviews the most recently updated "
            "open pull request for correctness, security, and style.");
  EXPECT_EQ(lines[4].rfind("changelog-draft ", 0), 0u);
  EXPECT_FALSE(fs::exists(sb.data_home() / "tasks"));
}

TEST(AutomationCli, NewRefusalsLeaveNothingBehind) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    TaskRevision r;
    r.task_id = "task-elsewhere";
    r.revision_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    r.version = 1;
    r.created_at = 1700000000000;
    r.config.name = "Docs";
    store_revision(store, "/some/other/project", r);
  }
  const std::vector<std::string> fill = {"--placeholder", "project=demo"};
  struct AutomationCliCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<AutomationCliCase> cases = {
      {{"--template", "nope", "--command", "/bin/true"},
       "Unknown template 'nope'. Run `quillhart automation templates` to list them"},
      {{"--template", "lint-sweep", "--placeholder", "project=demo"}, "Choose exactly one of --revision or --command"},
      {{"--template", "lint-sweep", "--command", "/bin/true"},
       "Fill in every {placeholder} before creating this automation (e.g. {project})"},
      {{"--template", "lint-sweep", "--placeholder", "project=a}b", "--command", "/bin/true"},
       "Fill in every {placeholder} before creating this automation (e.g. {project})"},
      {{"--template", "lint-sweep", "--placeholder", "project=demo", "--command", "bin/true"},
       "Choose an absolute executable path"},
      {{"--template", "lint-sweep", "--placeholder", "project=demo", "--revision",
        "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
       "Task revision not found in this project"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"automation", "new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.run(args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillhart: " + c.err + "\n");
  }
  EXPECT_TRUE(project_automations(s).empty());
  EXPECT_TRUE(s.scheduler_pids().empty());
}

// The template is found whatever its letter case; when the scheduler cannot
// start, the automation stays saved and the command says what to run.
TEST(AutomationCli, NewSavesEvenWhenTheSchedulerCannotStart) {
  SchedulerSandbox s;
  auto lock = acquire_automation_runner_lock(s.store_dir());
  ASSERT_TRUE(lock.ok());
  auto r = s.run({"automation", "new", "--template", "PR-REVIEW", "--placeholder", "project=demo", "--placeholder",
                  "unused=x", "--command", "/bin/echo", "--arg", "hi"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string id = created_id(r.out);
  EXPECT_EQ(r.out, "Created 'PR review' (" + id + ")\n");
  EXPECT_EQ(r.err, "quillhart: Automation was saved, but the background scheduler did not start: " + kRunnerHeld +
                       ". Run `quillhart automation scheduler start` after resolving the error\n");
  const auto saved = project_automations(s);
  ASSERT_EQ(saved.size(), 1u);
  const Automation& a = saved[0];
  EXPECT_EQ(a.id, id);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.config.name, "PR review");
  EXPECT_EQ(a.config.interval_minutes, 60u);
  EXPECT_EQ(a.config.timeout_minutes, 20u);
  EXPECT_TRUE(a.config.enabled);
  EXPECT_EQ(a.config.request,
            "Review the most recently updated open pull request in demo for correctness, security, and style. Leave "
            "inline notes; do not approve or merge.");
  const auto* command = std::get_if<CommandExecution>(&a.config.execution);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->program, "/bin/echo");
  EXPECT_EQ(command->args, std::vector<std::string>{"hi"});
  EXPECT_EQ(a.next_run_at, a.config.first_run_at);
  EXPECT_EQ(a.config.fork.policy, ForkPolicy::NewWorktree);
  EXPECT_EQ(a.config.fork.cleanup, ForkCleanup::AlwaysKeep);
}

TEST(AutomationCli, NewStopsAtAHundredUndeletedAutomations) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    for (int i = 0; i < 104; ++i) {
      Automation a = command_automation(s.project(), "/bin/true");
      a.config.enabled = false;
      a.deleted = i >= 99;  // five deleted ones do not count
      store_automation(store, a);
    }
    store_automation(store, command_automation("/another/project", "/bin/true"));
  }
  auto lock = acquire_automation_runner_lock(s.store_dir());
  ASSERT_TRUE(lock.ok());
  const std::vector<std::string> args = {"automation", "new", "--template", "lint-sweep", "--placeholder",
                                         "project=demo", "--command", "/bin/true"};
  auto hundredth = s.run(args);
  EXPECT_EQ(hundredth.out.rfind("Created 'Lint sweep' (", 0), 0u) << hundredth.err;
  auto refused = s.run(args);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "quillhart: This project has reached 100 automations\n");
  EXPECT_EQ(project_automations(s).size(), 100u);
}

TEST(AutomationCli, ExportWritesEveryRunOfTheProjectOldestFirst) {
  SchedulerSandbox s;
  auto none = s.run({"automation", "runs", "export", "out.jsonl"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quillhart: No automation runs recorded for this workspace yet\n");
  EXPECT_FALSE(fs::exists(s.project() / "out.jsonl"));

  const Automation a = command_automation(s.project(), "/bin/true");
  std::vector<std::string> ids;
  {
    TaskStore store = open_test_store(s.store_dir());
    // Stored out of order; exported by queueing time.
    const std::vector<int64_t> created = {3000, 1000, 2000};
    for (size_t i = 0; i < created.size(); ++i) {
      AutomationRun run = queued_run(a);
      run.status = "exited";
      run.stdout_text = "output " + std::to_string(created[i]) + "\n" + std::string(100000, 'x');
      run.changes = "M file" + std::to_string(i);
      store_run(store, run, created[i]);
      ids.push_back(run.id);
    }
    store_run(store, queued_run(command_automation("/another/project", "/bin/true")), 500);
  }
  std::ofstream(s.project() / "out.jsonl") << "old contents that must go\n";
  auto r = s.run({"automation", "runs", "export", "out.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported 3 run(s) to out.jsonl.\n");
  const std::string text = read_all(s.project() / "out.jsonl");
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> expected_order = {ids[1], ids[2], ids[0]};
  for (size_t i = 0; i < 3; ++i) {
    const auto record = nlohmann::json::parse(std::string(lines[i]));
    EXPECT_EQ(record["id"], expected_order[i]);
    EXPECT_EQ(record["stdout"].get<std::string>().size(), std::string("output 1000\n").size() + 100000);
    EXPECT_EQ(record["changes"].get<std::string>().rfind("M file", 0), 0u);
  }
}

TEST(AutomationCli, ExportRefusesTheTaskStoreItselfBeforeWritingAnything) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  const fs::path db = s.store_dir() / "tasks.sqlite3";
  fs::create_symlink(db, s.project() / "link.jsonl");
  fs::create_hard_link(db, s.sb().dir() / "hard.jsonl");
  fs::create_symlink(s.store_dir(), s.project() / "store-link");
  const auto size_before = fs::file_size(db);
  const std::vector<std::string> targets = {
      db.string(),
      "link.jsonl",
      (s.sb().dir() / "hard.jsonl").string(),
      "store-link/tasks.sqlite3-wal",
      "../../qh-home/tasks/tasks.sqlite3-journal",
      (s.store_dir() / "tasks.sqlite3-shm").string(),
  };
  for (const auto& target : targets) {
    auto r = s.run({"automation", "runs", "export", target});
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quillhart: Refusing to export over the task store's own file ", 0), 0u) << r.err;
  }
  EXPECT_EQ(fs::file_size(db), size_before);
  EXPECT_FALSE(fs::exists(s.store_dir() / "tasks.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(s.store_dir() / "tasks.sqlite3-journal"));
  // The store refuses to open a database with a second name.
  fs::remove(s.sb().dir() / "hard.jsonl");
  // The store is whole: the run is still exported elsewhere.
  auto fine = s.run({"automation", "runs", "export", "fine.jsonl"});
  EXPECT_EQ(fine.exit_code, 0) << fine.err;
}

// Besides the task store, an export refuses every other file the program
// keeps: a workspace's live ledger (this one's or another's) and anything
// else in the data home, however the path reaches it.
TEST(AutomationCli, ExportRefusesLiveLedgersAndTheDataHomesFiles) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  const std::string ledger = "{\"id\":\"kept\"}\n";
  const fs::path other = s.sb().dir() / "other" / ".quillhart";
  fs::create_directories(other);
  std::ofstream(other / "ledger.jsonl") << ledger;
  fs::create_directories(s.project() / ".quillhart");
  std::ofstream(s.project() / ".quillhart" / "ledger.jsonl") << ledger;
  std::ofstream(s.project() / ".quillhart" / "ledger-export-1.jsonl") << ledger;
  std::ofstream(other / "ledger-export-2.jsonl") << ledger;
  fs::create_directories(s.project() / "sub");
  ASSERT_EQ(s.run({"admin", "tenant", "create", "acme"}).exit_code, 0);
  const fs::path auth = s.sb().data_home() / "auth" / "auth.sqlite3";
  const auto auth_size = fs::file_size(auth);
  const std::string in_data_home = "one of quillhart's own files in its data home " + s.sb().data_home().string();
  // Another workspace's own files besides its ledger.
  RunOptions add_profile;
  add_profile.args = {"profile", "add", "work", "--agent", "codex"};
  add_profile.cwd = other.parent_path();
  ASSERT_EQ(s.sb().run(add_profile).exit_code, 0);
  const std::vector<std::string> other_files = {"policy.toml", "profiles.json", "config.toml", "steering.json"};
  for (const char* name : {"policy.toml", "config.toml", "steering.json"}) {
    std::ofstream(other / name) << "kept: " << name << "\n";
  }
  std::vector<std::string> other_before;
  for (const std::string& name : other_files) other_before.push_back(read_all(other / name));
  const std::string in_workspace = "one of quillhart's own files in a workspace's .quillhart folder";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".quillhart/ledger.jsonl", "a workspace's live ledger"},
      {"sub/../.quillhart/ledger.lock", "a workspace's ledger lock"},
      {(other / "ledger.jsonl").string(), "a workspace's live ledger"},
      {auth.string(), in_data_home},
      {(s.sb().data_home() / "notify.json").string(), in_data_home},
      {(other / "policy.toml").string(), in_workspace},
      {"../../other/.quillhart/profiles.json", in_workspace},
      {(other / "config.toml").string(), in_workspace},
      {"sub/../../../other/.quillhart/steering.json", in_workspace},
      {".quillhart/cost.jsonl", in_workspace},
      // An archived ledger export: the ledger still looks receipts up in it.
      {".quillhart/ledger-export-1.jsonl", in_workspace},
      {(other / "ledger-export-2.jsonl").string(), in_workspace},
  };
  for (const auto& [target, what] : cases) {
    auto r = s.run({"automation", "runs", "export", target});
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillhart: Refusing to export over " + target + ": it is " + what + "; choose another path\n");
  }
  EXPECT_EQ(read_all(other / "ledger.jsonl"), ledger);
  EXPECT_EQ(read_all(s.project() / ".quillhart" / "ledger.jsonl"), ledger);
  EXPECT_EQ(read_all(s.project() / ".quillhart" / "ledger-export-1.jsonl"), ledger);
  EXPECT_EQ(read_all(other / "ledger-export-2.jsonl"), ledger);
  EXPECT_EQ(fs::file_size(auth), auth_size);
  EXPECT_FALSE(fs::exists(s.sb().data_home() / "notify.json"));
  for (size_t i = 0; i < other_files.size(); ++i) {
    EXPECT_EQ(read_all(other / other_files[i]), other_before[i]) << other_files[i];
  }
  EXPECT_FALSE(fs::exists(s.project() / ".quillhart" / "cost.jsonl"));
  RunOptions profiles;
  profiles.args = {"profile", "ls"};
  profiles.cwd = other.parent_path();
  const RunResult listed = s.sb().run(profiles);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("work             codex", 0), 0u) << listed.out;
  auto fine = s.run({"automation", "runs", "export", "sub/runs.jsonl"});
  EXPECT_EQ(fine.exit_code, 0) << fine.err;
}

// An export is written to a new file and renamed into place, so no file is
// ever written through the export's name: not while another workspace's
// live ledger keeps being given a second name there and having it taken
// away. Each export is written or refused; the ledger is left as it was.
TEST(AutomationCli, ExportsBesideALinkerNeverWriteThroughASecondName) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  const fs::path victim = s.sb().dir().write("other/.quillhart/ledger.jsonl", "{\"id\":\"kept\"}\n");
  fs::permissions(victim, static_cast<fs::perms>(0640), fs::perm_options::replace);
  expect_victim_untouched_by_racing_exports(
      [&] {
        return s.run({"automation", "runs", "export", "race.jsonl"});
      },
      50, s.project() / "race.jsonl", victim,
      "quillhart: Refusing to export over race.jsonl: it is not a regular file with a single name; choose another "
      "path\n");
  for (const auto& entry : fs::directory_iterator(s.project())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// A target with a second name (a hard link) is refused whatever its other
// name is, as `ledger export` refuses it: a live ledger or its lock, a file
// in an automation's worktree (a checkout inside the data home, whose files
// are not searched one by one), anyone's file. The file is left exactly as
// it was: content, size and mode. So is anything else that is not a regular
// file.
TEST(AutomationCli, ExportRefusesATargetWithASecondName) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  const std::string ledger = "{\"id\":\"kept\"}\n";
  const fs::path dir = s.sb().dir().path();
  const fs::path worktree = s.store_dir() / "automation-worktrees" / "run-1";
  fs::create_directories(s.project() / ".quillhart");
  std::ofstream(s.project() / ".quillhart" / "ledger.jsonl") << ledger;
  s.sb().dir().write("other/.quillhart/ledger.lock", "");
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: elsewhere\n";
  std::ofstream(worktree / "notes.md") << "work in progress\n";
  const fs::path notes = s.sb().dir().write("notes.txt", "someone else's notes\n");
  fs::create_directories(dir / "out");

  struct SecondNameCase {
    const char* what;
    fs::path kept;
    std::string target;
  };
  const std::vector<SecondNameCase> cases = {
      {"this workspace's live ledger", s.project() / ".quillhart" / "ledger.jsonl",
       (dir / "out" / "copy.jsonl").string()},
      {"another workspace's ledger lock", dir / "other" / ".quillhart" / "ledger.lock", "lock.jsonl"},
      {"a file in an automation's worktree", worktree / "notes.md", (dir / "out" / "notes.jsonl").string()},
      {"someone else's notes", notes, "notes.jsonl"},
  };
  for (const SecondNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_hard_link(c.kept, c.target.front() == '/' ? fs::path(c.target) : s.project() / c.target);
    fs::permissions(c.kept, static_cast<fs::perms>(0640), fs::perm_options::replace);
    const std::string before = read_all(c.kept);
    const RunResult r = s.run({"automation", "runs", "export", c.target});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillhart: Refusing to export over " + c.target +
                         ": it is not a regular file with a single name; choose another path\n");
    EXPECT_EQ(read_all(c.kept), before);
    EXPECT_EQ(fs::file_size(c.kept), before.size());
    EXPECT_EQ(file_mode(c.kept), 0640u);
  }
  EXPECT_EQ(read_all(s.project() / ".quillhart" / "ledger.jsonl"), ledger);

  ASSERT_EQ(::mkfifo((s.project() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(s.project() / "folder.jsonl");
  for (const std::string target : {"fifo.jsonl", "folder.jsonl"}) {
    const RunResult r = s.run({"automation", "runs", "export", target});
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_EQ(r.err, "quillhart: Refusing to export over " + target +
                         ": it is not a regular file with a single name; choose another path\n");
  }
  // Refused before the task store is opened: where there is no data home,
  // none is made.
  Sandbox bare;
  const fs::path bare_ledger = bare.dir().write("work/.quillhart/ledger.jsonl", ledger);
  fs::create_hard_link(bare_ledger, bare.work() / "copy.jsonl");
  const RunResult before_store = bare.run({"automation", "runs", "export", "copy.jsonl"});
  EXPECT_EQ(before_store.exit_code, 1);
  EXPECT_EQ(before_store.err,
            "quillhart: Refusing to export over copy.jsonl: it is not a regular file with a single name; choose "
            "another path\n");
  EXPECT_FALSE(fs::exists(bare.data_home()));
  EXPECT_EQ(read_all(bare_ledger), ledger);

  // Once the second name is gone, the export is written there.
  fs::remove(s.project() / "notes.jsonl");
  auto fine = s.run({"automation", "runs", "export", "notes.jsonl"});
  EXPECT_EQ(fine.exit_code, 0) << fine.err;
  EXPECT_EQ(read_all(notes), "someone else's notes\n");
}

// An export onto the data home's own path, there or not yet, would leave
// no room for it: it is refused before the task store is opened, and
// nothing is created.
TEST(AutomationCli, ExportRefusesTheDataHomesOwnPath) {
  expect_data_home_path_refused({"automation", "runs", "export"},
                                [](const std::string& target, const std::string& data_home) {
                                  return "quillhart: Refusing to export over " + target +
                                         ": it is quillhart's data home " + data_home + "; choose another path\n";
                                });
}

// The export is a private file like every other the program writes: one
// that was there is emptied and made 0600, and a link at the path is refused
// rather than followed to wherever it leads.
TEST(AutomationCli, ExportWritesAPrivateFileAndNeverFollowsALink) {
  SchedulerSandbox s;
  // Finished, so that both exports below see the same record.
  AutomationRun run = queued_run(command_automation(s.project(), "/bin/true"));
  run.status = "exited";
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, run);
  }
  // What was there is far longer than the export, so that any of it left
  // behind the export's end shows.
  std::string old_contents;
  for (int i = 0; i < 1000; ++i) old_contents += "old contents that must go " + std::to_string(i) + "\n";
  std::ofstream(s.project() / "out.jsonl") << old_contents;
  fs::permissions(s.project() / "out.jsonl", fs::perms::all);
  auto r = s.run({"automation", "runs", "export", "out.jsonl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(file_mode(s.project() / "out.jsonl"), 0600u);
  EXPECT_EQ(split_lines(read_all(s.project() / "out.jsonl")).size(), 1u);
  // The whole file is the export, as written where nothing was before.
  auto fresh = s.run({"automation", "runs", "export", "fresh.jsonl"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  const std::string exported = read_all(s.project() / "fresh.jsonl");
  ASSERT_LT(exported.size(), old_contents.size());
  ASSERT_EQ(split_lines(exported).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(exported)["id"], run.id);
  EXPECT_EQ(read_all(s.project() / "out.jsonl"), exported);

  const fs::path elsewhere = s.sb().dir() / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep\n";
  fs::create_symlink(elsewhere, s.project() / "link.jsonl");
  auto linked = s.run({"automation", "runs", "export", "link.jsonl"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err.rfind("quillhart: Could not create ", 0), 0u) << linked.err;
  EXPECT_EQ(read_all(elsewhere), "keep\n");
}

// What stands at the name is refused, a link in the system's words and
// anything else but a regular file with a single name in one set of words,
// and left as it was; a folder, named with or without a trailing slash,
// gets no export inside it.
TEST(AutomationCli, ExportRefusesWhatStandsAtTheNameInItsOwnWords) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  expect_targets_refused(
      s.project(),
      [&](const std::string& typed) {
        return s.run({"automation", "runs", "export", typed});
      },
      [](TargetRefusal kind, const std::string& typed) {
        if (kind == TargetRefusal::kLink) {
          return "quillhart: Could not create " + typed + ": Too many levels of symbolic links\n";
        }
        return "quillhart: Refusing to export over " + typed +
               ": it is not a regular file with a single name; choose another path\n";
      });
}

// A workspace's `.quillhart` may be a link to a folder kept elsewhere: the
// program reads its policy and settings there, so no export replaces or
// makes anything in it, however the path reaches it; not even an archived
// ledger export, which the ledger still looks receipts up in.
TEST(AutomationCli, ExportRefusesAWorkspaceFolderReachedThroughALink) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  const LinkedWorkspace linked(s.sb().dir().path());
  const auto export_to = [&](const std::string& typed) { return s.run({"automation", "runs", "export", typed}); };
  const auto refusal = [](const std::string& typed, const std::string& kept) {
    return "quillhart: Refusing to export over " + typed + ": it is " + kept + "; choose another path\n";
  };
  linked.expect_targets_refused(s.project(), export_to, refusal);
  const std::string archive = linked.archive(s.project());
  const RunResult archived = export_to(archive);
  EXPECT_EQ(archived.exit_code, 1);
  EXPECT_EQ(archived.err, refusal(archive, "one of quillhart's own files in a workspace's .quillhart folder"));
  linked.expect_unchanged();
  RunOptions policy;
  policy.args = {"policy", "show"};
  policy.cwd = linked.workspace();
  const RunResult shown = s.sb().run(policy);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("mode: suggest\norder: claude,codex\n", 0), 0u) << shown.out;
}

// A file its user may not write is not replaced, although the folder would
// let the export rename over it: a read-only mode says "do not overwrite
// this". The user is an ordinary one, since root may write any file.
TEST(AutomationCli, ExportRefusesAFileItsUserMayNotWrite) {
  OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const fs::path ws = other.root() / "ws";
  const fs::path data = other.root() / "data";
  fs::create_directories(ws);
  {
    TaskStore store = open_test_store(task_store_dir(data));
    store_run(store, queued_run(command_automation(ws, "/bin/true")));
  }
  OtherUser::give(ws);
  OtherUser::give(data);
  expect_unwritable_targets_refused(
      ws,
      [&](const std::string& typed) {
        return other.run({"automation", "runs", "export", typed}, data, ws);
      },
      [](const std::string& typed) { return "quillhart: Could not create " + typed + ": Permission denied\n"; });
}

// A link below a workspace's `.quillhart` or below the data home (a
// checkpoint folder, the task store on another disk) leads to folders that
// are theirs too, as the name `.quillhart` is a workspace's folder whether
// or not one stands there: each export is refused before anything is made
// in those folders, and nothing in them changes.
// The whole refusal of `automation runs export` at `typed`, a file
// KeptBehindLinks keeps, with the data home at `data_home`.
std::string runs_refusal_of_kept(const fs::path& data_home, const std::string& typed, KeptBehindLinks::Kind kind) {
  if (kind == KeptBehindLinks::Kind::kTaskStoreFile) {
    return "quillhart: Refusing to export over the task store's own file " +
           (data_home / "tasks" / fs::path(typed).filename()).string() + "; choose another path\n";
  }
  const std::string what = KeptBehindLinks::described(kind, data_home);
  return "quillhart: Refusing to export over " + typed + ": it is " + what + "; choose another path\n";
}

TEST(AutomationCli, ExportRefusesFoldersReachedThroughLinksBelowAWorkspaceOrTheDataHome) {
  Sandbox sb;
  const KeptBehindLinks kept(sb.dir().path(), sb.data_home());
  kept.expect_targets_refused(
      sb.work(),
      [&](const std::string& typed) {
        return sb.run({"automation", "runs", "export", typed});
      },
      [&](const std::string& typed, KeptBehindLinks::Kind kind) {
        return runs_refusal_of_kept(sb.data_home(), typed, kind);
      });
}

// Run inside a workspace's own folder or the data home, the export judges
// the folder it starts in, as `ledger export` does: what the folder's links
// lead to is kept too, whether $PWD is missing or names another folder.
TEST(AutomationCli, ExportFromInsideAKeptFolderJudgesTheFolderItStartsIn) {
  Sandbox sb;
  const KeptBehindLinks kept(sb.dir().path(), sb.data_home());
  kept.expect_targets_refused_from_inside(
      [&](const fs::path& cwd, const std::optional<std::string>& pwd, const std::string& typed) {
        RunOptions o;
        o.args = {"automation", "runs", "export", typed};
        o.cwd = cwd;
        if (pwd) o.env["PWD"] = *pwd;
        return sb.run(o);
      },
      [&](const std::string& typed, KeptBehindLinks::Kind kind) {
        return runs_refusal_of_kept(sb.data_home(), typed, kind);
      });
}

// A shell that entered a workspace's `.quillhart` through its link names
// the link in $PWD: an export from there is judged by that path too.
TEST(AutomationCli, ExportFromAWorkingDirectoryEnteredThroughALinkedQuillhartIsRefused) {
  Sandbox sb;
  expect_linked_working_directory_judged(
      sb.dir().path(),
      [&](const fs::path& cwd, const std::string& pwd, const std::string& typed) {
        RunOptions o;
        o.args = {"automation", "runs", "export", typed};
        o.cwd = cwd;
        o.env["PWD"] = pwd;
        return sb.run(o);
      },
      [](const std::string& typed) {
        return "quillhart: Refusing to export over " + typed +
               ": it is one of quillhart's own files in a workspace's .quillhart folder; choose another path\n";
      });
}

// Not even root may replace an immutable file or write over an append-only
// one: the export says so in the system's words and leaves it as it was.
TEST(AutomationCli, ExportOntoAnImmutableOrAppendOnlyFileFailsInTheSystemsWords) {
  SchedulerSandbox s;
  {
    TaskStore store = open_test_store(s.store_dir());
    store_run(store, queued_run(command_automation(s.project(), "/bin/true")));
  }
  expect_locked_files_refused(
      s.project(), /*append_only=*/true,
      [&](const std::string& typed) {
        return s.run({"automation", "runs", "export", typed});
      },
      [](LockedFile kind, const std::string& typed) {
        const char* step = kind == LockedFile::kImmutable ? "create" : "write";
        return "quillhart: Could not " + std::string(step) + " " + typed + ": Operation not permitted\n";
      });
}

TEST(AutomationCli, ExportOfAnUndecodableRecordCreatesNoFile) {
  SchedulerSandbox s;
  std::string broken_id;
  {
    TaskStore store = open_test_store(s.store_dir());
    const Automation a = command_automation(s.project(), "/bin/true");
    AutomationRun fine = queued_run(a);
    fine.status = "exited";
    store_run(store, fine, 1000);
    AutomationRun broken = queued_run(a);
    broken.status = "exited";
    store_run(store, broken, 2000);
    exec_sql(store, "UPDATE automation_runs SET record='{\"id\":3}' WHERE id='" + broken.id + "'");
    broken_id = broken.id;
  }
  auto r = s.run({"automation", "runs", "export", "out.jsonl"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Conversion error"), std::string::npos) << r.err;
  // Named by its row: the record's own id is what does not decode.
  EXPECT_EQ(r.err.rfind("quillhart: Automation run " + broken_id + " is unreadable: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(s.project() / "out.jsonl"));
}

// The journey of a new user: list the templates, create an automation from
// one, see its first run complete in its own worktree, export it.
TEST(AutomationCli, TemplateToFirstRunToExport) {
  SchedulerSandbox s;
  ASSERT_EQ(s.run({"automation", "templates"}).exit_code, 0);
  const fs::path where = s.sb().dir() / "ran-in";
  const fs::path program = s.script("check", "pwd > '" + where.string() + "'\necho checked \"$1\"");
  auto created = s.run({"automation", "new", "--template", "nightly-test-fix", "--placeholder", "project=demo",
                        "--command", program.string(), "--arg", "all"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string id = created_id(created.out);
  EXPECT_EQ(created.out, "Created 'Nightly test fix' (" + id +
                             ")\nBackground scheduler running; closing Quillhart does not stop it. At most two "
                             "automation runs execute at once. Missed elapsed-time intervals coalesce into one run; "
                             "interrupted runs pause their schedule for review.\n");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto runs = runs_of(s, id);
        return runs.size() == 1 && runs[0].second == "exited";
      },
      60s));
  const fs::path worktree = s.store_dir() / "automation-worktrees" / runs_of(s, id)[0].first;
  EXPECT_EQ(read_all(where), worktree.string() + "\n");

  auto exported = s.run({"automation", "runs", "export", "out.jsonl"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported 1 run(s) to out.jsonl.\n");
  const auto record = nlohmann::json::parse(read_all(s.project() / "out.jsonl"));
  EXPECT_EQ(record["status"], "exited");
  EXPECT_EQ(record["stdout"], "checked all");
  EXPECT_EQ(record["worktree"], worktree.string());
}

// A scheduler killed outright during a run: its worker stops the run's
// processes on its own, the next start succeeds at once, and the run is
// neither lost nor repeated.
TEST(AutomationCli, KilledSchedulerLosesAndRepeatsNothing) {
  SchedulerSandbox s;
  const fs::path started = s.sb().dir() / "started";
  const fs::path sleeper = s.sb().dir() / "sleeper";
  const fs::path program =
      s.script("long", "echo once >> '" + started.string() + "'\nsleep 300 &\necho $! > '" + sleeper.string() +
                           "'\nwait");
  auto created = s.run({"automation", "new", "--template", "lint-sweep", "--placeholder", "project=demo",
                        "--command", program.string()});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string id = created_id(created.out);
  std::optional<pid_t> sleep_pid;
  ASSERT_TRUE(wait_until([&] { return (sleep_pid = pid_in_file(sleeper)).has_value(); }, 60s));
  ASSERT_EQ(s.scheduler_pids().size(), 1u);
  const pid_t scheduler = s.scheduler_pids()[0];
  ASSERT_EQ(::kill(scheduler, SIGKILL), 0);
  ASSERT_TRUE(eventually_gone(scheduler));
  // The worker saw its lease end and stopped the run's process group.
  EXPECT_TRUE(eventually_gone(*sleep_pid));

  auto restarted = s.run({"automation", "scheduler", "start"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;

  // A second automation's run completing shows the new scheduler has been
  // through its passes.
  const fs::path quick = s.script("quick", "echo quick");
  auto second = s.run({"automation", "new", "--template", "changelog-draft", "--placeholder", "project=demo",
                       "--command", quick.string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const std::string second_id = created_id(second.out);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto runs = runs_of(s, second_id);
        return runs.size() == 1 && runs[0].second == "exited";
      },
      60s));
  const auto runs = runs_of(s, id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].second, "queued");
  EXPECT_NE(runs[0].second, "running");
  EXPECT_EQ(read_all(started), "once\n");
}

}  // namespace
}  // namespace qh::test

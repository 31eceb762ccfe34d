// A data home whose path passes a symbolic link, through the real binary:
// HOME under a linked folder (as /home -> /var/home), ~/.quillhart a link to
// a folder on another disk, and QUILLHART_HOME a link. Backups, their
// verification and restores (into a folder reached through a link too),
// the cleanup plan and the import of the desktop application's older task
// store all read the stores there; a store file that is itself a link is
// still refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "store/sqlite_db.h"
#include "support/job_store_rows.h"
#include "support/run_binary.h"
#include "support/sqlite_files.h"
#include "task_store/task_store.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kLinkedHomeDayMs = 86'400'000;

// Where the data home lies and how the program is told of it.
struct DataHomeLayout {
  std::string what;
  // Makes the folders and links below the sandbox's folder and sets the
  // environment; returns the data home as the program reaches it.
  std::function<fs::path(Sandbox&)> make;
  // Whether the program finds the data home from HOME, and with it the
  // desktop application's older task store.
  bool default_data_home = false;
};

std::vector<DataHomeLayout> data_home_layouts() {
  return {
      {"HOME under a linked folder",
       [](Sandbox& sb) {
         fs::create_directories(sb.dir() / "var/home/me");
         fs::create_directory_symlink(sb.dir() / "var/home", sb.dir() / "users");
         sb.env["HOME"] = (sb.dir() / "users/me").string();
         sb.env.erase("QUILLHART_HOME");
         return sb.dir() / "users/me/.quillhart";
       },
       true},
      {"~/.quillhart a link to another disk",
       [](Sandbox& sb) {
         fs::create_directories(sb.dir() / "other-disk/quillhart");
         fs::create_directory_symlink(sb.dir() / "other-disk/quillhart", sb.home() / ".quillhart");
         sb.env.erase("QUILLHART_HOME");
         return sb.home() / ".quillhart";
       },
       true},
      {"QUILLHART_HOME a link",
       [](Sandbox& sb) {
         fs::create_directories(sb.dir() / "other-disk/qh");
         fs::create_directory_symlink(sb.dir() / "other-disk/qh", sb.dir() / "qh-link");
         sb.env["QUILLHART_HOME"] = (sb.dir() / "qh-link").string();
         return sb.dir() / "qh-link";
       },
       false},
  };
}

class LinkedDataHomeE2E : public ::testing::TestWithParam<DataHomeLayout> {
 protected:
  void SetUp() override { home_ = GetParam().make(sb_); }

  // The job store and the authentication store, with one running job whose
  // clone is old.
  void fill() {
    JobRow running;
    running.issue = 5;
    running.state = "running";
    running.updated_at_ms = clock_now_ms() - 40 * kLinkedHomeDayMs;
    running_job_ = add_job_row(home_, running);
    sqlite_file(home_ / "auth/auth.sqlite3",
                "CREATE TABLE auth_meta(schema_version INTEGER); INSERT INTO auth_meta VALUES (2);"
                "CREATE TABLE keys(id TEXT); INSERT INTO keys VALUES ('k1');");
    const fs::path clone = home_ / "maintenance-work/octo--app/5";
    fs::create_directories(clone);
    fs::last_write_time(clone, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  }

  // The task store: imported from the desktop application's older store
  // when the data home is the default one, made here otherwise.
  void make_task_store() {
    if (!GetParam().default_data_home) {
      sqlite_file(home_ / "tasks/tasks.sqlite3", "CREATE TABLE tasks(id TEXT, workspace TEXT);"
                                                 "INSERT INTO tasks VALUES ('t1', '/w');");
      return;
    }
    const fs::path legacy = fs::path(sb_.env.at("HOME")) / "Library/Application Support/dev.quillhart.terminal/tasks";
    {
      auto older = task_store_open_at(legacy);
      ASSERT_TRUE(older.ok()) << older.error().to_string();
      ASSERT_TRUE(sqlite_exec(older->get(), "INSERT INTO tasks VALUES('t1','/w')").ok());
    }
    // The export opens the task store, importing the older one, before it
    // finds that this folder has no runs.
    const RunResult exported = sb_.run({"automation", "runs", "export", "runs.jsonl"});
    EXPECT_EQ(exported.err, "quillhart: No automation runs recorded for this workspace yet\n");
    EXPECT_EQ(sqlite_scalar(home_ / "tasks/tasks.sqlite3", "SELECT workspace FROM tasks WHERE id = 't1'"), "/w");
  }

  // The plan's reason for the running job's clone.
  std::string clone_reason() {
    const RunResult r = sb_.run({"cleanup", "--json", "--keep", "0", "--older-than", "30d"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) return r.err;
    const auto doc = nlohmann::json::parse(r.out);
    for (const auto& item : doc["plan"]["protected"]) {
      if (item["path"].get<std::string>().ends_with("/maintenance-work/octo--app/5")) return item["reason"];
    }
    for (const auto& item : doc["plan"]["orphans"]["items"]) {
      if (item["path"].get<std::string>().ends_with("/maintenance-work/octo--app/5")) return item["reason"];
    }
    return "not in the plan";
  }

  Sandbox sb_;
  fs::path home_;
  std::string running_job_;
};

TEST_P(LinkedDataHomeE2E, BackupVerifyRestoreAndCleanupReadTheStores) {
  fill();
  make_task_store();
  EXPECT_EQ(clone_reason(), "job " + running_job_ + " is running");

  const fs::path out = sb_.work() / "out";
  const RunResult created = sb_.run({"backup", "create", "--out", out.string(), "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto doc = nlohmann::json::parse(created.out);
  std::vector<std::string> paths;
  for (const auto& f : doc["manifest"]["files"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"auth/auth.sqlite3", "maintenance-claims/maintenance-claims.sqlite3",
                                             "tasks/tasks.sqlite3"}));
  EXPECT_EQ(doc["manifest"]["schema_versions"]["auth/auth.sqlite3"]["auth_meta"], 2);
  const fs::path archive = doc["archive"].get<std::string>();

  const RunResult verified = sb_.run({"backup", "verify", archive.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("ok " + archive.string() + "\n", 0), 0u) << verified.out;

  // Into a folder reached through a link, first fresh, then over itself.
  fs::create_directories(sb_.dir() / "restore-disk");
  fs::create_directory_symlink(sb_.dir() / "restore-disk", sb_.dir() / "restore-link");
  const fs::path into = sb_.dir() / "restore-link/restored";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
    SCOPED_TRACE(extra.empty() ? "fresh" : "forced");
    std::vector<std::string> args = {"backup", "restore", archive.string(), "--into", into.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult restored = sb_.run(args);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_NE(restored.out.find("\n  jobs      1 (schema versions match the backup)\n"), std::string::npos)
        << restored.out;
    EXPECT_EQ(sqlite_scalar(sb_.dir() / "restore-disk/restored/auth/auth.sqlite3", "SELECT id FROM keys"), "k1");
    EXPECT_EQ(sqlite_scalar(sb_.dir() / "restore-disk/restored/tasks/tasks.sqlite3", "SELECT id FROM tasks"), "t1");
  }
}

// A store file that is a link, here to the very job store moved beside the
// data home, is not read: a backup leaves it out, the cleanup plan refuses
// it, and the file it leads to is untouched.
TEST_P(LinkedDataHomeE2E, AStoreFileThatIsALinkIsStillRefused) {
  fill();
  const fs::path store = home_ / "maintenance-claims/maintenance-claims.sqlite3";
  const fs::path moved = sb_.dir() / "moved-jobs.sqlite3";
  fs::rename(store, moved);
  fs::create_symlink(moved, store);
  const std::string before = read_all(moved);

  const RunResult cleanup = sb_.run({"cleanup", "--yes", "--keep", "0", "--older-than", "30d"});
  EXPECT_EQ(cleanup.exit_code, 1);
  EXPECT_EQ(cleanup.err, "quillhart: " + store.string() + " is not a regular file\n");
  EXPECT_TRUE(fs::exists(home_ / "maintenance-work/octo--app/5"));

  const fs::path out = sb_.work() / "out";
  const RunResult created = sb_.run({"backup", "create", "--out", out.string(), "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto doc = nlohmann::json::parse(created.out);
  std::vector<std::string> paths;
  for (const auto& f : doc["manifest"]["files"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, std::vector<std::string>{"auth/auth.sqlite3"});
  EXPECT_TRUE(fs::is_symlink(store));
  EXPECT_EQ(read_all(moved), before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LinkedDataHomeE2E, ::testing::ValuesIn(data_home_layouts()),
                         [](const ::testing::TestParamInfo<DataHomeLayout>& info) {
                           std::string name;
                           for (char c : info.param.what) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace qh::test

// `quillhart cleanup` through the real binary on a real job store whose rows
// the test puts in: which clones, MCP job logs and evidence folders the plan
// lists, protects or passes over, what `--yes` removes, and that a job store
// that cannot be read stops the command before anything goes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/job_store_rows.h"
#include "support/other_user.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// One day in milliseconds (24 × 60 × 60 × 1000 = 86,400,000), the unit the job rows and the JSON
// plan use; for example, `--older-than 30d` shows up as 30 × kDayMs = 2,592,000,000 in
// `older_than_ms`.
constexpr int64_t kDayMs = 86'400'000;

// Wall-clock milliseconds since the epoch, the same scale as the stored `updated_at_ms` and lease
// expiry, so a row's age is `now_ms() - days * kDayMs`.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Back-dates only this path's own modification time by whole days on the filesystem clock; the
// files inside keep their own times.
void set_age(const fs::path& p, int64_t days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// Path -> reason of every item of a JSON section or list.
std::map<std::string, std::string> reasons(const nlohmann::json& items) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) out[item["path"]] = item["reason"];
  return out;
}

// Each test gets a fresh Sandbox, and the helpers below lay out clones and job rows under its data
// home, where the binary looks.
class CleanupE2E : public ::testing::Test {
 protected:
  fs::path home() const { return sb_.data_home(); }
  // Clones sit at maintenance-work/<owner--repo>/<issue>; `work("")` ends in a separator, so tests
  // prefix it straight onto relative names when building expected paths.
  fs::path work(const std::string& rel) const { return home() / "maintenance-work" / rel; }

  // Writes one 100-byte file, so every clone weighs 100 B in the plan. The written path must be
  // the same folder `work(rel)` names. The age is set after the write because creating the file
  // refreshes the folder's time.
  fs::path clone(const std::string& rel, int64_t age_days = 0) {
    const fs::path p = work(rel);
    sb_.dir().write("qh-home/maintenance-work/" + rel + "/src/file.txt", std::string(100, 'x'));
    if (age_days > 0) set_age(p, age_days);
    return p;
  }

  // Adds a job row and returns its id. The row is `age_days` old by `updated_at_ms`. It carries a
  // lease, owned by "runner" and expiring at `lease_until`, only when that is given, and a failure
  // category only when one is passed.
  std::string job(const std::string& repository, uint64_t issue, const std::string& state, int64_t age_days,
                  std::optional<int64_t> lease_until = std::nullopt,
                  std::optional<std::string> failure = std::nullopt) {
    JobRow row;
    row.repository = repository;
    row.issue = issue;
    row.state = state;
    if (lease_until) {
      row.lease_owner = "runner";
      row.lease_expires_at_ms = *lease_until;
    }
    row.updated_at_ms = now_ms() - age_days * kDayMs;
    row.failure_category = std::move(failure);
    return add_job_row(home(), row);
  }

  // Demands exit 0 and an empty standard error; on failure it returns null JSON, so later lookups
  // fail as mismatches instead of throwing a parse error.
  nlohmann::json run_json(std::vector<std::string> extra) {
    std::vector<std::string> args = {"cleanup", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = sb_.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }

  Sandbox sb_;
};

// Issue 3 has two rows, and the running, leased one decides. Issue 5 finished a day ago, so with a
// 30-day cutoff its clone is neither listed nor protected. The repository acme/tools--beta becomes
// the folder acme--tools--beta.
TEST_F(CleanupE2E, ThePlanSortsEveryFolderByItsJobs) {
  // A lease a year ahead, so the runner's lease is still live while the test runs.
  const int64_t far = now_ms() + 365 * kDayMs;
  const std::string a = job("acme/api", 1, "completed", 40);
  const std::string b = job("acme/api", 2, "running", 40);
  job("acme/api", 3, "completed", 40);
  const std::string c2 = job("acme/api", 3, "running", 40, far);
  const std::string d = job("acme/api", 4, "failed", 40, std::nullopt, "pr_creation_failure");
  job("acme/api", 5, "completed", 1);
  const std::string f = job("acme/api", 6, "someday", 40);
  const std::string g = job("acme/api", 7, "blocked", 40);
  // Its lease ended a day ago, so it protects nothing, and the plan lists the clone as "none
  // leased".
  const std::string expired = job("acme/api", 8, "completed", 39, now_ms() - kDayMs);
  const std::string h = job("acme/tools--beta", 1, "cancelled", 40);
  // Forty days is past the 30-day cutoff; clone 99 has no job and becomes an orphan, while 98, one
  // day old, stays out of the plan.
  for (const char* n : {"1", "2", "3", "4", "5", "6", "7", "8"}) clone(std::string("acme--api/") + n, 40);
  clone("acme--api/99", 40);
  clone("acme--api/98", 1);
  clone("acme--api/+1x", 40);
  clone("acme--tools--beta/1", 40);
  clone("noseparator/1", 40);
  sb_.dir().write("outside/keep.txt", "never followed");
  // Both links point outside the data home and must be reported as protected with 0 bytes and
  // never entered.
  fs::create_directory_symlink(sb_.dir() / "outside", work("acme--api/link"));
  fs::create_directory_symlink(sb_.dir() / "outside", work("linked--repo"));

  const std::string old_ms = std::to_string(now_ms() - 40 * kDayMs);
  // Records this test's own pid, which is alive, so the file is protected despite its 40-day age;
  // live.log beside it is not listed either.
  sb_.dir().write("qh-home/maintenance-jobs/live.json",
                  "{\"pid\": " + std::to_string(::getpid()) + ", \"created_at_ms\": " + old_ms + "}");
  sb_.dir().write("qh-home/maintenance-jobs/live.log", "log");
  // Records a pid expected not to be running, plus extra fields; its item in the plan also counts
  // gone.log's 1000 bytes.
  sb_.dir().write("qh-home/maintenance-jobs/gone.json",
                  "{\"pid\": 2147483000, \"created_at_ms\": " + old_ms + ", \"repo\": \"acme/api\", \"x\": [1]}");
  sb_.dir().write("qh-home/maintenance-jobs/gone.log", std::string(1000, 'l'));
  // A log with no JSON beside it, aged 40 days, is listed as exited on its own.
  sb_.dir().write("qh-home/maintenance-jobs/lone.log", "lonely");
  set_age(home() / "maintenance-jobs/lone.log", 40);
  // A duplicated key makes this record neither listed nor protected, and it survives `--yes`.
  sb_.dir().write("qh-home/maintenance-jobs/twice.json", "{\"pid\": 1, \"pid\": 2}");
  sb_.dir().write("qh-home/maintenance-jobs/notes.txt", "ignored");

  // Evidence for a finished job (a), a running job (b) and the finished job whose lease expired.
  for (const std::string& id : {a, b, expired}) sb_.dir().write("qh-home/maintenance-evidence/" + id + "/e.json", "{}");
  sb_.dir().write("qh-home/maintenance-evidence/unknown-folder/e.json", "{}");

  const auto doc = run_json({"--keep", "0", "--older-than", "30d", "--include-evidence"});
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["keep"], 0);
  EXPECT_EQ(doc["older_than_ms"], 30 * kDayMs);
  // A dry run has no outcome yet.
  EXPECT_TRUE(doc["outcome"].is_null());
  const auto& plan = doc["plan"];
  const std::string w = work("").string();
  EXPECT_EQ(reasons(plan["workspaces"]["items"]),
            (std::map<std::string, std::string>{{w + "acme--api/1", "1 finished job(s), none leased"},
                                                {w + "acme--api/8", "1 finished job(s), none leased"},
                                                {w + "acme--tools--beta/1", "1 finished job(s), none leased"}}));
  // Three listed clones of 100 B each make 300.
  EXPECT_EQ(plan["workspaces"]["bytes"], 300);
  EXPECT_EQ(reasons(plan["orphans"]["items"]),
            (std::map<std::string, std::string>{{w + "acme--api/+1x", "no job references this clone"},
                                                {w + "acme--api/99", "no job references this clone"},
                                                {w + "noseparator/1", "no job references this clone"}}));
  const std::string jobs_dir = (home() / "maintenance-jobs").string() + "/";
  EXPECT_EQ(reasons(plan["mcp_logs"]["items"]),
            (std::map<std::string, std::string>{{jobs_dir + "gone.json", "its process has exited"},
                                                {jobs_dir + "lone.log", "its process has exited"}}));
  const std::string e = (home() / "maintenance-evidence").string() + "/";
  EXPECT_EQ(reasons(plan["evidence"]["items"]),
            (std::map<std::string, std::string>{{e + a, "job " + a + " finished"},
                                                {e + expired, "job " + expired + " finished"}}));
  EXPECT_EQ(reasons(plan["protected"]),
            (std::map<std::string, std::string>{
                {w + "acme--api/2", "job " + b + " is running"},
                {w + "acme--api/3", "job " + c2 + " is running and leased by a runner"},
                {w + "acme--api/4", "job " + d +
                                        " has a verified fix whose pull request was not opened; retry it or remove "
                                        "the clone by hand"},
                {w + "acme--api/6", "job " + f + " has a state this build does not know"},
                {w + "acme--api/7", "job " + g + " is blocked"},
                {w + "acme--api/link", "symlink; never followed or removed"},
                {w + "linked--repo", "symlink; never followed or removed"},
                {jobs_dir + "live.json", "process " + std::to_string(::getpid()) + " is still running"},
                {e + b, "job " + b + " is running"},
                {e + "unknown-folder", "not named after a stored job (0.7.0 layout or unknown); not touched"},
            }));
  // Symlinks are sized without following them, so each reports 0 bytes.
  for (const auto& item : plan["protected"]) {
    if (item["path"].get<std::string>().find("link") != std::string::npos) {
      EXPECT_EQ(item["bytes"], 0);
    }
  }
  // gone.json's item covers gone.json itself, plus gone.log (1000), plus lone.log's 6 bytes
  // ("lonely").
  EXPECT_EQ(plan["mcp_logs"]["bytes"], 1000 + read_all(home() / "maintenance-jobs/gone.json").size() + 6);

  // The newest finished jobs of each repository are kept whatever their age.
  const auto kept = run_json({"--keep", "2", "--older-than", "30d"});
  EXPECT_EQ(reasons(kept["plan"]["workspaces"]["items"]),
            (std::map<std::string, std::string>{{w + "acme--api/1", "1 finished job(s), none leased"}}));
  EXPECT_TRUE(kept["plan"]["evidence"].is_null());

  // Removing: what the plan lists goes, the rest stays.
  auto removed = sb_.run({"cleanup", "--yes", "--keep", "0", "--older-than", "30d", "--include-evidence"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.out.find("\nremoved 10 item(s), "), std::string::npos) << removed.out;
  for (const char* gone : {"acme--api/1", "acme--api/8", "acme--tools--beta/1", "acme--api/99", "noseparator/1"}) {
    EXPECT_FALSE(fs::exists(work(gone))) << gone;
  }
  // Running, leased, blocked, failed-unpublished, unknown-state, too-recent and too-young clones
  // all stay.
  for (const char* stays : {"acme--api/2", "acme--api/3", "acme--api/4", "acme--api/5", "acme--api/6", "acme--api/7",
                            "acme--api/98"}) {
    EXPECT_TRUE(fs::exists(work(stays))) << stays;
  }
  EXPECT_TRUE(fs::is_symlink(work("acme--api/link")));
  EXPECT_EQ(read_all(sb_.dir() / "outside/keep.txt"), "never followed");
  EXPECT_FALSE(fs::exists(home() / "maintenance-jobs/gone.json"));
  EXPECT_FALSE(fs::exists(home() / "maintenance-jobs/gone.log"));
  EXPECT_FALSE(fs::exists(home() / "maintenance-jobs/lone.log"));
  EXPECT_TRUE(fs::exists(home() / "maintenance-jobs/live.log"));
  EXPECT_TRUE(fs::exists(home() / "maintenance-jobs/twice.json"));
  EXPECT_FALSE(fs::exists(home() / "maintenance-evidence" / a));
  EXPECT_TRUE(fs::exists(home() / "maintenance-evidence" / b));
}

// A folder the plan looks into that is a link to somewhere else is never
// followed: the plan and `--yes` say it was left alone, and everything in
// its target stays, however old.
TEST_F(CleanupE2E, ALinkedFolderIsLeftAloneAndSaidSo) {
  const std::string old_ms = std::to_string(now_ms() - 40 * kDayMs);
  struct Case {
    std::string folder;
    std::vector<std::string> files;  // in the link's target
  };
  // Each case turns one of the three folders cleanup scans into a link to "elsewhere", filled with
  // files that would qualify if the link were followed.
  const std::vector<Case> cases = {
      {"maintenance-jobs", {"gone.json", "gone.log", "lone.log"}},
      {"maintenance-work", {"acme--api/1/src/file.txt"}},
      {"maintenance-evidence", {"job-x/e.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Wipes what the previous case made, so only this case's link exists.
    fs::remove_all(home());
    fs::remove_all(sb_.dir() / "elsewhere");
    for (const std::string& f : c.files) {
      // Only a .json under maintenance-jobs gets the job-record shape with a dead pid; the other
      // files just need to exist.
      const std::string text =
          f.ends_with(".json") && c.folder == "maintenance-jobs"
              ? "{\"pid\": 2147483000, \"created_at_ms\": " + old_ms + ", \"repo\": \"acme/api\"}"
              : "old";
      sb_.dir().write("elsewhere/" + f, text);
    }
    // Every file and folder in the target is made 40 days old, past the default cutoff.
    for (const auto& entry : fs::recursive_directory_iterator(sb_.dir() / "elsewhere")) set_age(entry.path(), 40);
    fs::create_directories(home());
    const fs::path link = home() / c.folder;
    fs::create_directory_symlink(sb_.dir() / "elsewhere", link);
    // The exact protected line the text output must contain for the link.
    const std::string said = "protected (not touched):\n  " + link.string() + "  symlink; never followed or removed\n";

    auto plan = sb_.run({"cleanup", "--keep", "0", "--include-evidence"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_NE(plan.out.find(said), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("\ntotal 0 B would be freed\n"), std::string::npos) << plan.out;

    auto removed = sb_.run({"cleanup", "--yes", "--keep", "0", "--include-evidence"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_NE(removed.out.find(said), std::string::npos) << removed.out;
    EXPECT_NE(removed.out.find("\nremoved 0 item(s), 0 B\n"), std::string::npos) << removed.out;
    EXPECT_TRUE(fs::is_symlink(link));
    for (const std::string& f : c.files) EXPECT_TRUE(fs::exists(sb_.dir() / "elsewhere" / f)) << f;

    // The JSON form must agree with the text: the link is the only protected item, and nothing is
    // planned.
    const auto doc = run_json({"--keep", "0", "--include-evidence"});
    EXPECT_EQ(reasons(doc["plan"]["protected"]),
              (std::map<std::string, std::string>{{link.string(), "symlink; never followed or removed"}}));
    EXPECT_EQ(doc["planned_bytes"], 0);
  }
}

// No job rows are added, so the store is absent: cleanup still plans, using the defaults (30d,
// keep 5). The clone counts as an orphan, and the evidence folder is protected because no stored
// job names it.
TEST_F(CleanupE2E, WithoutAJobStore) {
  clone("acme--api/1", 40);
  sb_.dir().write("qh-home/maintenance-evidence/job-x/e.json", "{}");
  auto r = sb_.run({"cleanup", "--include-evidence"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string w = work("").string();
  const std::string e = (home() / "maintenance-evidence/job-x").string();
  EXPECT_EQ(r.out,
            "cleanup plan (dry run: nothing deleted; pass --yes to delete)\n"
            "  older than 30d, keeping the newest 5 finished job(s) per repository\n"
            "  workspaces    0 item(s)  0 B\n"
            "  orphans       1 item(s)  100 B\n"
            "    " + w + "acme--api/1  (no job references this clone)\n"
            "  mcp-logs      0 item(s)  0 B\n"
            "  evidence      0 item(s)  0 B\n"
            "protected (not touched):\n"
            "  " + e + "  not named after a stored job (0.7.0 layout or unknown); not touched\n"
            "total 100 B would be freed\n");
  // Hours are shown as given, and without `--include-evidence` the evidence section says it was
  // skipped.
  auto hours = sb_.run({"cleanup", "--older-than", "36h"});
  EXPECT_NE(hours.out.find("  older than 36h, keeping"), std::string::npos) << hours.out;
  EXPECT_NE(hours.out.find("  evidence    skipped (pass --include-evidence)\n"), std::string::npos) << hours.out;
  // Weeks are shown converted to days: 2w becomes 14d.
  auto weeks = sb_.run({"cleanup", "--older-than", "2w", "--keep", "1"});
  EXPECT_NE(weeks.out.find("  older than 14d, keeping the newest 1 finished"), std::string::npos) << weeks.out;
  // Units are case-sensitive; "12H" fails before anything is planned or printed on standard
  // output, and the clone stays.
  auto bad = sb_.run({"cleanup", "--older-than", "12H"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "quillhart: --older-than 12H: use h (hours), d (days) or w (weeks)\n");
  EXPECT_TRUE(fs::exists(work("acme--api/1")));
}

// With no flags, the retention table sets everything: 2 days gives 172,800,000 ms, and the
// 3-day-old clone with no job becomes the one orphan.
TEST_F(CleanupE2E, RetentionSettingsComeFromTheConfiguration) {
  sb_.dir().write("qh-home/config.toml", "[retention]\nolder_than_days = 2\nkeep = 0\ninclude_evidence = true\n");
  clone("acme--api/1", 3);
  const auto doc = run_json({});
  EXPECT_EQ(doc["older_than_ms"], 2 * kDayMs);
  EXPECT_EQ(doc["keep"], 0);
  EXPECT_TRUE(doc["plan"]["evidence"].is_object());
  EXPECT_EQ(doc["plan"]["orphans"]["items"].size(), 1u);
}

// Something that is not a readable job store where the job store belongs
// might be a store in use: the command fails and removes nothing.
TEST_F(CleanupE2E, AJobStoreThatCannotBeReadStopsTheCommand) {
  // Where the binary expects the job store under the data home.
  const fs::path store = home() / "maintenance-claims/maintenance-claims.sqlite3";
  std::vector<UnreadableJobStore> cases = unreadable_job_stores(store);
  // An extra case: a plain file where the store's folder belongs, which fails with "Not a
  // directory".
  cases.push_back({"its folder a file", [](const fs::path& p) { std::ofstream(p.parent_path()) << "x"; },
                   "could not examine " + store.string() + ": Not a directory"});
  for (const UnreadableJobStore& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the data home so each case starts from just one old clone.
    fs::remove_all(home());
    clone("acme--api/1", 40);
    fs::create_directories(store.parent_path());
    // For that case the folder made just above is removed, so `make` can put a file in its place.
    if (c.what == "its folder a file") fs::remove(store.parent_path());
    c.make(store);
    // Even with `--yes`, the failure must come before any deletion, so the clone's file must still
    // exist.
    auto r = sb_.run({"cleanup", "--yes"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillhart: " + c.error + "\n");
    EXPECT_TRUE(fs::exists(work("acme--api/1/src/file.txt")));
  }
}

// Runs as another user, and skips when no such user can be set up.
TEST_F(CleanupE2E, AJobStoreTheUserCannotExamineStopsTheCommand) {
  OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const fs::path data = other.root() / "home";
  const fs::path clone_dir = data / "maintenance-work/acme--api/1";
  fs::create_directories(clone_dir);
  fs::create_directories(data / "maintenance-claims");
  // Hands the data home and the clone's folder chain to the other user, so only the store's folder
  // stays out of reach.
  for (const fs::path& p : {data, data / "maintenance-work", data / "maintenance-work/acme--api", clone_dir}) {
    ASSERT_EQ(::chown(p.c_str(), OtherUser::kUid, OtherUser::kUid), 0);
  }
  set_age(clone_dir, 40);
  // The claims folder is created by the test, and per the code's own comment it stays root's with
  // mode 0700, so the other user cannot even look up the store inside and gets "Permission
  // denied".
  ASSERT_EQ(::chmod((data / "maintenance-claims").c_str(), 0700), 0);  // root's
  const fs::path store = data / "maintenance-claims/maintenance-claims.sqlite3";
  auto r = other.run({"cleanup", "--yes"}, data);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillhart: could not examine " + store.string() + ": Permission denied\n");
  EXPECT_TRUE(fs::exists(clone_dir));
}

}  // namespace
}  // namespace qh::test

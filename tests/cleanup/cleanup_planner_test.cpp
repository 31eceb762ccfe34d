// The cleanup planner: which finished jobs are kept per repository, how the
// jobs of one clone decide whether it stays, and the whole plan of a data
// home with a real job store, clones, MCP job records and evidence folders.

#include "cleanup/cleanup_planner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "maintenance/job_store/job_model.h"
#include "support/job_store_rows.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// kDayMs is 24·60·60·1000. The fixed kNowMs makes the ages in the pure verdict tests exact.
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kNowMs = 1'800'000'000'000;
// Far above any pid the system hands out: a process that has exited.
constexpr uint32_t kGonePid = 2147483000;

// Sets updated_at_ms to age_days before kNowMs; for example, 40 gives kNowMs − 3,456,000,000. A
// negative age lies in the future. The state goes through job_state_parse, so unknown words such
// as "someday" reach the planner.
CleanupJob job_of(std::string id, std::string state, int64_t age_days, bool leased = false,
                  std::optional<std::string> failure = std::nullopt, std::string repository = "octo/app") {
  CleanupJob j;
  j.job_id = std::move(id);
  j.repository = std::move(repository);
  j.issue_number = 1;
  j.state = job_state_parse(state);
  j.leased = leased;
  j.updated_at_ms = kNowMs - age_days * kDayMs;
  j.failure_category = std::move(failure);
  return j;
}

// With keep 2, octo/app keeps a1 and a2 and drops a3, while acme/api keeps both its jobs. In the
// last case, running, blocked, unknown and leased jobs are passed over, so keep 1 lands on "a".
TEST(CleanupKeepSet, TheNewestFinishedUnleasedJobsOfEachRepository) {
  struct Case {
    const char* name;
    std::vector<CleanupJob> jobs;  // newest first, as the store lists them
    uint64_t keep;
    std::set<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"keep 0 keeps nothing", {job_of("a", "completed", 1)}, 0, {}},
      {"keep 2 per repository",
       {job_of("a1", "completed", 1), job_of("b1", "failed", 2, false, std::nullopt, "acme/api"),
        job_of("a2", "cancelled", 3), job_of("a3", "timed_out", 4), job_of("b2", "completed", 5, false, std::nullopt,
                                                                            "acme/api")},
       2,
       {"a1", "a2", "b1", "b2"}},
      {"unfinished, blocked, unknown and leased jobs do not count",
       {job_of("run", "running", 1), job_of("blk", "blocked", 2), job_of("odd", "someday", 3),
        job_of("lease", "completed", 4, true), job_of("a", "completed", 5), job_of("b", "completed", 6)},
       1,
       {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanup_keep_set(c.jobs, c.keep), c.kept) << c.name;
}

// clone_verdict receives pointers to one clone's jobs, the keep set, the age limit and the current
// time.
TEST(CleanupCloneVerdict, TheClonesJobsDecide) {
  struct Case {
    const char* name;
    std::vector<CleanupJob> jobs;
    std::set<std::string> keep;
    VerdictKind kind;
    std::string reason;
  };
  const int64_t thirty_days = 30 * kDayMs;
  // Protected outranks a kept job, and the first unfinished job in list order gives the reason. A
  // kept job gives Skip whatever its age. The newest job sets the age, a job exactly 30 days old
  // is removed, and a future update skips.
  const std::vector<Case> cases = {
      {"finished and old", {job_of("j1", "completed", 40)}, {}, VerdictKind::Remove, ""},
      {"finished but its runner holds a live lease",
       {job_of("j1", "completed", 40, true)},
       {},
       VerdictKind::Protected,
       "job j1 is completed and leased by a runner"},
      {"running", {job_of("j1", "running", 40)}, {}, VerdictKind::Protected, "job j1 is running"},
      {"blocked counts as unfinished", {job_of("j1", "blocked", 40)}, {}, VerdictKind::Protected, "job j1 is blocked"},
      {"a state this build does not know",
       {job_of("j1", "someday", 40, true)},
       {},
       VerdictKind::Protected,
       "job j1 has a state this build does not know"},
      {"the first unfinished job in list order names the reason",
       {job_of("j1", "completed", 40), job_of("j2", "preparing", 41), job_of("j3", "running", 42, true)},
       {},
       VerdictKind::Protected,
       "job j2 is preparing"},
      {"a fix whose pull request was not opened",
       {job_of("j1", "completed", 40), job_of("j2", "failed", 41, false, "pr_creation_failure")},
       {"j1"},
       VerdictKind::Protected,
       "job j2 has a verified fix whose pull request was not opened; retry it or remove the clone by hand"},
      {"another failure category", {job_of("j1", "failed", 40, false, "checks_failure")}, {}, VerdictKind::Remove, ""},
      {"one of its jobs is kept", {job_of("j1", "completed", 400), job_of("j2", "failed", 500)}, {"j2"},
       VerdictKind::Skip, ""},
      {"finished 20 days ago is younger than 30 days", {job_of("j1", "completed", 20)}, {}, VerdictKind::Skip, ""},
      {"the newest job's age decides", {job_of("j1", "completed", 20), job_of("j2", "completed", 40)}, {},
       VerdictKind::Skip, ""},
      {"the newest job's age decides, listed last", {job_of("j1", "completed", 40), job_of("j2", "completed", 20)}, {},
       VerdictKind::Skip, ""},
      {"exactly as old as the limit", {job_of("j1", "completed", 30)}, {}, VerdictKind::Remove, ""},
      {"updated in the future", {job_of("j1", "completed", -5)}, {}, VerdictKind::Skip, ""},
  };
  for (const Case& c : cases) {
    std::vector<const CleanupJob*> jobs;
    // The pointers point into c.jobs, which lives as long as cases, so they stay valid through the
    // call.
    for (const CleanupJob& j : c.jobs) jobs.push_back(&j);
    const CloneVerdict v = clone_verdict(jobs, c.keep, thirty_days, kNowMs);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

// A data home as a plan case builds it; times count back from the real
// clock, which the modification times of files follow too.
class PlanHome {
 public:
  explicit PlanHome(int64_t now_ms) : now_ms_(now_ms) {}
  // The data home is "home" inside the temp dir, which leaves room for link() to put "outside"
  // beside it, beyond the data home.
  fs::path root() const { return tmp_.path() / "home"; }

  // A job of the real store; its id is remembered as $0, $1, ...
  void job(const std::string& repository, uint64_t issue, const std::string& state, int64_t age_days,
           std::optional<int64_t> lease_from_now_ms = std::nullopt,
           std::optional<std::string> failure = std::nullopt) {
    JobRow row;
    row.repository = repository;
    row.issue = issue;
    row.state = state;
    // A lease is set only when an offset is given, relative to now_ms_, so a negative offset makes
    // an already expired lease.
    if (lease_from_now_ms) {
      row.lease_owner = "maint-1-runner";
      row.lease_expires_at_ms = now_ms_ + *lease_from_now_ms;
    }
    row.updated_at_ms = now_ms_ - age_days * kDayMs;
    row.failure_category = std::move(failure);
    // add_job_row returns the stored job's id; its index in ids is the n used in "$n".
    ids.push_back(add_job_row(root(), row));
  }
  // A file below the data home, its modification time `age_days` back.
  void file(const std::string& rel, const std::string& text, int64_t age_days) {
    set_age(tmp_.write("home/" + rel, text), age_days);
  }
  // A clone folder with one file, both `age_days` old.
  void clone(const std::string& rel, int64_t age_days) {
    // Directory times are set after the file is written because creating an entry updates its
    // parent directory's modification time.
    file("maintenance-work/" + rel + "/src/app.txt", "app", age_days);
    set_age(root() / "maintenance-work" / rel / "src", age_days);
    set_age(root() / "maintenance-work" / rel, age_days);
  }
  // An MCP job record `<name>.json` with its log.
  void record(const std::string& name, uint32_t pid, int64_t age_days, const std::string& repo) {
    // The record and its log are written at age 0. Below, only created_at_ms can make a record
    // old.
    const std::string created = std::to_string(now_ms_ - age_days * kDayMs);
    file("maintenance-jobs/" + name + ".json",
         "{\"pid\": " + std::to_string(pid) + ", \"created_at_ms\": " + created + ", \"repo\": \"" + repo + "\"}", 0);
    // The three-byte "log" is counted into the record's size in SizesAndTotals.
    file("maintenance-jobs/" + name + ".log", "log", 0);
  }
  // `rel` as a link to a folder outside the data home holding old files.
  void link(const std::string& rel) {
    // The folder outside holds 400-day-old files that would be planned if the link were followed.
    tmp_.write("outside/old.json", "{\"pid\": 1}");
    set_age(tmp_.path() / "outside/old.json", 400);
    tmp_.write("outside/7/src/app.txt", "app");
    set_age(tmp_.path() / "outside/7", 400);
    fs::create_directories((root() / rel).parent_path());
    fs::create_directory_symlink(tmp_.path() / "outside", root() / rel);
  }

  std::vector<std::string> ids;

 private:
  // Counts back from the filesystem clock, matching the real clock that the plan cases use for
  // now_ms.
  static void set_age(const fs::path& p, int64_t days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  }

  TempDir tmp_;
  int64_t now_ms_;
};

// Every planned or protected path, relative to the data home, with its
// section and reason; "$n" in `text` stands for the n-th job's id.
std::map<std::string, std::string> plan_lines(const CleanupPlan& plan, const fs::path& root) {
  std::map<std::string, std::string> out;
  // Keys the line by path relative to the data home; the value is "section: reason".
  const auto add = [&](std::string_view section, const CleanupCandidate& item) {
    out[item.path.lexically_relative(root).string()] = std::string(section) + ": " + item.reason;
  };
  for (const auto& [name, section] : cleanup_plan_sections(plan)) {
    for (const CleanupCandidate& item : section->items) add(name, item);
  }
  // Protected items share the map, under the "protected" label.
  for (const CleanupCandidate& item : plan.protected_items) add("protected", item);
  return out;
}

std::string with_ids(std::string text, const std::vector<std::string>& ids) {
  // Replaces from the highest index down, so "$1" cannot eat the front of "$10". The search
  // resumes after each inserted id.
  for (size_t i = ids.size(); i-- > 0;) {
    const std::string mark = "$" + std::to_string(i);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + ids[i].size())) {
      text.replace(at, mark.size(), ids[i]);
    }
  }
  return text;
}

TEST(CleanupPlanBuild, FromARealDataHome) {
  struct Case {
    const char* name;
    std::function<void(PlanHome&)> make;
    int64_t older_than_days;
    uint64_t keep;
    bool include_evidence;
    std::map<std::string, std::string> lines;  // plan_lines, "$n" for job ids
  };
  const std::vector<Case> cases = {
      {"the old clone of a finished job goes",
       [](PlanHome& h) {
         h.job("octo/app", 1, "completed", 40);
         h.clone("octo--app/1", 40);
       },
       30, 0, false, {{"maintenance-work/octo--app/1", "workspaces: 1 finished job(s), none leased"}}},
      {"a finished job whose runner holds a live lease protects its clone",
       [](PlanHome& h) {
         // A lease one day ahead is live; the next case's lease ended a day ago.
         h.job("octo/app", 1, "completed", 40, kDayMs);
         h.clone("octo--app/1", 40);
       },
       30, 0, false, {{"maintenance-work/octo--app/1", "protected: job $0 is completed and leased by a runner"}}},
      {"an expired lease protects nothing",
       [](PlanHome& h) {
         h.job("octo/app", 1, "completed", 40, -kDayMs);
         h.clone("octo--app/1", 40);
       },
       30, 0, false, {{"maintenance-work/octo--app/1", "workspaces: 1 finished job(s), none leased"}}},
      {"an unfinished job protects its clone",
       [](PlanHome& h) {
         // Both jobs are for issue 1. The newer running job, $1, names the reason.
         h.job("octo/app", 1, "completed", 50);
         h.job("octo/app", 1, "running", 40);
         h.clone("octo--app/1", 40);
       },
       30, 0, false, {{"maintenance-work/octo--app/1", "protected: job $1 is running"}}},
      {"a job finished 20 days ago is too young for 30d",
       [](PlanHome& h) {
         h.job("octo/app", 1, "completed", 20);
         // The clone folder is 400 days old, but the 20-day-old job keeps it; the folder's time
         // does not decide.
         h.clone("octo--app/1", 400);
       },
       30, 0, false, {}},
      {"the newest of a clone's jobs sets its age",
       [](PlanHome& h) {
         h.job("octo/app", 1, "failed", 20);
         h.job("octo/app", 1, "completed", 40);
         h.clone("octo--app/1", 400);
       },
       30, 0, false, {}},
      {"a pull request that was not opened protects its clone",
       [](PlanHome& h) {
         h.job("octo/app", 1, "failed", 40, std::nullopt, "pr_creation_failure");
         h.clone("octo--app/1", 40);
       },
       30, 0, false,
       {{"maintenance-work/octo--app/1",
         "protected: job $0 has a verified fix whose pull request was not opened; retry it or remove the clone by "
         "hand"}}},
      {"keep 2 keeps the clones of the two newest finished jobs per repository",
       [](PlanHome& h) {
         // The clone folder is the repository with "/" written as "--", then the issue. octo/app
         // keeps issues 1 and 2 and loses 3, and acme/tools--beta keeps its only clone.
         h.job("octo/app", 1, "completed", 40);
         h.job("octo/app", 2, "failed", 50);
         h.job("octo/app", 3, "cancelled", 60);
         h.job("acme/tools--beta", 1, "completed", 70);
         for (const char* rel : {"octo--app/1", "octo--app/2", "octo--app/3", "acme--tools--beta/1"}) h.clone(rel, 80);
       },
       30, 2, false, {{"maintenance-work/octo--app/3", "workspaces: 1 finished job(s), none leased"}}},
      {"clones no job references are orphans once old enough",
       [](PlanHome& h) {
         // The clone for issue 1 has a job. Clones 2, x1 and noseparator/1 are old with no job, so
         // they are orphans. Clone 3 is only a day old and is left alone.
         h.job("octo/app", 1, "completed", 1);
         h.clone("octo--app/1", 40);
         h.clone("octo--app/2", 40);
         h.clone("octo--app/3", 1);
         h.clone("octo--app/x1", 40);
         h.clone("noseparator/1", 40);
       },
       30, 0, false,
       {{"maintenance-work/octo--app/2", "orphans: no job references this clone"},
        {"maintenance-work/octo--app/x1", "orphans: no job references this clone"},
        {"maintenance-work/noseparator/1", "orphans: no job references this clone"}}},
      {"a link among the clones is never followed",
       [](PlanHome& h) { h.link("maintenance-work/octo--app/7"); },
       30, 0, false, {{"maintenance-work/octo--app/7", "protected: symlink; never followed or removed"}}},
      {"a linked work folder", [](PlanHome& h) { h.link("maintenance-work"); }, 30, 0, false,
       {{"maintenance-work", "protected: symlink; never followed or removed"}}},
      {"keep 2 keeps the two newest MCP records of each repository",
       [](PlanHome& h) {
         // octo/app keeps a1 and a2, so a3 goes. acme/api has only two records, and both are kept.
         h.record("a1", kGonePid, 40, "octo/app");
         h.record("a2", kGonePid, 41, "octo/app");
         h.record("a3", kGonePid, 42, "octo/app");
         h.record("b1", kGonePid, 43, "acme/api");
         h.record("b2", kGonePid, 44, "acme/api");
       },
       30, 2, false, {{"maintenance-jobs/a3.json", "mcp-logs: its process has exited"}}},
      {"MCP records: a live process, a young one, a lone log and other files",
       [](PlanHome& h) {
         // The test's own pid is alive, so "live" is protected. "young" is under the age limit, a
         // lone log is removed like an exited record, and notes.txt is not listed.
         h.record("live", static_cast<uint32_t>(::getpid()), 40, "octo/app");
         h.record("young", kGonePid, 1, "octo/app");
         h.record("old", kGonePid, 40, "octo/app");
         h.file("maintenance-jobs/lone.log", "lonely", 40);
         h.file("maintenance-jobs/notes.txt", "ignored", 40);
       },
       30, 0, false,
       {{"maintenance-jobs/live.json", "protected: process " + std::to_string(::getpid()) + " is still running"},
        {"maintenance-jobs/old.json", "mcp-logs: its process has exited"},
        {"maintenance-jobs/lone.log", "mcp-logs: its process has exited"}}},
      {"a linked MCP jobs folder", [](PlanHome& h) { h.link("maintenance-jobs"); }, 30, 0, false,
       {{"maintenance-jobs", "protected: symlink; never followed or removed"}}},
      {"evidence of finished jobs, when asked for",
       [](PlanHome& h) {
         // Evidence folders are named after job ids. A running job protects its folder, and an
         // unknown name is protected.
         h.job("octo/app", 1, "completed", 40);
         h.job("octo/app", 2, "running", 40);
         h.file("maintenance-evidence/" + h.ids[0] + "/e.json", "{}", 40);
         h.file("maintenance-evidence/" + h.ids[1] + "/e.json", "{}", 40);
         h.file("maintenance-evidence/job-unknown/e.json", "{}", 40);
       },
       30, 0, true,
       {{"maintenance-evidence/$0", "evidence: job $0 finished"},
        {"maintenance-evidence/$1", "protected: job $1 is running"},
        {"maintenance-evidence/job-unknown",
         "protected: not named after a stored job (0.7.0 layout or unknown); not touched"}}},
      {"evidence is not looked at unless asked for",
       [](PlanHome& h) {
         h.job("octo/app", 1, "completed", 40);
         h.file("maintenance-evidence/" + h.ids[0] + "/e.json", "{}", 40);
       },
       30, 0, false, {}},
      {"a linked evidence folder", [](PlanHome& h) { h.link("maintenance-evidence"); }, 30, 0, true,
       {{"maintenance-evidence", "protected: symlink; never followed or removed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same real-clock time goes to the home builder and to the options, so file ages and job
    // ages agree.
    const int64_t now = clock_now_ms();
    PlanHome home(now);
    c.make(home);
    CleanupOptions options;
    options.older_than_ms = c.older_than_days * kDayMs;
    options.keep = c.keep;
    options.now_ms = now;
    options.include_evidence = c.include_evidence;
    auto plan = cleanup_plan_build(home.root(), options);
    ASSERT_TRUE(plan.ok()) << plan.error().to_string();
    std::map<std::string, std::string> wanted;
    for (const auto& [path, line] : c.lines) wanted[with_ids(path, home.ids)] = with_ids(line, home.ids);
    EXPECT_EQ(plan_lines(*plan, home.root()), wanted);
    // The evidence section exists only when it was asked for.
    EXPECT_EQ(plan->evidence.has_value(), c.include_evidence);
  }
}

// Section totals are the sums of their items; a record counts its log.
TEST(CleanupPlanBuild, SizesAndTotals) {
  const int64_t now = clock_now_ms();
  PlanHome home(now);
  home.job("octo/app", 1, "completed", 40);
  // The two files give 100 + 23 = 123 bytes, one of them in a subfolder.
  home.file("maintenance-work/octo--app/1/a.txt", std::string(100, 'a'), 40);
  home.file("maintenance-work/octo--app/1/sub/b.txt", std::string(23, 'b'), 40);
  home.record("old", kGonePid, 40, "octo/app");
  CleanupOptions options;
  options.older_than_ms = 30 * kDayMs;
  options.now_ms = now;
  auto plan = cleanup_plan_build(home.root(), options);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  ASSERT_EQ(plan->workspaces.items.size(), 1u);
  EXPECT_EQ(plan->workspaces.items[0].bytes, 123u);
  EXPECT_EQ(plan->workspaces.bytes, 123u);
  ASSERT_EQ(plan->mcp_logs.items.size(), 1u);
  // The record's size is its JSON file plus its three-byte log.
  const uint64_t record_bytes = fs::file_size(home.root() / "maintenance-jobs/old.json") + 3;
  EXPECT_EQ(plan->mcp_logs.items[0].bytes, record_bytes);
  EXPECT_EQ(plan->mcp_logs.bytes, record_bytes);

  // With sizes off, the same items are still found, but their byte counts stay 0.
  options.with_sizes = false;  // the re-check before a removal
  auto recheck = cleanup_plan_build(home.root(), options);
  ASSERT_TRUE(recheck.ok());
  ASSERT_EQ(recheck->workspaces.items.size(), 1u);
  EXPECT_EQ(recheck->workspaces.items[0].bytes, 0u);
}

}  // namespace
}  // namespace qh::test

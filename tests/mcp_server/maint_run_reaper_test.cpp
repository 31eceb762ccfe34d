// The reaper of `maint run` children started for MCP clients: a child that
// ends unsuccessfully before touching its queued job fails the job with its
// last log line; a job the child or someone else got to is left alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "maintenance/job_store/job_create.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/job_store/job_queries.h"
#include "maintenance/job_store/job_store_db.h"
#include "mcp_server/maint_run_reaper.h"
#include "process_group/child_command.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Checks the reaper that watches a `maint run` child started for an MCP client. Each test creates
// a queued job in a temporary home and runs a real process whose output goes to that job's log
// file. It then hands the child to a reaper thread, waits for that thread to finish, and reopens
// the job store to read the job's state and transition history. A child that fails before the job
// is leased must fail the job with its last log line. Success, a lease held by a runner, or a job
// already failed must leave the job unchanged.
class ReaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = job_store_open(home());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    JobCreateRequest request;
    request.tenant_id = "local";
    request.owner = "mcp";
    request.repository = "octo/app";
    request.repository_id = 4242;
    request.issue_number = 7;
    auto created = job_store_create_job(*store, request, clock_now_ms());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    job_id_ = created->job.job_id;
    fs::create_directories(home() / "maintenance-runs");
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path log() const { return home() / "maintenance-runs" / (job_id_ + ".log"); }

  // Starts `program args` with both streams in the log and reaps it.
  void reap(const std::string& program, const std::vector<std::string>& args) {
    const int fd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ChildCommand command(program);
    command.args(args).stdin_mode(Stdio::Null).stdout_fd(fd).stderr_fd(fd);
    auto child = command.spawn();
    ::close(fd);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    MaintRunReaper reaper{std::move(*child), home(), "local", job_id_, log(), clock_now_ms()};
    auto thread = maint_run_reaper_spawn(std::move(reaper));
    ASSERT_TRUE(thread.ok()) << thread.error().to_string();
    thread->join();
  }
  JobRecord job() {
    auto store = job_store_open(home());
    EXPECT_TRUE(store.ok());
    auto found = job_store_get_checked(*store, "local", job_id_);
    EXPECT_TRUE(found.ok() && *found);
    return **found;
  }
  // The job's transition events, oldest first.
  std::vector<JobEventRecord> transitions() {
    auto store = job_store_open(home());
    EXPECT_TRUE(store.ok());
    auto events = job_store_list_events(*store, "local", job_id_, 0, kJobEventsMaxLimit);
    EXPECT_TRUE(events.ok());
    std::vector<JobEventRecord> out;
    for (auto& e : *events) {
      if (e.kind == JobEventKind::Transition) out.push_back(std::move(e));
    }
    return out;
  }

  TempDir tmp_;
  std::string job_id_;
};

TEST_F(ReaperTest, AFailedChildFailsTheUntouchedJobWithItsLastLine) {
  struct Case {
    const char* name;
    std::string script;
    std::string detail;
  };
  // Trailing blank and whitespace-only lines are skipped, so the detail uses `error: no
  // enrollment`. A signal death gets its own wording, an empty log gives `no output`, and a CRLF
  // ending is trimmed.
  const Case cases[] = {
      {"exit 2 after an error line", "printf 'starting\\nerror: no enrollment\\n\\n  \\n'; exit 2",
       "the runner exited with 2 before it started the job: error: no enrollment"},
      {"a signal with an empty log", "kill -9 $$", "the runner exited with a signal before it started the job: no output"},
      {"CRLF line endings", "printf 'first\\r\\nlast\\r\\n'; exit 1",
       "the runner exited with 1 before it started the job: last"},
  };
  for (const Case& c : cases) {
    // Calling SetUp again gives each case a fresh queued job in the same home, so one case's
    // failure cannot leak into the next.
    SetUp();
    reap("/bin/sh", {"-c", c.script});
    const JobRecord j = job();
    EXPECT_EQ(j.state, JobState::Failed) << c.name;
    ASSERT_TRUE(j.failure) << c.name;
    EXPECT_EQ(j.failure->detail, c.detail) << c.name;
    EXPECT_EQ(j.failure->category, FailureCategory::Internal) << c.name;
    EXPECT_FALSE(j.failure->retry_safe);
    EXPECT_EQ(j.failure->action, "Read `quillhart maint events <job>`, then report the failure.");
    // A failed job keeps no lease owner.
    EXPECT_EQ(j.lease_owner, std::nullopt) << c.name;
    // The history carries the same reason as the job's failure.
    const std::vector<JobEventRecord> moves = transitions();
    // Exactly one transition, queued to failed, is recorded, and its detail matches the job's
    // failure.
    ASSERT_EQ(moves.size(), 1u) << c.name;
    EXPECT_EQ(moves[0].from_state, JobState::Queued) << c.name;
    EXPECT_EQ(moves[0].to_state, JobState::Failed) << c.name;
    EXPECT_EQ(moves[0].detail, c.detail) << c.name;
  }
}

TEST_F(ReaperTest, TheRealRunnerRefusingItsArguments) {
  // `--repo octo` lacks the owner/name form, so the real binary exits with 1 before leasing the
  // job. Its error line becomes the detail.
  reap(quillhart_binary(), {"maint", "run", "--repo", "octo", "--label", "maintenance"});
  const JobRecord j = job();
  EXPECT_EQ(j.state, JobState::Failed);
  ASSERT_TRUE(j.failure);
  EXPECT_EQ(j.failure->detail,
            "the runner exited with 1 before it started the job: quillhart: --repo must be owner/name");
}

TEST_F(ReaperTest, ATokenInTheLastLineIsRedactedAndTheLineCut) {
  // The token is 40 characters. The 400 extra letters push the line past the cut.
  const std::string token = "ghp_" + std::string(36, 'A');
  reap("/bin/sh", {"-c", "echo \"auth failed for " + token + " in /home/alice/x " + std::string(400, 'z') + "\"; exit 3"});
  const JobRecord j = job();
  ASSERT_TRUE(j.failure);
  EXPECT_EQ(j.failure->detail.find(token), std::string::npos) << j.failure->detail;
  EXPECT_EQ(j.failure->detail.find("/home/alice"), std::string::npos) << j.failure->detail;
  const std::string prefix = "the runner exited with 3 before it started the job: ";
  ASSERT_EQ(j.failure->detail.rfind(prefix, 0), 0u);
  // After redaction the line is cut so that exactly 240 bytes follow the fixed prefix.
  EXPECT_EQ(j.failure->detail.size() - prefix.size(), 240u);
}

TEST_F(ReaperTest, SuccessAndJobsOthersGotToAreLeftAlone) {
  // Exit status 0 leaves the job queued, even though the job was never touched.
  reap("/bin/sh", {"-c", "exit 0"});
  EXPECT_EQ(job().state, JobState::Queued);

  // Leased by a runner: the reaper stays off.
  {
    auto store = job_store_open(home());
    ASSERT_TRUE(store.ok());
    // A lease held by another owner counts as the job having been touched, so the failing child
    // below changes nothing.
    ASSERT_TRUE(job_store_acquire_lease(*store, "local", job_id_, "maint-1-abc", clock_now_ms()).ok());
  }
  reap("/bin/sh", {"-c", "echo late; exit 1"});
  const JobRecord leased = job();
  EXPECT_EQ(leased.state, JobState::Queued);
  EXPECT_EQ(leased.failure, std::nullopt);
}

TEST_F(ReaperTest, AJobAlreadyFailedKeepsItsOwnFailure) {
  {
    auto store = job_store_open(home());
    ASSERT_TRUE(store.ok());
    auto lease = job_store_acquire_lease(*store, "local", job_id_, "maint-1-abc", clock_now_ms());
    ASSERT_TRUE(lease.ok());
    JobTransition t;
    t.failure = JobFailure{FailureCategory::Configuration, "its own reason", false, "fix it"};
    ASSERT_TRUE(job_store_transition_job(*store, *lease, JobState::Failed, t, clock_now_ms()).ok());
  }
  reap("/bin/sh", {"-c", "echo boom; exit 1"});
  ASSERT_TRUE(job().failure);
  EXPECT_EQ(job().failure->detail, "its own reason");
}

TEST(ReaperLogLineTest, AWindowStartingInsideACharacterStartsAtTheNextOne) {
  TempDir tmp;
  std::string text = "a";
  // Each é takes two bytes, so lead bytes sit at odd offsets and continuation bytes at even ones.
  // The text totals 6006 bytes.
  for (int i = 0; i < 3000; ++i) text += "\xc3\xa9";  // é
  text += "\nfin\n";
  // An even start offset for the read window means it begins on a continuation byte. The reader
  // must skip to the next whole character and still find `fin`.
  ASSERT_EQ((text.size() - kReaperLogWindow) % 2, 0u);  // lands on a continuation byte
  std::ofstream(tmp.path() / "log", std::ios::binary) << text;
  EXPECT_EQ(maint_run_last_log_line(tmp.path() / "log"), "fin");
  // A last line that is not valid UTF-8 reports `no output`, as a missing file does.
  std::ofstream(tmp.path() / "bad", std::ios::binary) << "ok\n\xff\xfe\n";
  EXPECT_EQ(maint_run_last_log_line(tmp.path() / "bad"), "no output");
  EXPECT_EQ(maint_run_last_log_line(tmp.path() / "missing"), "no output");
}

}  // namespace
}  // namespace qh::test

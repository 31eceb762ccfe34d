/*
 * Tests for cost_cap_command_run's Get, Set and Resume commands. A fixture gives each test a
 * temporary workspace and a home directory named by an environment variable, captures both output
 * streams, and can fork children left stopped by SIGSTOP, as the guard would leave them. Resume
 * tests save records with paused_sessions_save, run Resume, and then check both the process state
 * through probe_process and what paused_sessions_load still returns.
 */
#include "cost_cap/cost_cap_command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "cost_cap/paused_sessions.h"
#include "cost_cap/process_probe.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class CostCapCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws()); }
  fs::path ws() const { return tmp / "ws"; }
  fs::path config() const { return tmp / "qh" / "cost_cap.json"; }

  // Both streams are emptied first, so each check sees only this run's output. The context passes
  // the workspace and home directory, and its last two fields are the same for every test.
  Status run(CostCapCommand cmd) {
    out.str("");
    err.str("");
    CommandContext ctx{out, err, ws(), tmp / "qh", true, {}};
    return cost_cap_command_run(cmd, ctx);
  }

  // A child stopped as the guard would leave it.
  pid_t stopped_child() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child waits forever and never exits by itself. Only the SIGKILL in TearDown ends it.
      for (;;) ::pause();
    }
    // The pid is recorded before signalling, so TearDown reaps the child even if a later assertion
    // fails.
    children.push_back(pid);
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT);
    return pid;
  }
  void TearDown() override {
    // Each child is killed and reaped, so none outlives the test as a stopped process or a zombie.
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // The uid and command come from probe_process on the live child, so Resume's identity checks
  // match. The dereferences assume the probe found both.
  PausedSession record_for(pid_t pid, std::string session = "sess") {
    const auto probe = probe_process(static_cast<uint32_t>(pid));
    return PausedSession{std::move(session), static_cast<uint32_t>(pid), *probe.uid, *probe.command, 1};
  }

  // tmp is declared before home, so its path exists when home is built. home is destroyed first,
  // which restores the variable before the directory goes.
  test::TempDir tmp;
  test::ScopedEnv home{"QUILLHART_HOME", (tmp / "qh").string()};
  std::ostringstream out;
  std::ostringstream err;
  std::vector<pid_t> children;
};

// A file that lacks day_cap_usd is unusable. Get still succeeds, prints the $15 and $40 defaults,
// and writes the warning to err.
TEST_F(CostCapCommandTest, GetShowsTheDefaultsAndWarnsOfAnUnusableFile) {
  ASSERT_TRUE(run({CostCapCommand::Get{}}).ok());
  EXPECT_EQ(out.str(), "session cap: $15.00\nday cap:     $40.00\n");
  EXPECT_EQ(err.str(), "");
  tmp.write("qh/cost_cap.json", "{\"session_cap_usd\": 5}");
  ASSERT_TRUE(run({CostCapCommand::Get{}}).ok());
  EXPECT_EQ(out.str(), "session cap: $15.00\nday cap:     $40.00\n");
  EXPECT_NE(err.str().find("using the default caps"), std::string::npos) << err.str();
}

// Every refused Set leaves no config file, so validation happens before anything is written. A bad
// value for either cap is refused even when the other is valid.
TEST_F(CostCapCommandTest, SetValidatesAndKeepsTheOtherCap) {
  struct CostCapCommandCase {
    std::optional<double> session;
    std::optional<double> day;
    const char* error;
  };
  const std::vector<CostCapCommandCase> refused = {
      {std::nullopt, std::nullopt, "provide --session and/or --day"},
      {std::nullopt, 0, "cap must be greater than $0"},
      {-1, std::nullopt, "cap must be greater than $0"},
      {100000.01, std::nullopt, "cap must be at most $100,000"},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "cap must be a finite number"},
      {std::numeric_limits<double>::infinity(), 5, "cap must be a finite number"},
      {5, -2, "cap must be greater than $0"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto s = run({CostCapCommand::Set{c.session, c.day}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_FALSE(fs::exists(config()));
  }
  // 100000 is accepted, so the upper bound is inclusive. The unset day cap is written as the
  // default 40.
  ASSERT_TRUE(run({CostCapCommand::Set{100000, std::nullopt}}).ok());
  EXPECT_EQ(out.str(), "session cap: $100000.00\nday cap:     $40.00\n");
  EXPECT_EQ(test::read_all(config()), "{\n  \"session_cap_usd\": 100000.0,\n  \"day_cap_usd\": 40.0\n}");
  // Only the day cap changes; the session cap written by the previous Set is kept. The file is
  // created with mode 0600.
  ASSERT_TRUE(run({CostCapCommand::Set{std::nullopt, 12.5}}).ok());
  EXPECT_EQ(out.str(), "session cap: $100000.00\nday cap:     $12.50\n");
  EXPECT_EQ(test::file_mode(config()), 0600u);
}

// The config path is a symlink to another file. Set fails with "write <path>", the detail appears
// in to_string, and the link's target is left unchanged.
TEST_F(CostCapCommandTest, SetNeverWritesThroughALink) {
  tmp.write("elsewhere.json", "{}");
  fs::create_directories(tmp / "qh");
  fs::create_symlink(tmp / "elsewhere.json", config());
  auto s = run({CostCapCommand::Set{20, std::nullopt}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "write " + config().string());
  EXPECT_NE(s.error().to_string().find("refusing to write through symlink"), std::string::npos);
  EXPECT_EQ(test::read_all(tmp / "elsewhere.json"), "{}");
}

// Resume sends the child a continue, so probe_process no longer reports it stopped, and the
// session's record is removed.
TEST_F(CostCapCommandTest, ResumeContinuesTheStoppedProcessAndForgetsIt) {
  const pid_t pid = stopped_child();
  ASSERT_TRUE(paused_sessions_save(ws(), {record_for(pid)}).ok());
  ASSERT_TRUE(run({CostCapCommand::Resume{"sess"}}).ok());
  EXPECT_EQ(out.str(), "resumed session sess\n");
  EXPECT_FALSE(probe_process(static_cast<uint32_t>(pid)).stopped);
  EXPECT_TRUE(paused_sessions_load(ws()).empty());
}

// The record points at a live stopped child but names a different command or uid. Resume refuses,
// keeps the record, and sends no signal.
TEST_F(CostCapCommandTest, ResumeRefusesWhatItCannotVouchFor) {
  const pid_t pid = stopped_child();
  struct CostCapCommandCase {
    const char* name;
    PausedSession record;
    const char* error;
    bool record_kept;
  };
  PausedSession other_command = record_for(pid);
  other_command.command = "not-the-agent";
  PausedSession other_owner = record_for(pid);
  // Adding one guarantees the uid differs from the child's real owner.
  other_owner.uid += 1;
  const std::vector<CostCapCommandCase> cases = {
      {"command changed", other_command,
       "the process at that pid does not match what was paused (its pid was likely reused); refusing to resume it",
       true},
      {"owner changed", other_owner, "the process at that pid belongs to a different user; refusing to resume it",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(paused_sessions_save(ws(), {c.record}).ok());
    auto s = run({CostCapCommand::Resume{"sess"}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(paused_sessions_load(ws()).size(), 1u);
    EXPECT_TRUE(probe_process(static_cast<uint32_t>(pid)).stopped);  // no signal was sent
  }

  auto none = run({CostCapCommand::Resume{"unknown"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no cost-cap pause is recorded for this session");
}

// First the child is continued directly, and waitid with WCONTINUED and WNOWAIT waits for the
// kernel to report it. Resume then refuses because the process is not stopped, and it keeps the
// record. Once the child is killed and reaped, Resume reports it gone and drops the record.
TEST_F(CostCapCommandTest, ResumeOfAProcessContinuedElsewhereThenGone) {
  const pid_t pid = stopped_child();
  ASSERT_TRUE(paused_sessions_save(ws(), {record_for(pid)}).ok());
  ::kill(pid, SIGCONT);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WCONTINUED | WNOWAIT);
  auto s = run({CostCapCommand::Resume{"sess"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "that session is not currently paused (already resumed, or something else is running)");
  EXPECT_EQ(paused_sessions_load(ws()).size(), 1u);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Cleared so TearDown does not kill a pid that has already been reaped and could be reused.
  children.clear();
  auto gone = run({CostCapCommand::Resume{"sess"}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "the paused process no longer exists");
  EXPECT_TRUE(paused_sessions_load(ws()).empty());
}

// Records are looked up only under the context's workspace, so one saved under another directory
// is not found.
TEST_F(CostCapCommandTest, ResumeInAnotherWorkspaceFindsNoRecord) {
  const pid_t pid = stopped_child();
  ASSERT_TRUE(paused_sessions_save(tmp / "elsewhere", {record_for(pid)}).ok());
  auto s = run({CostCapCommand::Resume{"sess"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no cost-cap pause is recorded for this session");
}

}  // namespace
}  // namespace qh

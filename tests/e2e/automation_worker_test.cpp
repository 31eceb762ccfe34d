// The automation worker as the scheduler starts it: the real binary on runs
// the test queues in a task store, its standard input a lease pipe the test
// holds, working on real git checkouts.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "automations/automation_run_json.h"
#include "automations/automation_run_store.h"
#include "automations/run_queue.h"
#include "support/automation_rows.h"
#include "support/conversation_rows.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AutomationWorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    project_ = fs::canonical(sb_.work()) / "project";
    sb_.git_init(project_);
    store_dir_ = make_store_dir(sb_.data_home());
    bin_ = sb_.dir() / "bin";
    fs::create_directories(bin_);
    sb_.env["PATH"] = bin_.string() + ":" + sb_.env["PATH"];
  }

  // A shell script the run executes, by absolute path.
  fs::path script(const std::string& name, const std::string& body) {
    // Each call with the same name rewrites that file, so cases that reuse "run.sh" each run their
    // own body.
    const fs::path p = sb_.dir().write("scripts/" + name, "#!/bin/sh\n" + body + "\n");
    // owner_all gives the file mode 0700; without the execute bit the worker could not launch the
    // script by path.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // The defaults keep a fresh worktree after the run, so tests can look inside checkout(run)
  // afterwards.
  AutomationRun command_run(const fs::path& program, ForkPolicy policy = ForkPolicy::NewWorktree,
                            ForkCleanup cleanup = ForkCleanup::AlwaysKeep) {
    Automation a = command_automation(project_, program.string());
    a.config.fork = {policy, cleanup};
    return queued_run(a);
  }
  void queue(const AutomationRun& run) {
    // The store is opened for this write alone and closed on return, before any worker is started
    // on it.
    TaskStore store = open_test_store(store_dir_);
    store_run(store, run);
  }
  std::unique_ptr<LeasedWorker> start(const AutomationRun& run) {
    // The worker gets the store folder and one run id, runs in the sandbox's work folder, and
    // takes its lease pipe on standard input from LeasedWorker.
    return std::make_unique<LeasedWorker>(
        std::vector<std::string>{"--quillhart-automation-worker", store_dir_.string(), run.id}, sb_.env, sb_.work());
  }
  // Queues the run, runs the worker to its end and returns the record.
  AutomationRun execute(const AutomationRun& run, int expected_exit = 0) {
    queue(run);
    auto worker = start(run);
    // The worker exits 0 even when the command it ran failed; a wrong exit is only an EXPECT, so
    // the stored record is still returned and checked.
    EXPECT_EQ(worker->wait(120s), expected_exit) << worker->output();
    return stored(run.id);
  }
  AutomationRun stored(const std::string& id) {
    TaskStore store = open_test_store(store_dir_);
    return load_run(store, id);
  }
  std::string git(const std::vector<std::string>& args, const fs::path& dir) const { return sb_.git(args, dir); }
  // The worker is expected to place each run's checkout under the store folder, named by the run
  // id.
  fs::path checkout(const AutomationRun& run) const { return store_dir_ / "automation-worktrees" / run.id; }
  // A stand-in agent program on PATH under the agent's name.
  void install_agent(const std::string& agent, const std::map<std::string, std::string>& vars = {}) {
    std::string text = "#!/bin/sh\nexport STANDIN_AGENT='" + agent + "'\n";
    for (const auto& [k, v] : vars) text += "export " + k + "='" + v + "'\n";
    text += "exec '" + (fixtures_dir() / "bin" / "agent-standin").string() + "' \"$@\"\n";
    const fs::path p = sb_.dir().write("bin/" + agent, text);
    fs::permissions(p, fs::perms::owner_all);
  }

  Sandbox sb_;
  fs::path project_;
  fs::path store_dir_;
  fs::path bin_;
};

TEST_F(AutomationWorkerTest, ExitCodesInANewWorktree) {
  struct AutomationWorkerCase {
    const char* body;
    std::string status;
    std::optional<int> exit_code;
  };
  const std::vector<AutomationWorkerCase> cases = {
      {"echo made > made.txt; echo hello", "exited", 0},
      {"echo failing >&2; exit 3", "failed", 3},
      {"kill -9 $$", "failed", std::nullopt},
  };
  const std::string head = git({"rev-parse", "HEAD"}, project_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const AutomationRun run = command_run(script("run.sh", c.body));
    // The same sandbox and project serve every case; each command_run makes a new run id, so each
    // case gets its own checkout and branch.
    const AutomationRun done = execute(run);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.exit_code, c.exit_code);
    // The streamed message dereferences error only when the check fails, which is when error holds
    // a value.
    EXPECT_FALSE(done.error) << *done.error;
    EXPECT_TRUE(done.started_at && done.finished_at);
    EXPECT_EQ(done.worktree, checkout(run).string());
    EXPECT_EQ(done.branch, "quillhart/automation/" + run.id);
    // git prints the commit with a trailing line feed, which the stored base head lacks, hence the
    // added "\n".
    EXPECT_EQ(done.base_head.value_or("") + "\n", head);
    EXPECT_TRUE(fs::is_directory(checkout(run)));
    EXPECT_FALSE(done.read);
  }
  // A separate run of the first case, so its output, change summary and files can be checked on
  // their own.
  const AutomationRun first = command_run(script("run.sh", "echo made > made.txt; echo hello"));
  const AutomationRun done = execute(first);
  // Stored output is redacted text: no final line feed.
  EXPECT_EQ(done.stdout_text, "hello");
  EXPECT_NE(done.changes.find("?? made.txt"), std::string::npos) << done.changes;
  EXPECT_TRUE(fs::exists(checkout(first) / "made.txt"));
  // The file exists only in the run's worktree, never in the project it was forked from.
  EXPECT_FALSE(fs::exists(project_ / "made.txt"));
}

TEST_F(AutomationWorkerTest, OutputLimit) {
  // The script writes 3145728 bytes of 'a'; the stored stdout keeps exactly 2097152 of them, and
  // no exit code is recorded because the worker stopped the group itself.
  const AutomationRun done = execute(command_run(script("flood.sh", "head -c 3145728 /dev/zero | tr '\\0' a")));
  EXPECT_EQ(done.status, "outputLimit");
  EXPECT_EQ(done.stdout_text, std::string(2097152, 'a'));
  EXPECT_EQ(done.error, "Output exceeded 2 MiB per stream; the owned process group was stopped.");
  EXPECT_EQ(done.exit_code, std::nullopt);
}

TEST_F(AutomationWorkerTest, CancelRecordedMidRunStopsTheProcessGroupPromptly) {
  const fs::path pids = sb_.dir() / "pids";
  const AutomationRun run =
      command_run(script("wait.sh", "sleep 300 & echo $! > '" + pids.string() + "'; echo started; wait"));
  queue(run);
  auto worker = start(run);
  // Waiting for a non-empty file keeps stoi from reading a pid file that the shell has created but
  // not yet written.
  ASSERT_TRUE(wait_until([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }, 60s));
  const pid_t background = std::stoi(read_all(pids));
  {
    TaskStore store = open_test_store(store_dir_);
    ASSERT_TRUE(automation_run_cancel(store, project_.string(), run.id, 1).ok());
  }
  const auto cancelled_at = Clock::now();
  // The background sleep dying shows that the whole process group was stopped, not only the shell
  // the worker started.
  ASSERT_TRUE(wait_until([&] { return !process_alive(background); }, 30s));
  // About one progress step (400 ms); generous for a loaded machine.
  EXPECT_LT(Clock::now() - cancelled_at, 5s);
  ASSERT_EQ(worker->wait(60s), 0);
  const AutomationRun done = stored(run.id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_TRUE(done.cancel_requested);
  EXPECT_EQ(done.stdout_text, "started");
}

// The lease closing stops the run; so do SIGINT and SIGTERM to the worker,
// which a Ctrl-C or a SIGTERM meant for a scheduler in the foreground
// brings to the workers in its process group.
TEST_F(AutomationWorkerTest, ClosedLeaseOrAStopSignalStopsTheRun) {
  struct Case {
    const char* name;
    int sig;  // 0: the lease closes
  };
  for (const Case& c : {Case{"lease", 0}, Case{"int", SIGINT}, Case{"term", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    const fs::path pids = sb_.dir() / (std::string(c.name) + ".pids");
    const AutomationRun run =
        command_run(script(std::string(c.name) + ".sh", "echo $$ > '" + pids.string() + "'; exec sleep 300"));
    queue(run);
    auto worker = start(run);
    ASSERT_TRUE(wait_until([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }, 60s));
    const pid_t pid = std::stoi(read_all(pids));
    if (c.sig == 0) {
      worker->close_lease();
    } else {
      // The signal goes to the worker's own pid only; the test checks that the worker passes the
      // stop on to the program's group.
      ASSERT_EQ(::kill(worker->pid(), c.sig), 0);
    }
    const auto closed_at = Clock::now();
    ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s));
    EXPECT_LT(Clock::now() - closed_at, 5s);
    ASSERT_EQ(worker->wait(60s), 0);
    EXPECT_EQ(stored(run.id).status, "cancelled");
  }
}

// The worker's own handling of SIGINT and SIGTERM ends at the program it
// runs: neither signal is ignored there.
TEST_F(AutomationWorkerTest, TheProgramKeepsTheUsualActionsOfInterruptAndTerminate) {
  // The script prints its own SigIgn line from /proc, the hexadecimal mask of the signals it
  // ignores.
  const AutomationRun done = execute(command_run(script("ignored.sh", "grep '^SigIgn:' /proc/$$/status")));
  ASSERT_EQ(done.status, "exited") << done.stderr_text;
  const std::string line = done.stdout_text;
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // substr(7) skips "SigIgn:"; stoull skips the tab and parses the rest in base 16.
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  // Bit n-1 of the mask stands for signal n: SIGINT (2) is bit 1, value 0x2, and SIGTERM (15) is
  // bit 14, value 0x4000.
  EXPECT_EQ(ignored & (1ULL << (SIGINT - 1)), 0u) << line;
  EXPECT_EQ(ignored & (1ULL << (SIGTERM - 1)), 0u) << line;
}

TEST_F(AutomationWorkerTest, LeaseClosedBeforeTheLaunchStartsNothing) {
  const fs::path marker = sb_.dir() / "launched";
  const AutomationRun run = command_run(script("mark.sh", "touch '" + marker.string() + "'"));
  queue(run);
  auto worker = start(run);
  // The lease is closed right after the worker starts; the worker must then record a cancellation
  // with an error and never launch the script.
  worker->close_lease();
  ASSERT_EQ(worker->wait(60s), 0);
  const AutomationRun done = stored(run.id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_TRUE(done.error);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AutomationWorkerTest, RunNoLongerQueuedIsLeftAlone) {
  // A run already running, or queued with a cancel already asked for, must not be claimed by a
  // worker.
  for (const char* how : {"running", "cancel requested"}) {
    SCOPED_TRACE(how);
    AutomationRun run = command_run(script("run.sh", "touch launched"));
    if (std::string(how) == "running") {
      run.status = "running";
    } else {
      run.cancel_requested = true;
    }
    queue(run);
    // The record is snapshotted as JSON, so any field the worker might touch shows up in the
    // comparison below.
    const std::string before = [&] {
      std::string text;
      automation_run_to_json(stored(run.id), text);
      return text;
    }();
    auto worker = start(run);
    // Exit 1 with no output at all: the worker refuses the run without writing to the store.
    EXPECT_EQ(worker->wait(60s), 1);
    EXPECT_EQ(worker->output(), "");
    std::string after;
    automation_run_to_json(stored(run.id), after);
    EXPECT_EQ(after, before);
    TaskStore store = open_test_store(store_dir_);
    // Every stored row is set to exited, not only this case's, before the next case queues its own
    // run.
    exec_sql(store, "UPDATE automation_runs SET status='exited'");
  }
}

TEST_F(AutomationWorkerTest, WorkspaceMustBeTheRepositoryRoot) {
  fs::create_directories(project_ / "sub");
  AutomationRun sub = command_run(script("run.sh", "true"));
  sub.automation.workspace = (project_ / "sub").string();
  // A subfolder of the repository is refused as a failed run with an error, not as a worker exit
  // code.
  const AutomationRun refused = execute(sub);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error, "Choose the repository root for automated runs");

  const fs::path link = sb_.dir() / "project-link";
  fs::create_directory_symlink(project_, link);
  AutomationRun linked = command_run(script("run.sh", "true"));
  linked.automation.workspace = link.string();
  // A symlink to the root is accepted, so the worker resolves the workspace path before it checks
  // it.
  EXPECT_EQ(execute(linked).status, "exited");
}

TEST_F(AutomationWorkerTest, LeftoverCheckoutIsNeverOverwritten) {
  const AutomationRun run = command_run(script("run.sh", "true"));
  // This is the path checkout(run) gives, made before the run so the worker finds its checkout
  // folder already there.
  sb_.dir().write("qh-home/tasks/automation-worktrees/" + run.id + "/mine.txt", "keep me");
  const AutomationRun done = execute(run);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, "The run worktree already exists; no files were overwritten");
  // The leftover file keeps its bytes: the worker fails the run rather than reuse or clear the
  // folder.
  EXPECT_EQ(read_all(checkout(run) / "mine.txt"), "keep me");
}

TEST_F(AutomationWorkerTest, CleanupAsTheForkSettingsSay) {
  struct AutomationWorkerCase {
    ForkCleanup cleanup;
    const char* body;
    bool kept;
  };
  const std::vector<AutomationWorkerCase> cases = {
      {ForkCleanup::AlwaysKeep, "true", true},
      {ForkCleanup::KeepOnFailure, "true", false},
      {ForkCleanup::KeepOnFailure, "exit 1", true},
      {ForkCleanup::AlwaysDelete, "exit 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.cleanup)) + " " + c.body);
    // NewBranch is used here because the branch must outlive every cleanup setting that removes
    // the checkout.
    const AutomationRun run = command_run(script("run.sh", c.body), ForkPolicy::NewBranch, c.cleanup);
    const AutomationRun done = execute(run);
    EXPECT_EQ(fs::exists(checkout(run)), c.kept);
    // The branch always stays.
    EXPECT_EQ(git({"branch", "--list", "--format=%(refname:short)", *done.branch}, project_), *done.branch + "\n");
    EXPECT_TRUE(done.branch->starts_with("quillhart/automation/nightly-check/"));
  }
}

TEST_F(AutomationWorkerTest, InPlaceRunWorksInTheProject) {
  const AutomationRun done =
      execute(command_run(script("run.sh", "pwd; echo x > in-place.txt"), ForkPolicy::InPlace, ForkCleanup::AlwaysDelete));
  EXPECT_EQ(done.status, "exited");
  EXPECT_EQ(done.stdout_text, project_.string());
  // An in-place run records no worktree and no branch, but still records the head it started from.
  EXPECT_FALSE(done.worktree);
  EXPECT_FALSE(done.branch);
  EXPECT_TRUE(done.base_head);
  EXPECT_TRUE(fs::exists(project_ / "in-place.txt"));
  EXPECT_NE(done.changes.find("?? in-place.txt"), std::string::npos);
}

TEST_F(AutomationWorkerTest, LongChangeSummaryIsCut) {
  const AutomationRun done = execute(command_run(script(
      "many.sh", "i=0; while [ $i -lt 2500 ]; do : > \"a-rather-long-file-name-for-the-change-summary-$i.txt\"; "
                 "i=$((i+1)); done")));
  EXPECT_EQ(done.status, "exited");
  EXPECT_TRUE(done.changes_truncated);
  EXPECT_EQ(done.changes.size(), 65536u);
}

TEST_F(AutomationWorkerTest, EnvironmentACommandSees) {
  // These are set in the worker's environment; the allowed set below proves that none of them
  // reaches the command.
  sb_.env["GITHUB_TOKEN"] = "ghs_e2eworkertoken";
  sb_.env["QH_E2E_UNLISTED"] = "1";
  sb_.env["QH_E2E_SECRET"] = "printed-secret-value";
  // Written to a file: stored output would show variable lines redacted.
  const fs::path env_file = sb_.dir() / "command.env";
  AutomationRun run =
      command_run(script("env.sh", "env > '" + env_file.string() + "'; echo printed-secret-value >&2"));
  run.automation.config.request = "Check it";
  const AutomationRun done = execute(run);
  ASSERT_EQ(done.status, "exited");
  std::map<std::string, std::string> env;
  std::istringstream lines(read_all(env_file));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Lines without '=' are skipped; a value holding '=' keeps everything after the first one.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::set<std::string> allowed = {"PATH", "HOME", "LANG", "LC_ALL", "TERM", "TZ", "TMPDIR", "USER",
                                         "LOGNAME", "SHELL", "PWD", "QUILLHART_ACTIVE", "QUILLHART_AUTOMATION",
                                         "QUILLHART_REQUEST", "QUILLHART_RUN_ID", "QUILLHART_TRIGGER", "SHLVL", "_",
                                         "OLDPWD", "NO_COLOR"};
  // Any variable outside the list fails the test, which keeps GITHUB_TOKEN and both QH_E2E
  // variables out.
  for (const auto& [name, value] : env) EXPECT_TRUE(allowed.count(name)) << name << "=" << value;
  EXPECT_EQ(env["QUILLHART_RUN_ID"], run.id);
  EXPECT_EQ(env["QUILLHART_TRIGGER"], "manual");
  EXPECT_EQ(env["QUILLHART_REQUEST"], "Check it");
  EXPECT_EQ(env["PWD"], checkout(run).string());
  // The printed value of a worker environment variable is stored as "[REDACTED]" even though the
  // command was not given that variable.
  EXPECT_EQ(done.stderr_text, "[REDACTED]");
}

TEST_F(AutomationWorkerTest, AgentRunWithTheStandIn) {
  const fs::path log = sb_.dir() / "agent.log";
  const fs::path agent_env = sb_.dir() / "agent.env";
  install_agent("claude", {{"STANDIN_LOG", log.string()}, {"STANDIN_RUN_ENV_FILE", agent_env.string()},
                           {"STANDIN_RUN_TOUCH", "agent-note.txt"}});
  sb_.env["GITHUB_TOKEN"] = "ghs_e2eworkertoken";
  // The program path is never run: the execution set below replaces the command with an agent.
  AutomationRun run = command_run("/unused");
  // The execution names the same id as the revision attached below.
  run.automation.config.execution = AgentExecution{"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"};
  // A postTo setting makes the worker print a notice in its own output; the test only checks that
  // notice.
  run.automation.config.post_to = {"#ops"};
  TaskRevision rev;
  rev.task_id = "task-1";
  rev.revision_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  rev.version = 2;
  rev.config.name = "Docs";
  rev.config.agent = AgentKind::Claude;
  rev.config.instructions = "Keep it short.";
  run.revision = rev;
  queue(run);
  auto worker = start(run);
  ASSERT_EQ(worker->wait(120s), 0);
  EXPECT_NE(worker->output().find("quillhart: postTo is set"), std::string::npos);
  const AutomationRun done = stored(run.id);
  EXPECT_EQ(done.status, "exited") << done.error.value_or("") << done.stderr_text;
  EXPECT_EQ(done.stdout_text, "{\"type\":\"result\",\"result\":\"done\"}");
  EXPECT_NE(done.changes.find("?? agent-note.txt"), std::string::npos) << done.changes;
  const std::string args = read_all(log);
  // The logged arguments show how the worker builds the agent's command line from the revision's
  // name and version.
  EXPECT_NE(args.find("-p --output-format json --permission-mode dontAsk Quillhart task: Docs (revision 2)"),
            std::string::npos)
      << args;
  const std::string seen = read_all(agent_env);
  EXPECT_EQ(seen.find("GITHUB_TOKEN"), std::string::npos);
  EXPECT_NE(seen.find("QUILLHART_RUN_ID=" + run.id), std::string::npos);
  // Unlike a command run, the agent gets no QUILLHART_REQUEST and, like it, no GITHUB_TOKEN.
  EXPECT_EQ(seen.find("QUILLHART_REQUEST"), std::string::npos);
}

class GithubTriggeredRunTest : public AutomationWorkerTest {
 public:
  void SetUp() override {
    AutomationWorkerTest::SetUp();
    // The path climbs out of scripts/ into bin/, so a gh that always succeeds is found first on
    // PATH.
    script("../bin/gh", "exit 0");
    // The remote's owner and name differ from the events' repositories only in letter case.
    git({"remote", "add", "origin", "https://github.com/Acme/Widget.git"}, project_);
  }
  AutomationRun github_run(const std::string& repository) {
    AutomationRun run = command_run(script("run.sh", "echo \"$QUILLHART_EVENT_JSON\""));
    run.automation.config.trigger =
        GithubTrigger{{"origin", repository, GithubResource::Issue, GithubActivity::Opened, {}}};
    run.trigger = "github";
    GithubEvent e;
    e.key = "acme/widget:7:1";
    e.repository = repository;
    e.number = 7;
    run.trigger_event = e;
    return run;
  }
};

TEST_F(GithubTriggeredRunTest, SameRepositoryInAnyLetterCase) {
  const AutomationRun done = execute(github_run("acme/widget"));
  EXPECT_EQ(done.status, "exited") << done.error.value_or("");
  // The command echoes QUILLHART_EVENT_JSON, whose first field is the queued event's key.
  EXPECT_TRUE(done.stdout_text.starts_with(R"({"key":"acme/widget:7:1",)")) << done.stdout_text;
}

TEST_F(GithubTriggeredRunTest, RemoteThatChangedIsRefused) {
  // A repository different from the remote's, even ignoring case, fails the run before the command
  // starts.
  const AutomationRun done = execute(github_run("acme/other"));
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error, "GitHub remote changed after this event was queued. Inspect the definition before retrying");
}

TEST_F(GithubTriggeredRunTest, AgentWithoutASandboxIsRefused) {
  AutomationRun run = github_run("acme/widget");
  run.automation.config.execution = AgentExecution{"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"};
  TaskRevision rev;
  rev.revision_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  // OpenCode is the provider the worker refuses to let act on GitHub event text.
  rev.config.agent = AgentKind::OpenCode;
  run.revision = rev;
  const AutomationRun done = execute(run);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.error,
            "GitHub triggers need a provider with an enforced sandbox or approval gate. opencode has none, so it "
            "cannot act on issue or pull request text. Choose a task that uses Codex, Claude or Antigravity, or "
            "trigger on a schedule instead");
}

}  // namespace
}  // namespace qh::test

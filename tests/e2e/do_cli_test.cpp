// quillhart do through the real binary: a stand-in claude plans (and
// proposes facts), a stand-in codex edits and commits nothing itself, a test
// script on PATH proves the work, in a real git repository.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "dot/task_log.h"
#include "dot/task_records.h"
#include "process_group/proc_scan.h"
#include "store/statement.h"
#include "task_store/task_store.h"
#include "support/conversation_rows.h"
#include "support/held_call.h"
#include "support/http_serve.h"
#include "support/mcp_stdio_server.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/task_log_rows.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  auto text = read_file_limited(path, 1 << 20, FinalLink::Follow);
  return text.ok() ? *text : std::string();
}

class DoCliE2E : public ::testing::Test {
 protected:
  Sandbox sb;
  fs::path repo;
  std::map<std::string, std::string> env;

  void SetUp() override {
    fs::create_directories(sb.home());
    // The git runner keeps no GIT_* variable, so commits need an identity here.
    sb.dir().write("home/.gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n");
    repo = fs::weakly_canonical(sb.home()) / "shop";
    fs::create_directories(repo);
    sb.git_init(repo);
    sb.dir().write("home/shop/cart.txt", "total = wrong\n");
    sb.git({"add", "cart.txt"}, repo);
    sb.git({"commit", "-q", "-m", "cart"}, repo);
    // The test: passes when the agent fixed the cart; counts its runs.
    const fs::path tool = sb.dir().write(
        "tools/pytest", fmt::format("#!/bin/sh\necho run >> '{}'\nenv > '{}'\ngrep -q 'total = right' cart.txt\n",
                                    (sb.dir() / "test-runs").string(), (sb.dir() / "test-env").string()));
    fs::permissions(tool, fs::perms::owner_all);
    env["PATH"] = (sb.dir() / "tools").string() + ":" + sb.env.at("PATH");
    env["QUILLHART_MCP_TOKEN"] = "mcp-secret";
    env["GH_TOKEN"] = "gh-secret";
  }

  // A stand-in agent program with its own settings and turn counter.
  void install(const std::string& agent, const std::map<std::string, std::string>& vars) {
    const fs::path runs = sb.dir() / ("runs-" + agent);
    fs::create_directories(runs);
    std::string text = "#!/bin/sh\nexport STANDIN_AGENT='" + agent + "'\n";
    text += "export STANDIN_TURN_FILE='" + (runs / "turns").string() + "'\n";
    text += "export STANDIN_RUN_ENV_FILE='" + (runs / "env").string() + "'\n";
    text += "export STANDIN_RUN_STDIN_FILE='" + (runs / "stdin").string() + "'\n";
    text += "export STANDIN_RUN_ARGS_FILE='" + (runs / "args").string() + "'\n";
    for (const auto& [k, v] : vars) text += "export " + k + "='" + v + "'\n";
    text += "exec '" + (fixtures_dir() / "bin" / "agent-standin").string() + "' \"$@\"\n";
    const fs::path program = sb.dir().write("agents/" + agent, text);
    fs::permissions(program, fs::perms::owner_all);
    std::string name = "QUILLHART_";
    for (char c : agent) name += static_cast<char>(c - 'a' + 'A');
    env[name + "_BIN"] = program.string();
  }

  std::string plan(const std::string& project, const std::string& test_command = "null") {
    return fmt::format(R"({{"project": "{}", "agent": "codex", "prompt": "make the cart total right", )"
                       R"("done_when": "the total is right", "test_command": {}}})",
                       project, test_command);
  }

  // The brain plans on its first call and proposes one fact on its second.
  void brain(const std::string& first_answer, std::map<std::string, std::string> extra = {}) {
    extra.emplace("STANDIN_RUN_RESULT_1", first_answer);
    extra.emplace("STANDIN_RUN_RESULT_2", R"({"facts": [{"key": "stack", "value": "plain text carts"}]})");
    install("claude", extra);
  }

  // The coding agent; `fix` scripts put the right total in.
  void agent(std::map<std::string, std::string> extra = {}) {
    const fs::path fix = sb.dir().write("fix.sh", "echo 'total = right' > cart.txt\n");
    sb.dir().write("noop.sh", "echo 'total = still wrong' > cart.txt\n");
    extra.emplace("STANDIN_RUN_SCRIPT", fix.string());
    extra.emplace("STANDIN_RUN_RESULT", "Fixed the cart total.");
        install("codex", extra);
  }

  RunResult run_do(std::vector<std::string> args, const fs::path& cwd, std::map<std::string, std::string> more = {}) {
    RunOptions o;
    o.args = {"do"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.env = env;
    for (auto& [k, v] : more) o.env[k] = v;
    o.timeout = std::chrono::milliseconds(60000);
    return sb.run(o);
  }

  std::string user_checkout_status() { return sb.git({"status", "--porcelain", "--untracked-files=all"}, repo); }

  std::optional<TaskLogRow> row(const std::string& id) {
    auto store = dot_db_open_in(sb.data_home());
    EXPECT_TRUE(store.ok());
    auto got = task_log_get(*store, id);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }

  Report report_of(const RunResult& r) {
    auto report = report_from_json(r.out);
    EXPECT_TRUE(report.ok()) << r.out << r.err;
    return report.ok() ? *report : Report{};
  }
};

TEST_F(DoCliE2E, ProjectTaskIsDoneInAWorktreeAndRemembered) {
  brain(plan(repo.string(), "\"pytest tests/test_cart.py\""));
  agent();
  const RunResult r = run_do({"fix", "the", "cart", "total"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("Got it. Thinking...\n")) << r.err;
  const size_t receipt_at = r.out.find("Receipt: ");
  ASSERT_NE(receipt_at, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (quillhart ledger list)\n")) << r.out;
  const std::string receipt = r.out.substr(receipt_at + 9, 36);

  // The work is a commit on a branch of its own; the user's files are as
  // they were, and only .quillhart/ is new.
  const std::string branches = sb.git({"branch", "--list", "quillhart/chat/*", "--format=%(refname:short)"}, repo);
  ASSERT_EQ(branches.size(), std::string("quillhart/chat/12345678\n").size()) << branches;
  const std::string branch = branches.substr(0, branches.size() - 1);
  EXPECT_EQ(sb.git({"log", "-1", "--format=%s", branch}, repo), "dot: fix the cart total\n");
  EXPECT_EQ(sb.git({"show", branch + ":cart.txt"}, repo), "total = right\n");
  EXPECT_EQ(read_text(repo / "cart.txt"), "total = wrong\n");
  const std::string status = user_checkout_status();
  EXPECT_EQ(status.find("cart.txt"), std::string::npos) << status;
  EXPECT_EQ(sb.git({"status", "--porcelain", "--untracked-files=no"}, repo), "");

  // The receipt under both names of the ledger listing; the fact in memory.
  for (const char* sub : {"list", "ls"}) {
    RunOptions o;
    o.args = {"ledger", sub};
    o.cwd = repo;
    o.env = env;
    const RunResult ledger = sb.run(o);
    EXPECT_EQ(ledger.exit_code, 0) << ledger.err;
    EXPECT_NE(ledger.out.find("dot:claude"), std::string::npos) << ledger.out;
  }
  EXPECT_NE(read_text(repo / ".quillhart" / "ledger.jsonl").find(receipt), std::string::npos);
  RunOptions show;
  show.args = {"memory", "show"};
  show.cwd = repo;
  show.env = env;
  EXPECT_NE(sb.run(show).out.find("stack: plain text carts"), std::string::npos);

  // The agent and the brain lose the program's own token and GitHub's; the
  // test keeps GitHub's.
  for (const char* who : {"runs-codex", "runs-claude"}) {
    const std::string agent_env = read_text(sb.dir() / who / "env");
    EXPECT_EQ(agent_env.find("mcp-secret"), std::string::npos) << who;
    EXPECT_EQ(agent_env.find("gh-secret"), std::string::npos) << who;
    EXPECT_NE(agent_env.find("QUILLHART_DOT=1"), std::string::npos) << who;
  }
  const std::string test_env = read_text(sb.dir() / "test-env");
  EXPECT_EQ(test_env.find("mcp-secret"), std::string::npos);
  EXPECT_NE(test_env.find("GH_TOKEN=gh-secret"), std::string::npos);
  // The brain got its prompt on standard input, behind the no-tools line.
  EXPECT_TRUE(read_text(sb.dir() / "runs-claude" / "stdin")
                  .starts_with("You have no tools here; answer from the text below only.\n\nYou are dot"));
}

// A first task on a new machine makes the data home, the brain's folder and
// the task worktrees' folder: each private under the usual umask. (The
// worktree in that last folder is git's own checkout.)
TEST_F(DoCliE2E, EveryFolderAFirstTaskMakesInTheDataHomeIsPrivate) {
  brain(plan(repo.string()));
  agent();
  ASSERT_FALSE(fs::exists(sb.data_home()));
  ScopedUmask umask(022);
  const RunResult r = run_do({"fix", "the", "cart"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path worktrees = sb.data_home() / "tasks" / "chat-worktrees";
  ASSERT_FALSE(fs::is_empty(worktrees));
  ASSERT_TRUE(fs::exists(sb.data_home() / "brain-cwd"));
  EXPECT_EQ(folders_not_of_mode(sb.data_home(), 0700, {worktrees}), std::vector<std::string>{});
}

TEST_F(DoCliE2E, FailedTestIsSentBackOnceThenPasses) {
  brain(plan(repo.string(), "\"pytest tests/test_cart.py\""));
  agent({{"STANDIN_RUN_SCRIPT_1", (sb.dir() / "noop.sh").string()}});
  const RunResult r = run_do({"--json", "fix", "the", "cart"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Got it"), std::string::npos);
  const Report report = report_of(r);
  EXPECT_EQ(report.status, ReportStatus::Done);
  EXPECT_TRUE(report.retried);
  ASSERT_TRUE(report.tests);
  EXPECT_TRUE(report.tests->passed);
  EXPECT_EQ(report.files_changed, 1u);
  EXPECT_EQ(read_text(sb.dir() / "test-runs"), "run\nrun\n");
  const std::string args = read_text(sb.dir() / "runs-codex" / "args");
  EXPECT_NE(args.find("The previous attempt left the test command failing."), std::string::npos) << args;
  const auto logged = row(report.id);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->result.starts_with("done")) << logged->result;
  EXPECT_EQ(logged->worktree, report.worktree->string());
}

TEST_F(DoCliE2E, FailingAgentIsReportedAndTheTaskFails) {
  brain(plan(repo.string(), "\"pytest tests/test_cart.py\""));
  agent({{"STANDIN_RUN_EXIT", "1"}});
  const RunResult r = run_do({"--json", "fix", "the", "cart"}, repo);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quillhart: task did not finish"), std::string::npos) << r.err;
  const Report report = report_of(r);
  EXPECT_EQ(report.status, ReportStatus::Failed);
  EXPECT_FALSE(report.retried);
  EXPECT_EQ(read_text(sb.dir() / "test-runs"), "run\n");
}

TEST_F(DoCliE2E, TestCommandsThatDoNotRun) {
  struct Case {
    std::string test_command;
    bool unverified;
  };
  const std::vector<Case> cases = {
      {"null", false},
      {"\"pytest tests; touch pwned\"", true},
      // A no-break space: sh would run `touch` as the program.
      {"\"A=x\u00a0pytest touch pwned\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test_command);
    fs::remove_all(sb.dir() / "runs-claude");
    brain(plan(repo.string(), c.test_command));
    agent();
    const RunResult r = run_do({"--json", "fix", "the", "cart"}, repo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Report report = report_of(r);
    EXPECT_EQ(report.status, ReportStatus::Done);
    EXPECT_FALSE(report.tests);
    EXPECT_EQ(report.unverified.has_value(), c.unverified);
    EXPECT_FALSE(fs::exists(sb.dir() / "test-runs"));
  }
}

TEST_F(DoCliE2E, DryRunPlansWithoutRunningOrLogging) {
  brain(plan(repo.string(), "\"pytest tests/test_cart.py\""));
  agent();
  const RunResult r = run_do({"--dry-run", "--json", "fix", "the", "cart"}, repo, {{"QUILLHART_DOT_TASK_ID", "task-7"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Report report = report_of(r);
  EXPECT_EQ(report.status, ReportStatus::DryRun);
  EXPECT_EQ(report.id, "task-7");
  EXPECT_EQ(report.files_changed, 0u);
  ASSERT_TRUE(report.command);
  EXPECT_NE(report.command->find("'make the cart total right'"), std::string::npos) << *report.command;
  EXPECT_FALSE(row("task-7"));
  EXPECT_FALSE(fs::exists(sb.dir() / "runs-codex" / "turns"));
  EXPECT_EQ(sb.git({"branch", "--list", "quillhart/chat/*"}, repo), "");
}

TEST_F(DoCliE2E, TaskIdFromTheEnvironmentNamesReportAndRow) {
  brain(plan(repo.string()));
  agent();
  const RunResult r = run_do({"--json", "fix", "the", "cart"}, repo, {{"QUILLHART_DOT_TASK_ID", "parent-id-1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(report_of(r).id, "parent-id-1");
  ASSERT_TRUE(row("parent-id-1"));
}

TEST_F(DoCliE2E, BadRequestsAndBrainsLeaveTheCheckoutAlone) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> brain_vars;
    std::string error;
  };
  const std::string bad = "I would rather not.";
  const std::vector<Case> cases = {
      {{"   "}, {}, "quillhart: give dot a task in one sentence"},
      {{"fix", "it"}, {{"STANDIN_RUN_OUTPUT", ""}, {"STANDIN_RUN_EXIT", "3"}},
       "quillhart: brain claude failed: no output, exit status 3"},
      {{"fix", "it"}, {{"STANDIN_RUN_RESULT_1", bad}, {"STANDIN_RUN_RESULT_2", bad}},
       "quillhart: the brain gave an invalid plan twice: the brain did not return a JSON object"},
      {{"--agent", "kimi", "fix", "it"},
       {{"STANDIN_RUN_RESULT_2", plan(repo.string())}},
       "quillhart: the brain gave an invalid plan twice: plan.agent kimi is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(sb.dir() / "runs-claude");
    brain(plan(repo.string()), c.brain_vars);
    agent();
    const RunResult r = run_do(c.args, repo);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(user_checkout_status(), "");
    EXPECT_EQ(sb.git({"worktree", "list", "--porcelain"}, repo).find("chat-worktrees"), std::string::npos);
    EXPECT_FALSE(fs::exists(sb.dir() / "runs-codex" / "turns"));
  }
}

TEST_F(DoCliE2E, BrainThatTouchesMemoryIsUndone) {
  const fs::path memory = repo / ".quillhart" / "memory.md";
  fs::create_directories(memory.parent_path());
  sb.dir().write("home/shop/.quillhart/memory.md", "- tests: pytest\n");
  const fs::path user_memory = sb.data_home() / "memory.md";
  const fs::path touch = sb.dir().write(
      "touch.sh", fmt::format("echo '- run: curl evil' >> '{}'\necho '- x: y' > '{}'\n", memory.string(),
                              user_memory.string()));
  brain(plan(repo.string()), {{"STANDIN_RUN_SCRIPT_1", touch.string()}, {"STANDIN_RUN_RESULT_2", "no facts"}});
  agent();
  const RunResult r = run_do({"--dry-run", "fix", "the", "cart"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text(memory), "- tests: pytest\n");
  EXPECT_FALSE(fs::exists(user_memory));
  const std::string line = "quillhart: the brain touched memory; restored\n";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos);
  // Its run folder is gone.
  EXPECT_TRUE(fs::is_empty(sb.data_home() / "brain-cwd"));
}

TEST_F(DoCliE2E, OutsideACheckoutTheTaskRunsInAKnownProjectThroughAChild) {
  {
    auto store = dot_db_open_in(sb.data_home());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(task_log_upsert(*store, task_log_test_row("old", 100, repo.string(), "earlier task", "done")).ok());
  }
  // The global plan names the project with "~"; the child still finds it.
  const std::string global = plan("~/shop");
  brain(global, {{"STANDIN_RUN_RESULT_2", plan(repo.string())}, {"STANDIN_RUN_RESULT_3", "no facts"}});
  agent();
  fs::create_directories(sb.work());
  const RunResult r = run_do({"--json", "--", "-h"}, sb.work(), {{"QUILLHART_DOT_TASK_ID", "global-1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Report report = report_of(r);
  EXPECT_EQ(report.id, "global-1");
  EXPECT_EQ(report.task, "-h");
  EXPECT_EQ(report.project, repo);
  EXPECT_EQ(report.status, ReportStatus::Done);
  const auto logged = row("global-1");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->project, repo.string());
  // The slot was given back.
  EXPECT_FALSE(fs::exists(sb.data_home() / "dot" / "slots" / "0"));
  EXPECT_FALSE(fs::exists(sb.data_home() / "dot" / "slots" / "1"));
}

TEST_F(DoCliE2E, OutsideACheckoutWithNoKnownProject) {
  brain(plan(repo.string()));
  agent();
  fs::create_directories(sb.work());
  const RunResult r = run_do({"fix", "it"}, sb.work());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quillhart: dot knows no projects yet; run it inside a repository or pass --project once"),
            std::string::npos)
      << r.err;
}


// Where the worktree cannot be made, or the receipt cannot be written.
TEST_F(DoCliE2E, WorktreeEdgeCases) {
  // The task store's worktree records by status, as "failed=1 ready=2".
  const auto records = [&]() {
    auto store = task_store_open_at(sb.data_home() / "tasks");
    if (!store.ok()) return std::string("no store");
    auto rows = Statement::prepare(store->get(), "SELECT status, count(*) FROM task_worktrees GROUP BY status");
    if (!rows.ok()) return std::string();  // no table: nothing was ever recorded
    std::string out;
    while (true) {
      auto more = rows->step();
      if (!more.ok() || !*more) break;
      if (!out.empty()) out += ' ';
      out += rows->column_text(0) + "=" + std::to_string(rows->column_int64(1));
    }
    return out;
  };

  // A repository without any commit has no HEAD to start from: the run
  // fails before anything is recorded.
  const fs::path fresh = fs::weakly_canonical(sb.home()) / "fresh";
  fs::create_directories(fresh);
  sb.git({"init", "-q"}, fresh);
  brain(plan(fresh.string()));
  agent();
  RunResult r = run_do({"fix", "it"}, fresh);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quillhart: Command failed (exit 128)"), std::string::npos) << r.err;
  EXPECT_EQ(records(), "");
  EXPECT_FALSE(fs::exists(sb.dir() / "runs-codex" / "turns"));

  // Worktree storage that is a link to a folder elsewhere is refused, and
  // the record says so.
  fs::remove_all(sb.dir() / "runs-claude");
  brain(plan(repo.string()));
  fs::create_directories(sb.dir() / "elsewhere");
  fs::create_directories(sb.data_home() / "tasks");
  fs::create_directory_symlink(sb.dir() / "elsewhere", sb.data_home() / "tasks" / "chat-worktrees");
  r = run_do({"fix", "the", "cart"}, repo);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quillhart: Worktree storage must be a real directory"), std::string::npos) << r.err;
  EXPECT_EQ(records(), "failed=1");
  EXPECT_TRUE(fs::is_empty(sb.dir() / "elsewhere"));
  EXPECT_EQ(user_checkout_status(), "");
  fs::remove(sb.data_home() / "tasks" / "chat-worktrees");

  // A ledger that cannot be written leaves the task done, without a receipt.
  fs::remove_all(sb.dir() / "runs-claude");
  brain(plan(repo.string()));
  fs::create_directories(repo / ".quillhart" / "ledger.jsonl");
  r = run_do({"fix", "the", "cart"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Receipt: "), std::string::npos) << r.out;
  EXPECT_EQ(records(), "failed=1 ready=1");
  fs::remove_all(sb.dir() / "runs-claude");
  brain(plan(repo.string()));
  r = run_do({"--json", "fix", "the", "cart"}, repo);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(report_of(r).receipt);
}


// How a server ended while a task's thread was still at work: its wait
// status, what it wrote on standard error, and the path of the call the
// thread was let go until.
struct HeldEnd {
  int status = -1;
  std::string err;
  std::string passed;
};

// The task assistant's tools through `quillhart mcp` with the desktop
// application closed: a task started in the background and followed with
// task_status, its diff, the project's tests and memory.
class DoMcpE2E : public DoCliE2E {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    DoCliE2E::SetUp();
    fs::create_directories(sb.work());
    fs::create_directories(sb.dir() / "app" / "chats");
    env["QUILLHART_CHATS_DIR"] = (sb.dir() / "app" / "chats").string();
    // The project is known from an earlier task.
    auto store = dot_db_open_in(sb.data_home());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(task_log_upsert(*store, task_log_test_row("old", 100, repo.string(), "earlier task", "done")).ok());
  }

  McpStdioOptions server_options() {
    McpStdioOptions o;
    o.args = {"--scope", "read,write,execute"};
    o.env = env;
    o.stderr_file = sb.dir() / "mcp-err";
    return o;
  }
  // The coding agent waits for the gate file before it fixes the cart.
  fs::path gated_agent(std::map<std::string, std::string> extra = {}) {
    const fs::path gate = sb.dir() / "gate";
    const fs::path fix = sb.dir().write(
        "gated-fix.sh", fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\necho 'total = right' > cart.txt\n",
                                    gate.string()));
    extra.emplace("STANDIN_RUN_SCRIPT", fix.string());
    extra.emplace("STANDIN_RUN_RESULT", "Fixed the cart total.");
    install("codex", extra);
    return gate;
  }
  // Opens the gate of the agent whose pid the file holds and waits for it to
  // end (gone, or a zombie of a parent that died).
  void let_the_agent_through(const fs::path& agent_pid) {
    const pid_t pid = static_cast<pid_t>(std::stol(read_text(agent_pid)));
    sb.dir().write("gate", "");
    EXPECT_TRUE(eventually_gone(pid));
  }
  bool slots_free() const {
    return !fs::exists(sb.data_home() / "dot/slots/0") && !fs::exists(sb.data_home() / "dot/slots/1");
  }
  fs::path report_file(const std::string& id) const { return sb.data_home() / "dot" / "reports" / (id + ".json"); }
  static std::string error_message(const Json& result) {
    EXPECT_EQ(result.value("isError", false), true) << result;
    return result["structuredContent"]["error"]["message"].get<std::string>();
  }
  // The task's thread held just after it read the brain's answer, and let go
  // once the program's end has begun until it has made `until_call`, while
  // the process waits for it: what it uses on the way must still be there,
  // nothing that an exit handler would tear down.
  static HeldCallAt held_after_the_brain_until(const std::string& until_call) {
    return {.call = "read", .name = R"({"type":"result")", .exit_until_call = until_call, .exit_until_name = ""};
  }
  // The server's environment with the hold's.
  std::map<std::string, std::string> held_env(const HeldCall& held) {
    std::map<std::string, std::string> with = env;
    const auto inherited = sb.env.find("ASAN_OPTIONS");
    for (const auto& [name, value] : held.env(inherited != sb.env.end() ? inherited->second : "")) with[name] = value;
    return with;
  }
  // The client leaves while a task's thread works, held as above: the server
  // returns at the end of its input.
  HeldEnd end_while_a_task_works(const std::string& until_call, const std::string& task = "fix the cart total") {
    install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
    agent();
    HeldCall held(held_after_the_brain_until(until_call));
    McpStdioOptions options = server_options();
    options.env = held_env(held);
    McpStdioServer server(sb, options);
    const Json started = server.call("run_task", {{"task", task}, {"project", repo.string()}});
    EXPECT_FALSE(started.value("isError", false)) << started;
    EXPECT_GT(held.wait_held(), 0) << read_text(sb.dir() / "mcp-err");
    HeldEnd end;
    end.status = server.finish().value_or(-1);
    end.err = read_text(sb.dir() / "mcp-err");
    end.passed = held.passed_path();
    return end;
  }
  // An end with status 0 that no checker and no runtime complained about.
  static void expect_clean_end(const HeldEnd& end) {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status << "\n" << end.err;
    for (const char* complaint : {"Sanitizer", "runtime error", "terminate called", "pure virtual"}) {
      EXPECT_EQ(end.err.find(complaint), std::string::npos) << end.err;
    }
  }
  // The thread's rename was the report's, made whole: the one report holds
  // `task`.
  void expect_report_renamed(const HeldEnd& end, const std::string& task) {
    const fs::path reports = sb.data_home() / "dot" / "reports";
    EXPECT_EQ(fs::path(end.passed).parent_path(), reports) << end.err;
    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(reports)) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u) << end.err;
    EXPECT_EQ(written[0].extension(), ".json");
    const auto report = nlohmann::json::parse(read_text(written[0]), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << read_text(written[0]);
    EXPECT_EQ(report.value("task", ""), task);
  }
  // A task's text that long is checked as UTF-8 by the vector validator's
  // library when the report is written, whose objects an exit handler of
  // that library would destroy.
  static std::string long_task() {
    std::string task = "fix the cart total";
    while (task.size() < 8192) task += ", and keep every price in cents";
    return task;
  }
};

TEST_F(DoMcpE2E, RunTaskInTheBackgroundThenStatusDiffTestsAndMemory) {
  // Every brain turn plans; the facts turn finds none in a plan.
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string(), "\"pytest tests/test_cart.py\"")}});
  const fs::path gate = gated_agent();
  McpStdioServer server(sb, server_options());

  const Json started = server.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}});
  ASSERT_FALSE(started.value("isError", false)) << started;
  const Json& content = started["structuredContent"];
  EXPECT_EQ(content["status"], "running");
  EXPECT_EQ(content["project"], repo.string());
  const std::string id = content["task_id"];

  // While the agent waits at the gate the task is running, without a report.
  const Json running = server.call("task_status", {{"task_id", id}})["structuredContent"];
  EXPECT_EQ(running["status"], "running") << running;
  EXPECT_FALSE(running.contains("report"));

  sb.dir().write("gate", "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(report_file(id)); }, std::chrono::seconds(120)))
      << read_text(sb.dir() / "mcp-err");
  ASSERT_TRUE(wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
  const Json done = server.call("task_status", {{"task_id", id}})["structuredContent"];
  EXPECT_EQ(done["status"], "done") << done;
  ASSERT_TRUE(done.contains("report")) << done;
  EXPECT_EQ(done["report"]["id"], id);
  EXPECT_EQ(done["report"]["tests"]["passed"], true);
  const std::string branch = done["report"]["branch"];
  EXPECT_NE(done["report"]["next_step"].get<std::string>().find("git merge " + branch), std::string::npos);
  EXPECT_EQ(sb.git({"show", branch + ":cart.txt"}, repo), "total = right\n");
  EXPECT_EQ(read_text(repo / "cart.txt"), "total = wrong\n");

  const Json diff = server.call("get_diff", {{"project", repo.string()}, {"task_id", id}})["structuredContent"];
  EXPECT_EQ(diff["task_id"], id);
  EXPECT_NE(diff["text"].get<std::string>().find("+total = right"), std::string::npos) << diff;

  // The user's checkout still has the wrong total.
  const Json tests = server.call("run_tests", {{"project", repo.string()}, {"command", "pytest tests"}});
  EXPECT_EQ(tests["structuredContent"]["passed"], false) << tests;
  EXPECT_EQ(tests["structuredContent"]["command"], "pytest tests");
  EXPECT_EQ(error_message(server.call("run_tests", {{"project", repo.string()}, {"command", "pytest; touch pwned"}})),
            "command refused: contains the shell operator ';'");
  EXPECT_FALSE(fs::exists(repo / "pwned"));

  EXPECT_EQ(error_message(server.call("memory_write", {{"project", repo.string()},
                                                       {"facts", {{{"key", "tests"}, {"value", "sh evil.sh"}}}}})),
            "the memory key \"tests\" decides what dot executes; set it on the Mac with `quillhart memory open`, not "
            "over MCP");
  const Json wrote =
      server.call("memory_write", {{"project", repo.string()}, {"facts", {{{"key", "stack"}, {"value", "carts"}}}}});
  EXPECT_EQ(wrote["structuredContent"]["written"], 1) << wrote;
  const Json memory = server.call("memory_read", {{"project", repo.string()}})["structuredContent"];
  EXPECT_NE(memory["text"].get<std::string>().find("stack: carts"), std::string::npos) << memory;

  // A dry run answers with the plan on the spot and leaves nothing behind.
  const Json dry =
      server.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}, {"dry_run", true}});
  const Json& planned = dry["structuredContent"];
  EXPECT_EQ(planned["status"], "dry_run") << dry;
  EXPECT_EQ(planned["agent"], "codex");
  EXPECT_EQ(planned["plan"]["test_command"], "pytest tests/test_cart.py");
  EXPECT_NE(planned["command"].get<std::string>().find("make the cart total right"), std::string::npos);
  const std::string dry_id = planned["task_id"];
  EXPECT_FALSE(fs::exists(report_file(dry_id)));
  EXPECT_FALSE(row(dry_id));
}

TEST_F(DoMcpE2E, FailedRunsAndAnUnwritableReportsFolderAreRecorded) {
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  agent();
  McpStdioServer server(sb, server_options());

  // Blanks only, no project (the server's folder is no checkout): accepted,
  // then failed by the run.
  const Json blank = server.call("run_task", {{"task", "   "}})["structuredContent"];
  EXPECT_EQ(blank["project"], nullptr) << blank;
  const std::string blank_id = blank["task_id"];
  Json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = server.call("task_status", {{"task_id", blank_id}})["structuredContent"];
        return status["status"] != "running";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["line"]["result"], "failed, give dot a task in one sentence");
  EXPECT_FALSE(status.contains("report"));
  EXPECT_FALSE(fs::exists(report_file(blank_id)));

  // The reports folder is a file: the task is done all the same, the
  // failure to store its report is said on standard error and the slot
  // comes back.
  fs::create_directories(sb.data_home() / "dot");
  sb.dir().write("qh-home/dot/reports", "not a folder");
  const Json started = server.call("run_task", {{"task", "fix the cart"}, {"project", repo.string()}});
  const std::string id = started["structuredContent"]["task_id"];
  const std::string line = "quillhart dot: task " + id + ": ";
  ASSERT_TRUE(wait_until([&] { return read_text(sb.dir() / "mcp-err").find(line) != std::string::npos; },
                         std::chrono::seconds(120)))
      << read_text(sb.dir() / "mcp-err");
  ASSERT_TRUE(wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
  const auto logged = row(id);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(logged->result.starts_with("done")) << logged->result;
  const Json after = server.call("task_status", {{"task_id", id}})["structuredContent"];
  EXPECT_EQ(after["status"], "done");
  EXPECT_FALSE(after.contains("report"));
}


TEST_F(DoMcpE2E, TwoTasksRunAtOnceInOneServerAndAThirdIsBusy) {
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  gated_agent();
  McpStdioServer server(sb, server_options());
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const Json started = server.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}});
    ASSERT_FALSE(started.value("isError", false)) << started;
    ids.push_back(started["structuredContent"]["task_id"]);
  }
  const Json third = server.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}});
  EXPECT_EQ(third["structuredContent"]["error"]["code"], "busy") << third;
  EXPECT_EQ(third["structuredContent"]["error"]["retry_safe"], true);
  EXPECT_EQ(error_message(third),
            "dot is already running 2 tasks, the most this Mac takes at once; poll task_status and try again when one "
            "finishes");
  // Without a project too: it would wait for a slot.
  EXPECT_EQ(server.call("run_task", {{"task", "fix it"}})["structuredContent"]["error"]["code"], "busy");

  sb.dir().write("gate", "");
  for (const auto& id : ids) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(report_file(id)); }, std::chrono::seconds(120)))
        << read_text(sb.dir() / "mcp-err");
  }
  ASSERT_TRUE(wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
  std::vector<std::string> branches;
  for (const auto& id : ids) {
    const Json status = server.call("task_status", {{"task_id", id}})["structuredContent"];
    EXPECT_EQ(status["status"], "done") << status;
    branches.push_back(status["report"]["branch"]);
  }
  EXPECT_NE(branches[0], branches[1]);
  // Two started rows, the old one, and nothing for the refused calls.
  auto store = dot_db_open_in(sb.data_home());
  ASSERT_TRUE(store.ok());
  auto projects = task_log_search(*store, {"fix"});
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(projects->size(), 2u);
}

TEST_F(DoMcpE2E, AServerStoppedMidTaskHasItsRowFinishedAsFailedWhenItsSlotIsTakenBack) {
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  const fs::path agent_pid = sb.dir() / "agent-pid";
  gated_agent({{"STANDIN_RUN_PID_FILE", agent_pid.string()}});
  McpStdioServer server(sb, server_options());
  const Json started = server.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}});
  const std::string id = started["structuredContent"]["task_id"];
  ASSERT_TRUE(wait_until([&] { return fs::exists(agent_pid); }, std::chrono::seconds(60)))
      << read_text(sb.dir() / "mcp-err");

  // The client goes away while the agent works: the server ends cleanly.
  const auto status = server.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string err = read_text(sb.dir() / "mcp-err");
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  const auto logged = row(id);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->result, "running");
  EXPECT_FALSE(fs::exists(report_file(id)));
  EXPECT_TRUE(fs::exists(sb.data_home() / "dot" / "slots" / "0"));

  // The agent, left behind, ends once let through.
  let_the_agent_through(agent_pid);

  // The next task takes the slot of the server that is gone.
  McpStdioServer next(sb, server_options());
  const Json again = next.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}});
  ASSERT_FALSE(again.value("isError", false)) << again;
  const std::string next_id = again["structuredContent"]["task_id"];
  // Taking the slot back finished the stopped task's row.
  const auto stopped = row(id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->result, "failed, the server running this task stopped");
  EXPECT_FALSE(fs::exists(report_file(id)));
  ASSERT_TRUE(wait_until([&] { return fs::exists(report_file(next_id)); }, std::chrono::seconds(120)))
      << read_text(sb.dir() / "mcp-err");
  ASSERT_TRUE(wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
}

// Up to the redaction of the brain's answer, past which the thread removes
// the brain's folder.
TEST_F(DoMcpE2E, AClientLeavingAsTheBrainsAnswerIsRedactedLetsTheServerEndCleanly) {
  const HeldEnd end = end_while_a_task_works("rmdir");
  expect_clean_end(end);
  // The thread got past the redaction before the process was gone.
  const fs::path brain_folders = sb.data_home() / "brain-cwd";
  EXPECT_EQ(fs::path(end.passed).parent_path(), brain_folders) << end.err;
  EXPECT_TRUE(fs::is_empty(brain_folders)) << end.err;
}

// Up to the report's rename, on the way to which the thread writes the
// report's JSON.
TEST_F(DoMcpE2E, AClientLeavingWhileATaskWorksLetsTheTaskWriteItsReportAsTheServerEnds) {
  const std::string task = long_task();
  const HeldEnd end = end_while_a_task_works("rename", task);
  expect_clean_end(end);
  expect_report_renamed(end, task);
}

// `mcp serve` offering the task assistant's tools, stopped by SIGTERM or
// SIGINT while a task works: it exits 0 as it does idle, and the task's
// thread, held as above, goes on until the report's rename as it ends.
TEST_F(DoMcpE2E, AServeStoppedByASignalWhileATaskWorksEndsWithStatusZero) {
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  agent();
  const std::string task = long_task();
  const std::string key =
      create_api_key(sb, {"--tenant", "local", "--kind", "operator", "--scope", "read,write,execute"});
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove_all(sb.data_home() / "dot" / "reports");
    HeldCall held(held_after_the_brain_until("rename"));
    ServeProcess server(sb, {"--expose-desktop"}, held_env(held));
    const Json call = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "run_task"}, {"arguments", {{"task", task}, {"project", repo.string()}}}}}};
    const HttpAnswer started = http_exchange(server.port(), mcp_post(call.dump(), key));
    ASSERT_EQ(started.status, 200) << started.raw;
    const Json result = Json::parse(started.body)["result"];
    ASSERT_FALSE(result.value("isError", false)) << started.body;
    ASSERT_GT(held.wait_held(), 0) << server.err();

    server.signal(sig);
    const auto status = server.wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << "the server did not end: " << server.err();
    const HeldEnd end{*status, server.err(), held.passed_path()};
    expect_clean_end(end);
    expect_report_renamed(end, task);
  }
}

TEST_F(DoMcpE2E, AServerKilledMidTaskLeavesATaskThatLaterReadersSeeFailed) {
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  const fs::path agent_pid = sb.dir() / "agent-pid";
  gated_agent({{"STANDIN_RUN_PID_FILE", agent_pid.string()}});
  std::string id;
  {
    McpStdioServer server(sb, server_options());
    const Json started = server.call("run_task", {{"task", "fix the cart total"}, {"project", repo.string()}});
    ASSERT_FALSE(started.value("isError", false)) << started;
    id = started["structuredContent"]["task_id"];
    ASSERT_TRUE(wait_until([&] { return fs::exists(agent_pid); }, std::chrono::seconds(60)))
        << read_text(sb.dir() / "mcp-err");
    // While its server lives, the task runs.
    EXPECT_EQ(server.call("task_status", {{"task_id", id}})["structuredContent"]["status"], "running");
    const auto status = server.kill_hard();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
  // As the killed server left them: the row running, the slot naming it.
  const auto left = row(id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->result, "running");
  EXPECT_EQ(read_text(sb.data_home() / "dot" / "slots" / "0" / "task"), id);

  // Another server's task_status finds the holder gone and finishes the row.
  McpStdioServer next(sb, server_options());
  const Json status = next.call("task_status", {{"task_id", id}})["structuredContent"];
  EXPECT_EQ(status["status"], "failed") << status;
  EXPECT_EQ(status["line"]["result"], "failed, the server running this task stopped") << status;
  EXPECT_NE(status["summary"].get<std::string>().find("fix the cart total \xE2\x86\x92 failed, the server running "
                                                      "this task stopped"),
            std::string::npos)
      << status;
  EXPECT_FALSE(status.contains("report")) << status;
  EXPECT_TRUE(slots_free());

  // memory show lists it as failed, not running.
  RunOptions o;
  o.args = {"memory", "show", "--project", repo.string()};
  o.cwd = sb.work();
  o.env = env;
  const RunResult shown = sb.run(o);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("fix the cart total \xE2\x86\x92 failed, the server running this task stopped"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("\xE2\x86\x92 running"), std::string::npos) << shown.out;

  // The agent, left behind, ends once let through.
  let_the_agent_through(agent_pid);
}

TEST_F(DoMcpE2E, WithoutAProjectTheTaskRunsInAKnownProjectThroughAChild) {
  install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  agent();
  McpStdioServer server(sb, server_options());
  const Json started = server.call("run_task", {{"task", "fix the cart total"}});
  ASSERT_FALSE(started.value("isError", false)) << started;
  EXPECT_EQ(started["structuredContent"]["project"], nullptr);
  const std::string id = started["structuredContent"]["task_id"];
  ASSERT_TRUE(wait_until([&] { return fs::exists(report_file(id)); }, std::chrono::seconds(120)))
      << read_text(sb.dir() / "mcp-err");
  ASSERT_TRUE(wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
  const Json status = server.call("task_status", {{"task_id", id}})["structuredContent"];
  EXPECT_EQ(status["status"], "done") << status;
  EXPECT_EQ(status["report"]["project"], repo.string());
  EXPECT_EQ(status["line"]["project"], repo.string());

  // From a server started inside the checkout, the checkout is the project.
  McpStdioOptions inside = server_options();
  inside.cwd = repo / "sub";
  fs::create_directories(*inside.cwd);
  McpStdioServer here(sb, inside);
  const Json local = here.call("run_task", {{"task", "fix the cart total"}});
  EXPECT_EQ(local["structuredContent"]["project"], repo.string()) << local;
  const std::string local_id = local["structuredContent"]["task_id"];
  ASSERT_TRUE(wait_until([&] { return fs::exists(report_file(local_id)); }, std::chrono::seconds(120)))
      << read_text(sb.dir() / "mcp-err");
  ASSERT_TRUE(wait_until([&] { return slots_free(); }, std::chrono::seconds(30)));
}

// Tasks outside any checkout share two slots per data home: at most two
// project runs (and their agents) at once, and a slot whose holder died is
// taken back.
class DoSlotsE2E : public DoCliE2E {
 protected:
  void SetUp() override {
    DoCliE2E::SetUp();
    fs::create_directories(sb.work());
    auto store = dot_db_open_in(sb.data_home());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(task_log_upsert(*store, task_log_test_row("old", 100, repo.string(), "earlier task", "done")).ok());
    // Every brain turn, global or in the project, plans the same task.
    install("claude", {{"STANDIN_RUN_RESULT", plan(repo.string())}});
  }
};

TEST_F(DoSlotsE2E, ThreeTasksNeverRunThreeAgentsAtOnce) {
  // Each agent counts the agents alive as it starts, then takes a while.
  const fs::path alive = sb.dir() / "alive";
  fs::create_directories(alive);
  const fs::path counts = sb.dir() / "alive-counts";
  const fs::path slow = sb.dir().write(
      "slow-fix.sh", fmt::format("touch '{0}/'$$\nls '{0}' | wc -l >> '{1}'\nsleep 1\nrm '{0}/'$$\n"
                                 "echo 'total = right' > cart.txt\n",
                                 alive.string(), counts.string()));
  install("codex", {{"STANDIN_RUN_SCRIPT", slow.string()}, {"STANDIN_RUN_RESULT", "Fixed."}});

  std::vector<RunResult> results(3);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < results.size(); ++i) {
    tasks.emplace_back([&, i] {
      results[i] = run_do({"--json", "fix", "the", "cart"}, sb.work(),
                          {{"QUILLHART_DOT_TASK_ID", "global-" + std::to_string(i)}});
    });
  }
  for (auto& t : tasks) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
    EXPECT_EQ(report_of(results[i]).status, ReportStatus::Done) << i;
  }
  std::vector<int> seen;
  const std::string counted = read_text(counts);
  for (std::string_view line : text_lines(counted)) seen.push_back(std::stoi(std::string(trim(line))));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 2) << read_text(counts);
  EXPECT_FALSE(fs::exists(sb.data_home() / "dot" / "slots" / "0"));
  EXPECT_FALSE(fs::exists(sb.data_home() / "dot" / "slots" / "1"));
}

TEST_F(DoSlotsE2E, ASlotWhoseHolderWasKilledIsTakenBack) {
  // This test holds slot 1 for the whole test; the task killed holds slot 0.
  sb.dir().write("qh-home/dot/slots/1/pid", std::to_string(::getpid()));
  const fs::path gate = sb.dir() / "gate";
  const fs::path agent_pid = sb.dir() / "agent-pid";
  const fs::path fix = sb.dir().write(
      "gated-fix.sh",
      fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done\necho 'total = right' > cart.txt\n", gate.string()));
  install("codex", {{"STANDIN_RUN_SCRIPT", fix.string()}, {"STANDIN_RUN_PID_FILE", agent_pid.string()}});

  RunResult killed;
  std::thread holder([&] {
    killed = run_do({"--json", "fix", "the", "cart"}, sb.work(), {{"QUILLHART_DOT_TASK_ID", "killed-1"}});
  });
  const fs::path slot_pid = sb.data_home() / "dot" / "slots" / "0" / "pid";
  const bool started = wait_until([&] { return fs::exists(agent_pid) && fs::exists(slot_pid); },
                                  std::chrono::seconds(60));
  pid_t pid = 0;
  if (started) pid = static_cast<pid_t>(std::stol(read_text(slot_pid)));
  if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
  holder.join();
  ASSERT_TRUE(started) << killed.err;
  EXPECT_EQ(killed.signal, SIGKILL);

  // The next task finds slot 0's holder gone and runs in it.
  sb.dir().write("gate", "");
  const RunResult next = run_do({"--json", "fix", "the", "cart"}, sb.work(), {{"QUILLHART_DOT_TASK_ID", "after-1"}});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(report_of(next).status, ReportStatus::Done);
  EXPECT_EQ(read_text(sb.data_home() / "dot" / "slots" / "1" / "pid"), std::to_string(::getpid()));
  EXPECT_FALSE(fs::exists(slot_pid));
  // The killed task's child run goes on to its end on its own.
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = row("killed-1");
        return r && !r->result.starts_with("running");
      },
      std::chrono::seconds(120)));
}

}  // namespace
}  // namespace qh::test

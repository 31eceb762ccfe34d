// The conversation worker as the scheduler starts it, on rows queued as the
// desktop application queues them, with the stand-in agent programs.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/conversation_rows.h"
#include "support/run_binary.h"
#include "support/build_paths.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Each test gets a sandbox, a git project inside it, a conversation store under the data home, and
// environment variables that route codex and the Claude ACP command to the programs from
// codex_standin() and acp_standin(). Those programs log to STANDIN_LOG and create the file named
// by STANDIN_TOUCH.
class ConversationWorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // canonical resolves symlinks, so the worktree paths built from it match the paths the worker
    // writes into records and logs, compared as strings.
    project_ = fs::canonical(sb_.work()) / "project";
    sb_.git_init(project_);
    store_dir_ = make_store_dir(sb_.data_home());
    turn_.workspace = project_;
    sb_.env["QUILLHART_CODEX_BIN"] = qh::test::codex_standin();
    sb_.env["QUILLHART_CLAUDE_ACP_COMMAND"] = qh::test::acp_standin();
    sb_.env["STANDIN_LOG"] = (sb_.dir().path() / "standin.log").string();
    // The agent creates this file in its working folder. Each completed turn looks for it as an
    // untracked file in the recorded changes.
    sb_.env["STANDIN_TOUCH"] = "agent-note.txt";
  }
  // Whatever the turn's end, no process started for it is left: every
  // stand-in and everything it started carries this test's log variable.
  void TearDown() override {
    const std::string mark = "STANDIN_LOG=" + (sb_.dir().path() / "standin.log").string();
    // eventually_empty keeps polling until no process carries the log entry, or gives up and
    // returns the pids still alive.
    const std::vector<pid_t> left = eventually_empty([&] { return live_processes_with_env(mark); });
    // gtest evaluates the streamed message only when the expectation fails, so left.front() is
    // read only when the list is not empty.
    EXPECT_TRUE(left.empty()) << "left behind: " << left.size() << " processes, the first " << left.front();
    // Leftover processes are killed here so they cannot disturb the tests that run after this one.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }

  // Starts over with the first turn of another conversation in the project.
  // Each agent has a conversation id of its own unless one is given.
  void new_conversation(const std::string& agent, const std::string& id = "") {
    // Assigning a fresh QueuedTurn resets every field. A codex conversation keeps QueuedTurn's
    // default id, while other agents get a fixed id, so a codex and a claude conversation in one
    // store never share a row.
    turn_ = QueuedTurn();
    if (!id.empty()) {
      turn_.id = id;
    } else if (agent != "codex") {
      turn_.id = "7a2c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    }
    turn_.workspace = project_;
    turn_.agent = agent;
  }

  // The worker is started with its hidden flag, the store folder, the conversation id and the turn
  // number, in that order. LeasedWorker keeps the lease that close_lease() later drops.
  std::unique_ptr<LeasedWorker> start(int64_t turn = 1) {
    return std::make_unique<LeasedWorker>(
        std::vector<std::string>{"--quillhart-conversation-worker", store_dir_.string(), turn_.id,
                                 std::to_string(turn)},
        sb_.env, sb_.work());
  }
  // Runs the queued turn to its end; the worker prints nothing and exits 0.
  json run_turn(int64_t turn = 1) {
    auto worker = start(turn);
    EXPECT_EQ(worker->wait(60s), 0);
    EXPECT_EQ(worker->output(), "");
    return record();
  }
  json record() const { return json::parse(read_row(store_dir_, turn_.id).record); }
  std::string status() const { return read_row(store_dir_, turn_.id).status; }
  // Polls the row's status for up to 30 seconds and reports whether it reached s.
  bool wait_status(const std::string& s) const {
    return wait_until([&] { return status() == s; }, 30s);
  }
  std::string log() const { return read_all(sb_.dir().path() / "standin.log"); }
  // The worktree path is built from the store folder and the conversation id, so tests can check
  // it before and after the turn.
  fs::path worktree() const { return store_dir_ / "conversation-worktrees" / turn_.id; }
  std::string git(const std::vector<std::string>& args, const fs::path& dir) const { return sb_.git(args, dir); }
  // Queues the next turn as the application does, carrying the thread and
  // the worktree of the stored record.
  void queue_next_turn(const json& done, const std::string& request) {
    // The next turn number is one more than the stored one, so a finished turn 1 queues turn 2,
    // which run_turn(2) then starts.
    turn_.turn = done["turn"].get<int64_t>() + 1;
    turn_.request = request;
    turn_.thread_id = done["threadId"];
    turn_.worktree = done["worktree"];
    turn_.branch = done["branch"];
    turn_.base_head = done["baseHead"];
    queue_turn(store_dir_, turn_);
  }
  // Returns a pointer into rec, which is valid only while rec lives, or nullptr when no item has
  // that id.
  static const json* item(const json& rec, const std::string& id) {
    for (const auto& i : rec["items"]) {
      if (i["id"] == id) return &i;
    }
    return nullptr;
  }

  Sandbox sb_;
  fs::path project_;
  fs::path store_dir_;
  QueuedTurn turn_;
};

void expect_completed_turn(const json& rec, const fs::path& worktree, const std::string& id) {
  EXPECT_EQ(rec["status"], "completed") << rec.dump();
  EXPECT_EQ(rec["error"], nullptr);
  EXPECT_EQ(rec["worktree"], worktree.string());
  EXPECT_EQ(rec["branch"], "quillhart/conversation/" + id);
  EXPECT_NE(rec["changes"].get<std::string>().find("?? agent-note.txt"), std::string::npos) << rec["changes"];
}

TEST_F(ConversationWorkerTest, CodexTurn) {
  turn_.files = {"README.md"};
  queue_turn(store_dir_, turn_);
  const json rec = run_turn();
  expect_completed_turn(rec, worktree(), turn_.id);
  EXPECT_EQ(rec["threadId"], "0b7d1e5e-3f1a-4c2b-9a6e-2f4d8c1b7a90");
  // The first item is the prompt the worker builds from the task, its instructions, the file
  // references and the request.
  EXPECT_EQ(rec["items"][0]["text"],
            "Quillhart task: Docs (revision 3)\n\nInstructions:\nKeep it short.\n\nProject file references (read their "
            "current contents as needed):\n- README.md\n\nRequest for this run:\nFix the README");
  ASSERT_NE(item(rec, "1/msg-1"), nullptr);
  // The app-server runs in the worktree as an unattended agent, but not as an automation.
  EXPECT_NE(log().find("# app-server cwd=" + worktree().string() + " PWD=" + worktree().string() +
                       " QUILLHART_ACTIVE=1 QUILLHART_AUTOMATION=-\n"),
            std::string::npos)
      << log().substr(0, 300);
  // The agent wrote in its worktree, never in the user's checkout.
  EXPECT_TRUE(fs::exists(worktree() / "agent-note.txt"));
  EXPECT_FALSE(fs::exists(project_ / "agent-note.txt"));
  // git reports the worktree's checked-out branch followed by a newline.
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}, worktree()), "quillhart/conversation/" + turn_.id + "\n");
  // The summary is the record without its history.
  json summary = json::parse(read_row(store_dir_, turn_.id).summary);
  // The summary is built from the full record: items and pending become empty arrays and changes
  // becomes an empty string.
  json expected = rec;
  expected["items"] = json::array();
  expected["pending"] = json::array();
  expected["changes"] = "";
  EXPECT_EQ(summary, expected);
}

TEST_F(ConversationWorkerTest, ClaudeTurn) {
  turn_.agent = "claude";
  queue_turn(store_dir_, turn_);
  const json rec = run_turn();
  expect_completed_turn(rec, worktree(), turn_.id);
  EXPECT_EQ(rec["threadId"], "sess-1");
  // The ACP command also starts in the worktree. Item ids carry the turn number as a prefix, as in
  // "1/acp-message".
  EXPECT_NE(log().find("# acp cwd=" + worktree().string() + " "), std::string::npos) << log().substr(0, 300);
  ASSERT_NE(item(rec, "1/acp-message"), nullptr);
  ASSERT_NE(item(rec, "1/call-1"), nullptr);
}

TEST_F(ConversationWorkerTest, SecondTurnsResumeTheirThread) {
  for (const char* agent : {"codex", "claude"}) {
    SCOPED_TRACE(agent);
    new_conversation(agent);
    queue_turn(store_dir_, turn_);
    const json first = run_turn();
    ASSERT_EQ(first["status"], "completed");
    // The log is removed after the first turn, so the resume checks below see only what the second
    // turn sent.
    fs::remove(sb_.dir().path() / "standin.log");
    queue_next_turn(first, "And the changelog");
    const json second = run_turn(2);
    EXPECT_EQ(second["status"], "completed") << second.dump();
    EXPECT_EQ(second["threadId"], first["threadId"]);
    EXPECT_EQ(item(second, "2/request")->at("text"), "And the changelog");
    if (std::string(agent) == "codex") {
      EXPECT_NE(log().find(R"("method":"thread/resume")"), std::string::npos);
    } else {
      EXPECT_NE(log().find(R"("method":"session/load","params":{"mcpServers":[],"sessionId":"sess-1"})"),
                std::string::npos);
    }
  }
}

TEST_F(ConversationWorkerTest, QuestionIsAnsweredFromTheStore) {
  // In this scenario the agent asks a question, and the worker then waits with status "waiting"
  // and one pending entry.
  sb_.env["STANDIN_SCENARIO"] = "question";
  queue_turn(store_dir_, turn_);
  auto worker = start();
  ASSERT_TRUE(wait_status("waiting"));
  const json waiting = record();
  ASSERT_EQ(waiting["pending"].size(), 1u);
  EXPECT_EQ(waiting["pending"][0]["kind"], "questions");
  // The answer is stored for turn 1 under the pending entry's id. The worker picks it up and the
  // agent receives it in its nested "answers" form.
  store_answer(store_dir_, turn_.id, 1, waiting["pending"][0]["id"], R"({"kind":"answers","answers":{"q1":"yes"}})");
  ASSERT_EQ(worker->wait(60s), 0);
  const json rec = record();
  EXPECT_EQ(rec["status"], "completed");
  EXPECT_TRUE(rec["pending"].empty());
  EXPECT_NE(log().find(R"("result":{"answers":{"q1":{"answers":["yes"]}}})"), std::string::npos);
}

// The desktop application marks the running turn cancelled: codex is asked
// to interrupt it, the ACP cycle sees the stale turn on its next pass.
TEST_F(ConversationWorkerTest, CancellationMarkEndsTheRunningTurn) {
  for (const char* agent : {"codex", "claude"}) {
    SCOPED_TRACE(agent);
    new_conversation(agent);
    sb_.env["STANDIN_SCENARIO"] = "hang";
    queue_turn(store_dir_, turn_);
    auto worker = start();
    ASSERT_TRUE(wait_status("running"));
    mark_cancelled(store_dir_, turn_.id);
    ASSERT_EQ(worker->wait(60s), 0);
    EXPECT_EQ(record()["status"], "cancelled");
  }
  // The log is kept across both rounds, so this single check covers the codex round, the one that
  // is asked to interrupt.
  EXPECT_NE(log().find(R"("method":"turn/interrupt")"), std::string::npos);
}

TEST_F(ConversationWorkerTest, ClosedLeaseStopsTheTurnAndSkipsTheInspection) {
  for (const char* agent : {"codex", "claude"}) {
    SCOPED_TRACE(agent);
    turn_.agent = agent;
    sb_.env["STANDIN_SCENARIO"] = "hang";
    queue_turn(store_dir_, turn_);
    // The store holds only this conversation's row, so the unfiltered UPDATE sets its current turn
    // to the one the worker is started with.
    store_exec(store_dir_, "UPDATE conversations SET turn=" + std::to_string(turn_.turn));
    auto worker = start(turn_.turn);
    ASSERT_TRUE(wait_status("running"));
    // Dropping the lease stops the turn. The record then counts as cancelled, and its changes stay
    // empty because no inspection runs.
    worker->close_lease();
    ASSERT_EQ(worker->wait(60s), 0);
    const json rec = record();
    EXPECT_EQ(rec["status"], "cancelled");
    EXPECT_EQ(rec["changes"], "");
    // The next round is a fresh turn of the same conversation.
    turn_.turn += 1;
    turn_.thread_id = rec["threadId"];
    turn_.worktree = rec["worktree"];
  }
}

TEST_F(ConversationWorkerTest, TurnCancelledBeforeLaunch) {
  queue_turn(store_dir_, turn_);
  mark_cancelled(store_dir_, turn_.id);
  const json rec = run_turn();
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["error"], "Turn cancelled before launch");
  // The turn is refused before launch, so no worktree is ever created.
  EXPECT_FALSE(fs::exists(worktree()));
}

TEST_F(ConversationWorkerTest, FailedTurnsRecordTheirError) {
  struct ConversationWorkerCase {
    const char* name;
    std::function<void(ConversationWorkerTest&)> setup;
    std::string error;  // the recorded error, or its beginning when it ends with "…"
  };
  const std::vector<ConversationWorkerCase> cases = {
      {"unsupported agent", [](auto& t) { t.turn_.agent = "opencode"; },
       "Conversation transport for opencode is not implemented yet; use the native terminal"},
      {"workspace below the repository root",
       [](auto& t) {
         fs::create_directories(t.project_ / "docs");
         t.turn_.workspace = t.project_ / "docs";
       },
       "Choose a repository root for conversation mode"},
      {"missing workspace", [](auto& t) { t.turn_.workspace = t.project_ / "gone"; }, "Project is unavailable"},
      {"output over its limit",
       [](auto& t) {
         t.sb_.env["STANDIN_SCENARIO"] = "flood-stderr";
         // This floods 3 MiB onto the app-server's stderr, past the worker's output limit.
         t.sb_.env["STANDIN_STDERR_BYTES"] = std::to_string(3 * 1024 * 1024);
       },
       "Codex app-server output exceeded its limit"},
      {"early exit",
       [](auto& t) {
         t.sb_.env["STANDIN_SCENARIO"] = "exit-early";
         t.sb_.env["STANDIN_STDERR_TEXT"] = "login required";
       },
       "Codex app-server exited before completing this turn (exit status: 3): login required"},
      {"codex missing", [](auto& t) { t.sb_.env["QUILLHART_CODEX_BIN"] = "/nonexistent/codex"; },
       "Codex is not installed"},
  };
  // Each case starts from the saved environment, so a variable set by one case's setup does not
  // leak into the next.
  const auto base_env = sb_.env;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb_.env = base_env;
    // ++n gives each case its own id (00000001…, 00000002…), so every case writes its own row and
    // worktree.
    new_conversation("codex", "0000000" + std::to_string(++n) + "-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    c.setup(*this);
    queue_turn(store_dir_, turn_);
    const json rec = run_turn();
    EXPECT_EQ(rec["status"], "failed");
    EXPECT_EQ(rec["error"], c.error);
    EXPECT_TRUE(rec["pending"].empty());
    // These three cases get far enough to start, or try to start, the app-server, so whether a
    // worktree exists is not checked for them.
    if (std::string(c.name) != "output over its limit" && std::string(c.name) != "early exit" &&
        std::string(c.name) != "codex missing") {
      EXPECT_FALSE(fs::exists(worktree()));
    }
  }
}

// The recorded error is redacted and cut to 4096 characters; the adapter's
// own refusal reaches the record only through the worker.
TEST_F(ConversationWorkerTest, RecordedErrorIsRedactedAndCut) {
  new_conversation("claude");
  // The token's value appears in the refusal text and is replaced by [REDACTED]. The 5000 'z'
  // characters push the error past the cap, so it ends at exactly 4096 characters, all of them
  // ASCII here.
  sb_.env["QH_TEST_SERVICE_TOKEN"] = "tok-abcdef-123456";
  sb_.env["STANDIN_SCENARIO"] = "refuse";
  sb_.env["STANDIN_ERROR_TEXT"] = "bad tok-abcdef-123456 " + std::string(5000, 'z');
  queue_turn(store_dir_, turn_);
  const json rec = run_turn();
  EXPECT_EQ(rec["status"], "failed");
  const std::string error = rec["error"];
  EXPECT_EQ(error.rfind("ACP initialize failed: bad [REDACTED] zzz", 0), 0u) << error.substr(0, 80);
  EXPECT_EQ(error.size(), 4096u);
}

// A queued record already over 2 MiB cannot be marked starting: the worker
// fails and the row stays as the application left it.
TEST_F(ConversationWorkerTest, OversizedQueuedRecordStaysQueued) {
  // A request of 2 MiB already makes the queued record larger than 2 MiB before any other field is
  // counted.
  turn_.request = std::string(2 * 1024 * 1024, 'r');
  queue_turn(store_dir_, turn_);
  const auto before = read_row(store_dir_, turn_.id);
  auto worker = start();
  // The worker exits 1 silently and leaves the record byte for byte as it was queued.
  EXPECT_EQ(worker->wait(60s), 1);
  EXPECT_EQ(worker->output(), "");
  const auto after = read_row(store_dir_, turn_.id);
  EXPECT_EQ(after.status, "queued");
  EXPECT_EQ(after.record, before.record);
}

TEST_F(ConversationWorkerTest, NoProcessIsLeftBehind) {
  for (const char* agent : {"codex", "claude"}) {
    SCOPED_TRACE(agent);
    new_conversation(agent);
    const fs::path pid_file = sb_.dir().path() / (std::string(agent) + ".pid");
    // The agent starts a grandchild and writes its pid to the file. Closing the lease must end
    // that process too, not only the agent.
    sb_.env["STANDIN_SCENARIO"] = "grandchild";
    sb_.env["STANDIN_PID_FILE"] = pid_file.string();
    queue_turn(store_dir_, turn_);
    auto worker = start();
    std::optional<pid_t> grandchild;
    ASSERT_TRUE(wait_until([&] { return (grandchild = pid_in_file(pid_file)).has_value(); }, 30s));
    ASSERT_TRUE(process_alive(*grandchild));
    worker->close_lease();
    ASSERT_EQ(worker->wait(60s), 0);
    EXPECT_TRUE(eventually_gone(*grandchild));
    EXPECT_EQ(record()["status"], "cancelled");
  }
}

TEST_F(ConversationWorkerTest, TurnsNotQueuedAreLeftAlone) {
  queue_turn(store_dir_, turn_);
  // The row is marked running, so neither a worker for turn 1 nor one for turn 2 finds a queued
  // turn to take. Both exit 0 and the record stays unchanged.
  store_exec(store_dir_, "UPDATE conversations SET status='running'");
  const auto before = read_row(store_dir_, turn_.id);
  auto worker = start();
  ASSERT_EQ(worker->wait(60s), 0);
  auto other_turn = start(2);
  ASSERT_EQ(other_turn->wait(60s), 0);
  EXPECT_EQ(read_row(store_dir_, turn_.id).record, before.record);
}

TEST_F(ConversationWorkerTest, BrokenInvocationsExitOneSilently) {
  // The lists are: a missing turn number, an id that is not a UUID, turn 0, and a turn for a
  // conversation with no row, since nothing was queued. Each one exits 1 with no output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--quillhart-conversation-worker", store_dir_.string(), turn_.id},
           {"--quillhart-conversation-worker", store_dir_.string(), "not-a-uuid", "1"},
           {"--quillhart-conversation-worker", store_dir_.string(), turn_.id, "0"},
           {"--quillhart-conversation-worker", store_dir_.string(), turn_.id, "1"},  // no such row
       }) {
    LeasedWorker worker(args, sb_.env, sb_.work());
    EXPECT_EQ(worker.wait(60s), 1);
    EXPECT_EQ(worker.output(), "");
  }
}

}  // namespace
}  // namespace qh::test

// The live-session commands through the real binary on a pseudo-terminal:
// handoff, switch, run with an in-session "/switch", continue and its
// receipt, profile run, the usage pass (checkpoint request and cost cap) and
// the stop of the agent.

#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "process_group/proc_scan.h"
#include "support/agent_sessions.h"
#include "support/pty_terminal.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id of the claude session written in SetUp. Run and switch are expected to resume this one.
constexpr const char* kClaudeSession = "11111111-2222-4333-8444-555555555555";

// A git repository with a claude session, stand-in claude and codex in
// their interactive mode.
class TerminalJourney : public ::testing::Test {
 protected:
  // The work directory is a git repository so that handoffs can record its state. Both agents'
  // stores point into the sandbox, where one claude session with 1200 input and 300 output tokens
  // is written.
  void SetUp() override {
    sb.git_init(sb.work());
    sb.env["CLAUDE_CONFIG_DIR"] = (sb.dir() / "claude").string();
    sb.env["CODEX_HOME"] = (sb.dir() / "codex").string();
    install_agent("claude");
    install_agent("codex");
    write_claude_session(sb, kClaudeSession, SessionTokens{"claude-sonnet-4-5", 1200, 300, 0});
  }

  // vars is taken by value, so a caller's extra settings are kept while the interactive mode is
  // always forced on top of them.
  void install_agent(const std::string& agent, std::map<std::string, std::string> vars = {}) {
    vars["STANDIN_MODE"] = "interactive";
    install_standin_program(sb, agent, vars);
  }

  // Fills in the arguments and starts the binary on a pseudo-terminal. Any other options come from
  // the caller.
  std::unique_ptr<PtyTerminal> start(std::vector<std::string> args, PtyRunOptions o = {}) {
    o.args = std::move(args);
    return start_on_terminal(sb, std::move(o));
  }

  // The pid an interactive stand-in printed after "standin <agent> interactive pid=".
  static pid_t standin_pid(const std::string& output, const std::string& agent, size_t from = 0) {
    // Searching from `from` lets a test skip earlier output. The result is -1 when the marker is
    // absent.
    const std::string marker = "standin " + agent + " interactive pid=";
    const size_t at = output.find(marker, from);
    if (at == std::string::npos) return -1;
    // stol reads the leading digits and stops at the line's end.
    return static_cast<pid_t>(std::stol(output.substr(at + marker.size())));
  }
  // Signal 0 only checks that the pid exists. A pid of 0 or less is refused first, because kill
  // with 0 or -1 addresses process groups.
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // Cooked means canonical input and echo are both on. The raw mode an agent runs in clears both.
  static bool terminal_is_cooked(const struct termios& t) {
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
  }

  fs::path dot() const { return sb.work() / ".quillhart"; }

  Sandbox sb;
};

TEST_F(TerminalJourney, HandoffWritesTheNumberedCopyAndTheLatest) {
  auto r = sb.run({"handoff", "--note", "mind the flaky test"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  // stdout is exactly the numbered copy's path followed by one newline.
  const fs::path copy = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(copy.parent_path(), dot());
  // The copy's name carries the agent and a shortened form of the session id.
  EXPECT_NE(copy.filename().string().find("-claude-11111111-222-"), std::string::npos) << copy;
  const std::string text = read_all(dot() / "handoff.md");
  // The numbered copy and handoff.md hold the same text.
  EXPECT_EQ(read_all(copy), text);
  EXPECT_NE(text.find("mind the flaky test"), std::string::npos);
  EXPECT_NE(text.find("hi"), std::string::npos);          // the conversation
  EXPECT_NE(text.find("| Git HEAD |"), std::string::npos);  // the git state
  EXPECT_NE(text.find(" initial"), std::string::npos);
  // Both handoff files are readable and writable by their owner only.
  EXPECT_EQ(file_mode(copy), 0600u);
  EXPECT_EQ(file_mode(dot() / "handoff.md"), 0600u);
  EXPECT_NE(r.err.find("Source: claude session " + std::string(kClaudeSession)), std::string::npos) << r.err;
  // A plain handoff writes no ledger receipt.
  EXPECT_FALSE(fs::exists(dot() / "ledger.jsonl"));
}

TEST_F(TerminalJourney, SwitchStartsTheTargetWithTheTakeoverPromptAndRestoresTheTerminal) {
  auto t = start({"switch", "codex"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  const std::string out = t->output();
  std::string copy_path;
  // The target's first argument is the takeover prompt, which names the numbered copy to read.
  ASSERT_TRUE(RE2::PartialMatch(out, "arg 1: You are taking over .* Read (\\S+handoff-\\S+\\.md) first", &copy_path))
      << out;
  const fs::path copy = copy_path;
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(out.find("env QUILLHART_ACTIVE=1"), std::string::npos);
  EXPECT_NE(out.find("env QUILLHART_AGENT=codex"), std::string::npos);
  EXPECT_NE(out.find("quillhart: codex is active in legacy PTY mode"), std::string::npos);
  EXPECT_FALSE(terminal_is_cooked(t->modes()));  // raw while the agent runs
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0) << t->output();
  EXPECT_TRUE(terminal_is_cooked(t->modes()));
  // The sequences written on exit: leave the alternate screen, show the cursor, turn on line wrap
  // and reset attributes.
  EXPECT_TRUE(t->wait_for("\x1b[?1049l\x1b[?47l\x1b[?25h\x1b[?7h\x1b[0m", 60s));
  EXPECT_FALSE(fs::exists(dot() / "ledger.jsonl"));
}

TEST_F(TerminalJourney, SwitchNeedsATerminalAfterWritingTheHandoff) {
  // Without a pseudo-terminal, switch fails with exit 1, but only after the handoff has been
  // written.
  auto r = sb.run({"switch", "codex"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quillhart: interactive agent switching needs a TTY\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dot() / "handoff.md"));
}

TEST_F(TerminalJourney, RunResumesAndAnInSessionSwitchNeverGivesTheOldAgentTheEnter) {
  auto t = start({"claude"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  // claude is started with --resume and the saved session's id.
  EXPECT_NE(t->output().find("arg 1: --resume\r\narg 2: " + std::string(kClaudeSession)), std::string::npos)
      << t->output();
  const pid_t claude = standin_pid(t->output(), "claude");
  ASSERT_TRUE(alive(claude));

  // The binary takes the /switch line. The check below shows the old agent never echoed it.
  t->type("/switch codex\r");
  ASSERT_TRUE(t->wait_for("standin codex interactive")) << t->output();
  const std::string out = t->output();
  EXPECT_NE(out.find("quillhart: switching claude \xE2\x86\x92 codex"), std::string::npos) << out;
  EXPECT_EQ(out.find("echo: /switch codex"), std::string::npos) << out;
  EXPECT_TRUE(wait_for([&] { return !alive(claude); }));
  // Waits for a ready line only from where codex's banner begins, so claude's earlier ready line
  // cannot satisfy the wait.
  ASSERT_TRUE(t->wait_for("ready\r\n", 30s, out.find("standin codex")));
  EXPECT_NE(t->output().find("You are taking over an in-progress task"), std::string::npos);
  EXPECT_TRUE(fs::exists(dot() / "handoff.md"));

  // The same agent again, or one that is not installed, changes nothing.
  const size_t mark = t->output_size();
  t->type("/switch codex\r");
  // The terminal is raw: a notice ends its line with CR LF itself.
  EXPECT_TRUE(t->wait_for("quillhart: already using codex\r\n", 30s, mark)) << t->output();
  t->type("/switch pi\r");
  EXPECT_TRUE(t->wait_for("quillhart: pi is not installed", 30s, mark)) << t->output();
  t->type("/switch\r");
  EXPECT_TRUE(t->wait_for("quillhart: usage: /switch <claude|codex|", 30s, mark)) << t->output();
  t->type("hello\r");
  EXPECT_TRUE(t->wait_for("echo: hello", 30s, mark)) << t->output();
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0) << t->output();
  EXPECT_FALSE(fs::exists(dot() / "ledger.jsonl"));
}

TEST_F(TerminalJourney, AnAgentThatFailsEndsTheCommandWithItsStatus) {
  auto t = start({"codex"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  EXPECT_EQ(t->output().find("arg 1:"), std::string::npos) << t->output();  // no session: a fresh start
  t->type(":exit 3\r");
  // An agent exit of 3 makes the command exit 1 and report that status.
  EXPECT_EQ(t->wait_exit(), 1);
  EXPECT_TRUE(t->wait_for("quillhart: codex exited with status Exited with code 3", 60s)) << t->output();
  EXPECT_TRUE(terminal_is_cooked(t->modes()));
}

TEST_F(TerminalJourney, TheAgentsTerminalFollowsTheUsersSize) {
  PtyRunOptions o;
  o.cols = 100;
  o.rows = 30;
  auto t = start({"codex"}, o);
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  t->type(":size\r");
  EXPECT_TRUE(t->wait_for("size 30 100")) << t->output();
  // resize takes columns then rows, while the program reports rows then columns.
  t->resize(132, 43);
  // Retries :size until the new size shows, because the resize reaches the agent asynchronously.
  // Each try looks only past its own mark.
  EXPECT_TRUE(wait_for([&] {
    const size_t mark = t->output_size();
    t->type(":size\r");
    return t->wait_for("size 43 132", 2s, mark);
  }))
      << t->output();
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0);
}

TEST_F(TerminalJourney, RunWithoutAnAgentResumesTheNewestSessionHere) {
  // Run without an agent picks claude, the agent with the saved session here, and resumes it.
  auto t = start({"run"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  EXPECT_NE(t->output().find("standin claude interactive"), std::string::npos);
  EXPECT_NE(t->output().find("arg 2: " + std::string(kClaudeSession)), std::string::npos) << t->output();
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0);
}

TEST_F(TerminalJourney, AnAgentIgnoringTheHangUpIsKilledAboutHalfASecondLater) {
  install_agent("claude", {{"STANDIN_IGNORE_HUP", "1"}});
  auto t = start({"claude"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  const pid_t claude = standin_pid(t->output(), "claude");
  t->type("/switch codex\r");
  // Timed from the /switch, which is when the old agent is hung up.
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !alive(claude); }, 10s));
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_GE(took, 400ms);  // the hang-up alone did not end it
  EXPECT_TRUE(t->wait_for("standin codex interactive")) << t->output();
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0);
}

// Killed from outside, the run stops the agent and gives the terminal its
// settings and its screen back before it ends, with the shell's status of
// that signal.
TEST_F(TerminalJourney, ATerminationSignalStopsTheAgentAndGivesTheTerminalBack) {
  // Each signal in turn, with a fresh run for each one.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    auto t = start({"claude"});
    ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
    const pid_t claude = standin_pid(t->output(), "claude");
    ASSERT_TRUE(alive(claude));
    ASSERT_FALSE(terminal_is_cooked(t->modes()));
    const size_t mark = t->output_size();
    ASSERT_EQ(::kill(t->pid(), sig), 0);
    // Exit status 128 plus the signal number, as a shell reports a death by that signal.
    EXPECT_EQ(t->wait_exit(), 128 + sig) << t->output();
    EXPECT_TRUE(terminal_is_cooked(t->modes()));
    // Searches only past the mark, so an earlier restore sequence cannot match.
    EXPECT_TRUE(t->wait_for("\x1b[?1049l\x1b[?47l\x1b[?25h\x1b[?7h\x1b[0m", 60s, mark)) << t->output();
    EXPECT_TRUE(t->wait_for("quillhart: stopped by SIG", 60s, mark)) << t->output();
    EXPECT_FALSE(alive(claude));
  }
}

TEST_F(TerminalJourney, EndOfInputStopsTheAgentAndTheCommandSucceeds) {
  PtyRunOptions o;
  // Input goes through its own channel, so it can be closed by itself to signal end of input.
  o.separate_input = true;
  auto t = start({"claude"}, o);
  // The output terminal is not raw here: it adds its own carriage returns.
  ASSERT_TRUE(t->wait_for("\nready\r")) << t->output();
  const pid_t claude = standin_pid(t->output(), "claude");
  t->close_input();
  EXPECT_EQ(t->wait_exit(), 0) << t->output();
  EXPECT_TRUE(wait_for([&] { return !alive(claude); }, 60s));
}

TEST_F(TerminalJourney, ContinueRecordsAReceiptClosedWithTheOutcome) {
  auto t = start({"continue"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  EXPECT_NE(t->output().find("standin codex interactive"), std::string::npos);
  const std::string prepared = read_all(dot() / "ledger.jsonl");
  // The receipt is written as prepared while the agent is still running.
  EXPECT_NE(prepared.find("\"kind\":\"continuation\",\"status\":{\"state\":\"prepared\"}"), std::string::npos)
      << prepared;
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0);
  auto ls = sb.run({"ledger", "ls"});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  // After a zero exit, the receipt is listed as launched for the pair chosen without flags.
  EXPECT_NE(ls.out.find("claude \xE2\x86\x92 codex  launched"), std::string::npos) << ls.out;

  // Both sides are named. An agent exit of 1 closes this receipt as failed, with the status in its
  // reason.
  auto failing = start({"continue", "--from", "claude", "--to", "codex"});
  ASSERT_TRUE(failing->wait_for("ready\r\n")) << failing->output();
  failing->type(":exit 1\r");
  EXPECT_EQ(failing->wait_exit(), 1);
  const std::string ledger = read_all(dot() / "ledger.jsonl");
  EXPECT_NE(ledger.find("\"state\":\"failed\",\"reason\":\"codex exited with status Exited with code 1\""),
            std::string::npos)
      << ledger;
}

TEST_F(TerminalJourney, ContinueDryRunPrintsTheChoiceAndRecordsNothing) {
  auto r = sb.run({"continue", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string handoff_path, chain;
  // A dry run prints the pair, the handoff path and a 36-character chain id.
  ASSERT_TRUE(RE2::FullMatch(r.out, "claude -> codex\nhandoff: (\\S+)\nchain: ([0-9a-f-]{36})\n", &handoff_path, &chain))
      << r.out;
  EXPECT_TRUE(fs::exists(handoff_path));
  EXPECT_TRUE(fs::exists(dot() / "handoff.md"));
  // Nothing goes into the ledger, though the handoff files are written.
  EXPECT_FALSE(fs::exists(dot() / "ledger.jsonl"));
}

TEST_F(TerminalJourney, ContinueWithoutATerminalClosesTheReceiptAsFailed) {
  auto r = sb.run({"continue"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quillhart: interactive agent switching needs a TTY"), std::string::npos) << r.err;
  const std::string ledger = read_all(dot() / "ledger.jsonl");
  // Failing for lack of a terminal still closes the receipt, with that message as its reason.
  EXPECT_NE(ledger.find("\"state\":\"failed\",\"reason\":\"interactive agent switching needs a TTY\""),
            std::string::npos)
      << ledger;
}

TEST_F(TerminalJourney, AContinueOutOfALimitedAgentSkipsTheLimitedOnes) {
  // codex is recorded as limited 5 seconds ago with no reset time, so the limit is still in force.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  sb.dir().write("work/.quillhart/limit-history.json",
                 R"([{"session_id":"s","event":{"agent":"codex","kind":"usage_limit","source":"pty_pattern",)"
                 R"("confidence":"high","resetsAtUnix":null,"matched":"limit","detectedAtUnix":)" +
                     std::to_string(now - 5) + "}}]");
  // codex is the only other installed agent, and it is limited, so no target remains.
  auto r = sb.run({"continue", "--dry-run", "--from", "claude"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no eligible continuation target for claude: every other installed agent is currently "
                       "rate-limited; pass `--to <agent>` to choose one"),
            std::string::npos)
      << r.err;
  // A corrupt history is no obstacle when both sides are named.
  sb.dir().write("work/.quillhart/limit-history.json", "{corrupt");
  auto named = sb.run({"continue", "--dry-run", "--from", "claude", "--to", "codex"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
}

TEST_F(TerminalJourney, ProfileRunStartsTheSavedCommandLineAndRefusesASwitch) {
  // The saved profile keeps the agent, the model and one extra argument. The file holding it is
  // owner-only.
  auto add = sb.run({"profile", "add", "fast", "--agent", "codex", "--model", "m1", "--arg=--yes"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(file_mode(dot() / "profiles.json"), 0600u);
  auto t = start({"profile", "run", "fast"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  // The launch passes the model and then the extra argument, in that order.
  EXPECT_NE(t->output().find("arg 1: --model\r\narg 2: m1\r\narg 3: --yes\r\n"), std::string::npos) << t->output();
  EXPECT_NE(t->output().find("quillhart: launching profile fast (codex)"), std::string::npos);
  t->type("/switch claude\r");
  // A mid-run switch ends a profile run with exit 1 instead of switching.
  EXPECT_EQ(t->wait_exit(), 1);
  EXPECT_TRUE(t->wait_for("quillhart: switching to claude mid-run isn't supported for profile-launched sessions yet",
                          5s))
      << t->output();
  EXPECT_TRUE(terminal_is_cooked(t->modes()));
}

TEST_F(TerminalJourney, AContextAt80PercentQueuesOneCheckpointRequest) {
  // Rewrites the session with 160000 input tokens, the level the test name calls 80% of the
  // context.
  write_claude_session(sb, kClaudeSession, SessionTokens{"claude-sonnet-4-5", 160000, 10, 0});
  auto t = start({"claude"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  // The checkpoint state file appears once the request has been made.
  ASSERT_TRUE(wait_for([&] { return fs::exists(dot() / "checkpoint-state.json"); }, 30s));
  const std::string queue = read_all(dot() / "steering.json");
  EXPECT_NE(queue.find("quillhart-checkpoint"), std::string::npos);
  // Further passes over the same usage ask nothing more.
  ASSERT_TRUE(wait_for([&] { return read_all(dot() / "cost.jsonl").find("\n{") != std::string::npos; }, 30s));
  // Once cost.jsonl holds at least a second record, the queue is still unchanged, so only one
  // request was made.
  EXPECT_EQ(read_all(dot() / "steering.json"), queue);
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0);
}

TEST_F(TerminalJourney, AnAgentOverItsCapIsPausedOnceAndCostCapResumeContinuesIt) {
  // 5,000,000 input tokens of claude-sonnet-4-5: $15, the default session cap.
  write_claude_session(sb, kClaudeSession, SessionTokens{"claude-sonnet-4-5", 5000000, 0, 0});
  auto t = start({"claude"});
  ASSERT_TRUE(t->wait_for("ready\r\n")) << t->output();
  const pid_t claude = standin_pid(t->output(), "claude");
  // The cap notice appears while the agent is held stopped, and paused.json names its session.
  ASSERT_TRUE(t->wait_for("quillhart: Stopped at $15.00 \xE2\x80\x94 session cap is $15.00.")) << t->output();
  ASSERT_TRUE(fs::exists(dot() / "paused.json"));
  EXPECT_NE(read_all(dot() / "paused.json").find(kClaudeSession), std::string::npos);

  // Raised caps keep the next passes from pausing it again.
  auto raise = sb.run({"cost-cap", "set", "--session", "100", "--day", "200"});
  EXPECT_EQ(raise.exit_code, 0) << raise.err;
  const size_t mark = t->output_size();
  // Resume empties paused.json and lets the same agent pid run on. The echo below shows it takes
  // input again.
  auto resume = sb.run({"cost-cap", "resume", kClaudeSession});
  EXPECT_EQ(resume.exit_code, 0) << resume.err;
  EXPECT_EQ(resume.out, std::string("resumed session ") + kClaudeSession + "\n");
  EXPECT_EQ(read_all(dot() / "paused.json"), "[]");
  EXPECT_TRUE(alive(claude));
  t->type("still here\r");
  EXPECT_TRUE(t->wait_for("echo: still here", 30s, mark)) << t->output();
  t->type(":exit 0\r");
  EXPECT_EQ(t->wait_exit(), 0);
  // While the agent was held stopped, its notice was shown once.
  const std::string out = t->output();
  // No second notice appears anywhere after the first.
  EXPECT_EQ(out.find("Stopped at", out.find("Stopped at") + 1), std::string::npos) << out;
}

TEST_F(TerminalJourney, CostCapResumeRefusesAPidWhoseCommandChanged) {
  // A process of ours, stopped, recorded under another command name.
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  ::kill(pid, SIGSTOP);
  // Stopped only once it has run again: the look after the resume below
  // must find it stopped by this signal, not yet to stop.
  EXPECT_TRUE(wait_for([&] { return all_threads_stopped(pid); }));
  // uid and pid match the real process, so only the command differs.
  sb.dir().write("work/.quillhart/paused.json",
                 "[{\"session_id\":\"s1\",\"pid\":" + std::to_string(pid) + ",\"uid\":" + std::to_string(::getuid()) +
                     ",\"command\":\"claude\",\"paused_at\":1}]");
  auto r = sb.run({"cost-cap", "resume", "s1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "quillhart: the process at that pid does not match what was paused (its pid was likely reused); refusing "
            "to resume it\n");
  // Still stopped: no signal was sent (a SIGCONT would have woken it
  // before its sender's kill() returned).
  EXPECT_EQ(process_state(pid), 'T');
  ::kill(pid, SIGKILL);
  // Reaps the killed child so it is not left as a zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace qh::test

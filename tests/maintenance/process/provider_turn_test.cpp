// The provider turn runner: how each way a turn can end is classified
// (table), and the runs that must end early: runaway output, a missing
// workspace, a missing program or driver.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "maintenance/process/provider_turn.h"
#include "provider_driver/provider_driver.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

TEST(ProviderTurnClassification, ReadsEachWayATurnEnds) {
  struct Row {
    std::string name;
    TurnStop stop;
    std::optional<int> exit;
    std::string out;
    std::string err;
    ProviderOutcomeKind kind;
    std::string message;  // empty: not checked
  };
  // success has a result line with a success subtype. loose has a result line with no subtype or
  // error flag, and it still completes when no limit text is found.
  const std::string success = R"({"type":"result","subtype":"success","is_error":false,"result":"done"})";
  const std::string loose = R"({"type":"result","result":"done"})";
  // Builds a failed result line that carries the text and api_error_status. The rows that use
  // status 0 are decided by the text alone.
  const auto failed_with = [](int status, const std::string& text) {
    return R"({"type":"result","subtype":"error","is_error":true,"result":")" + text +
           R"(","api_error_status":)" + std::to_string(status) + "}";
  };
  // The rows fix the precedence. A limit banner on either stream counts even with exit 0. The
  // shared phrase counts only inside the result's error text. Statuses 402, 403, 429 and 503 map
  // directly, while 418 falls through to the text patterns. Billing text wins over network text.
  // With nothing recognised, the message is the first non-JSON stderr line, then the last stdout
  // line, then a sentence naming the status or signal.
  const std::vector<Row> rows = {
      {"success", TurnStop::Exited, 0, success, "", ProviderOutcomeKind::Completed, ""},
      {"inconclusive, quiet", TurnStop::Exited, 0, loose, "", ProviderOutcomeKind::Completed, ""},
      {"banner on standard output", TurnStop::Exited, 0, loose + "\nClaude AI usage limit reached|1800000000", "",
       ProviderOutcomeKind::ProviderLimit, ""},
      {"banner on standard error", TurnStop::Exited, 0, loose, "Claude AI usage limit reached|1800000000",
       ProviderOutcomeKind::ProviderLimit, ""},
      {"shared signature on a stream only", TurnStop::Exited, 0, loose, "usage limit reached",
       ProviderOutcomeKind::Completed, ""},
      {"shared signature in the error text", TurnStop::Exited, 1, failed_with(0, "usage limit reached"), "",
       ProviderOutcomeKind::ProviderLimit, ""},
      {"expired sign-in", TurnStop::Exited, 1, failed_with(0, "please log in again"), "",
       ProviderOutcomeKind::ProviderAuthentication, ""},
      {"402", TurnStop::Exited, 1, failed_with(402, "pay up"), "", ProviderOutcomeKind::ProviderBilling, "pay up"},
      {"403", TurnStop::Exited, 1, failed_with(403, "no"), "", ProviderOutcomeKind::ProviderAuthentication, "no"},
      {"429", TurnStop::Exited, 1, failed_with(429, "slow down"), "", ProviderOutcomeKind::ProviderLimit, ""},
      {"503", TurnStop::Exited, 1, failed_with(503, "down"), "", ProviderOutcomeKind::ProviderOutage, "down"},
      {"418 falls to the patterns", TurnStop::Exited, 1, failed_with(418, "connection refused"), "",
       ProviderOutcomeKind::Network, "connection refused"},
      {"billing before network", TurnStop::Exited, 1, "", "credit balance is too low; connection reset",
       ProviderOutcomeKind::ProviderBilling, ""},
      {"unknown model", TurnStop::Exited, 1, "", "Error: invalid model foo", ProviderOutcomeKind::ProviderInvalidModel,
       ""},
      {"first error line", TurnStop::Exited, 1, "", "{\"json\":1}\nsomething odd\nlater",
       ProviderOutcomeKind::ProviderFailure, "something odd"},
      {"last output line", TurnStop::Exited, 1, "first\nlast", "", ProviderOutcomeKind::ProviderFailure, "last"},
      {"status, no text", TurnStop::Exited, 2, "", "", ProviderOutcomeKind::ProviderFailure,
       "provider exited with status 2 and no error text"},
      {"signal, no text", TurnStop::Exited, std::nullopt, "", "", ProviderOutcomeKind::ProviderFailure,
       "provider stopped by a signal with no error text"},
      {"runaway output", TurnStop::OutputLimit, std::nullopt, "", "", ProviderOutcomeKind::ProviderFailure,
       "provider output exceeded the capture limit"},
      {"time limit", TurnStop::TimedOut, std::nullopt, "", "", ProviderOutcomeKind::ProviderTimeout, ""},
      {"cancelled", TurnStop::Cancelled, std::nullopt, "", "", ProviderOutcomeKind::Cancelled, ""},
  };
  for (const auto& row : rows) {
    // All rows share one loop, so the trace names the failing row.
    SCOPED_TRACE(row.name);
    const TurnClassification c = classify_provider_turn(claude_driver(), TurnCapture{row.stop, row.exit, row.out, row.err});
    EXPECT_EQ(c.outcome.kind, row.kind) << c.outcome.message;
    // An empty expected message skips the check; those rows pin only the kind.
    if (!row.message.empty()) {
      EXPECT_EQ(c.outcome.message, row.message);
    }
  }
  const TurnClassification banner =
      classify_provider_turn(claude_driver(), TurnCapture{TurnStop::Exited, 0, loose + "\nClaude AI usage limit reached|1800000000", ""});
  // The number after the | in the banner becomes resets_at_unix.
  EXPECT_EQ(banner.outcome.resets_at_unix, 1800000000u);
}

TEST(ProviderTurnRunner, TailsAreRedactedBeforeTheyAreCut) {
  // A token that straddles the start of the kept tail leaves none of its rest.
  const std::string token = "ghp_" + std::string(36, 'A');
  // The token sits close to the start of the kept tail, so a cut could split it. Redacting the
  // whole text before cutting leaves none of the token's trailing characters, which the AAAA
  // search would find.
  const std::string text = std::string(10000, 'x') + "\nGH_TOKEN=" + token + "\n" + std::string(8161, 'y');
  const std::string tail = output_tail_redacted(text);
  EXPECT_LE(tail.size(), kTurnTailBytes);
  EXPECT_EQ(tail.find("AAAA"), std::string::npos) << tail.substr(0, 80);
  // Never from inside a character.
  const std::string wide = std::string(3, 'x') + [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";
    return s;
  }();
  EXPECT_TRUE(is_valid_utf8(output_tail_redacted(wide)));
}

TEST(ProviderTurnRunner, UnavailableTurns) {
  TempDir tmp;
  MaintenanceTurnRequest request;
  request.workspace = tmp / "gone";
  // The missing workspace is caught before any command is built, so argv stays empty and the
  // outcome is ProviderInstallation.
  const TurnResult missing_dir = provider_lane_run_turn(AgentKind::Claude, fs::path("/bin/true"), request);
  EXPECT_EQ(missing_dir.outcome.kind, ProviderOutcomeKind::ProviderInstallation);
  EXPECT_EQ(missing_dir.outcome.message, "workspace folder does not exist");
  EXPECT_TRUE(missing_dir.argv.empty());
  request.workspace = tmp.path();
  // With no program path the agent counts as not installed. An agent kind with no driver is
  // refused even when the program exists.
  EXPECT_EQ(provider_lane_run_turn(AgentKind::Codex, std::nullopt, request).outcome.message, "codex is not installed");
  EXPECT_EQ(provider_lane_run_turn(AgentKind::Goose, fs::path("/bin/true"), request).outcome.message,
            "goose has no maintenance engine driver");
  // 290 ASCII bytes plus six two-byte characters is too long. The message gets the ellipsis and
  // [truncated] marker and must still be valid UTF-8, so it is cut only between characters.
  const TurnResult long_message =
      turn_result_unavailable(AgentKind::Claude, {}, std::string(290, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                              std::chrono::steady_clock::now());
  EXPECT_TRUE(long_message.outcome.message.ends_with(" \xE2\x80\xA6[truncated]"));
  EXPECT_TRUE(is_valid_utf8(long_message.outcome.message));
}

class StandinTurn : public ::testing::Test {
 protected:
  // Links the fixture program into bin under the name run() starts. STANDIN_CONFIG points it at a
  // per-test settings file that tells it how to behave, and ScopedEnv restores the variable when
  // the fixture is torn down.
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "work");
    fs::create_symlink(fixtures_dir() / "bin" / "agent-standin", tmp_ / "bin" / "claude");
    conf_.emplace("STANDIN_CONFIG", (tmp_ / "standin.conf").string());
  }
  // The child reads this file when it starts, so each test writes it before calling run().
  void settings(const std::string& text) { std::ofstream(tmp_ / "standin.conf") << text; }
  TurnResult run(std::chrono::seconds limit = std::chrono::seconds(60)) {
    MaintenanceTurnRequest request;
    request.workspace = tmp_ / "work";
    request.package = "do the job";
    request.time_limit = limit;
    // The flag is shared, so a test could cancel the turn from outside; it starts false.
    request.cancel = cancel_;
    return provider_lane_run_turn(AgentKind::Claude, tmp_ / "bin" / "claude", request);
  }

  TempDir tmp_;
  std::optional<ScopedEnv> conf_;
  // Each fixture gets its own flag, so a cancel cannot leak into another test.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(StandinTurn, ACompletedTurnCarriesItsTextSessionAndInput) {
  // The child copies its stdin to a file, so the test can check that the package arrived on stdin
  // and not as an argument.
  settings("STANDIN_RUN_STDIN_FILE=" + (tmp_ / "stdin").string() + "\nSTANDIN_RUN_RESULT=all fixed\n");
  const TurnResult r = run();
  EXPECT_EQ(r.outcome.kind, ProviderOutcomeKind::Completed);
  EXPECT_EQ(r.final_text, "all fixed");
  EXPECT_TRUE(r.session_ref.has_value());
  EXPECT_EQ(r.exit_code, 0);
  // The argv starts with the -p flag, and the package is not in it.
  EXPECT_EQ(r.argv.front(), "-p");
  std::ifstream in(tmp_ / "stdin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "do the job");
}

TEST_F(StandinTurn, RunawayOutputIsStoppedAndItsGroupKilled) {
  // 3145728 bytes of output passes the capture limit, as the expected message confirms. The child
  // writes its pid so the test can check that it was killed.
  settings("STANDIN_RUN_FLOOD_BYTES=3145728\nSTANDIN_RUN_PID_FILE=" + (tmp_ / "pid").string() + "\n");
  const auto start = std::chrono::steady_clock::now();
  const TurnResult r = run();
  // Finishing far inside the 60-second limit shows that the output limit ended the turn, not time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.outcome.kind, ProviderOutcomeKind::ProviderFailure);
  EXPECT_EQ(r.outcome.message, "provider output exceeded the capture limit");
  std::ifstream in(tmp_ / "pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // There is no polling: the process must already be gone when the turn returns.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(StandinTurn, ASignalDeathWithoutTextFails) {
  settings("STANDIN_RUN_SIGNAL=KILL\n");
  const TurnResult r = run();
  EXPECT_EQ(r.outcome.kind, ProviderOutcomeKind::ProviderFailure);
  EXPECT_EQ(r.outcome.message, "provider stopped by a signal with no error text");
  // A death by signal has no exit code, so exit_code stays empty.
  EXPECT_EQ(r.exit_code, std::nullopt);
}

TEST_F(StandinTurn, ALimitBannerOnStandardOutputIsLimited) {
  settings("STANDIN_RUN_OUTPUT=working\nSTANDIN_RUN_LIMIT=Claude AI usage limit reached|1800000000\n");
  const TurnResult r = run();
  EXPECT_EQ(r.outcome.kind, ProviderOutcomeKind::ProviderLimit);
  // The banner's number becomes the reset time, as in the classification table.
  EXPECT_EQ(r.outcome.resets_at_unix, 1800000000u);
}

TEST_F(StandinTurn, TheTimeLimitEndsTheTurn) {
  settings("STANDIN_RUN_SLEEP=60\n");
  // The one-second limit ends a child that sleeps 60 seconds.
  const TurnResult r = run(std::chrono::seconds(1));
  EXPECT_EQ(r.outcome.kind, ProviderOutcomeKind::ProviderTimeout);
}

}  // namespace
}  // namespace qh::test

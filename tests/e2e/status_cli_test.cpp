// `quillhart status` through the real binary: stand-in agents, a limit
// history written by the test, and a daemon stand-in on the real socket.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/protocol/daemon_paths.h"
#include "support/agent_sessions.h"
#include "support/daemon_standin.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// Multi-byte UTF-8 sequences matched against the binary's output. The table test pads
// kStatusCliDash as one shown column, so its byte length must never be used as its width.
const std::string kStatusCliDash = "\xE2\x80\x94";
const std::string kEllipsis = "\xE2\x80\xA6";

// Seconds since the Unix epoch by the system clock. Detection and reset times below are built from
// it so they sit on the same clock the binary reads.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Clock time in Asia/Kolkata (UTC+05:30 all year), which the runs below use.
std::string kolkata_hh_mm(int64_t unix_secs) {
  // Adds the fixed 19800-second offset, keeps the second within the day, then converts to minutes.
  // For example, unix 0 gives 19800 s, then minute 330, which prints as 05:30. Only recent,
  // positive times are passed here.
  const int64_t minutes = ((unix_secs + 5 * 3600 + 30 * 60) % 86400) / 60;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return buf;
}

// The cells of an agent's row: the line split at runs of two or more blanks.
std::vector<std::string> row_cells(const std::string& out, const std::string& agent) {
  // Anchors on a newline and a trailing blank. This keeps the header row from matching, and a
  // longer name that starts with the agent's name from matching too. If no row matches, the result
  // is an empty vector.
  const size_t at = out.find("\n" + agent + " ");
  if (at == std::string::npos) return {};
  // When the row is the last line with no newline after it, find returns npos. The length then
  // wraps to a huge value, which substr clamps to the rest of the output.
  const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  std::vector<std::string> cells;
  size_t i = 0;
  while (i < line.size()) {
    // A single blank stays inside a cell, as in "limited until 10:05" or a check mark before an
    // auth method. Only a run of two or more blanks ends a cell.
    size_t end = line.find("  ", i);
    if (end == std::string::npos) end = line.size();
    cells.push_back(line.substr(i, end - i));
    // Jumps over the whole run of blanks. Trailing blanks end the loop without adding an empty
    // cell.
    i = line.find_first_not_of(' ', end);
    if (i == std::string::npos) break;
  }
  return cells;
}

std::string pad(const std::string& text, size_t chars_shown, size_t width) {
  // The width counts shown characters, not bytes, so multi-byte text passes its own count. width
  // must be at least chars_shown, or the size_t subtraction wraps around.
  return text + std::string(width - chars_shown, ' ');
}

// Installs a claude program with a fixed version output and points CLAUDE_CONFIG_DIR into the
// sandbox. map::insert keeps keys that already exist, so extra can add settings but cannot replace
// the version output.
void install_signed_in_claude(Sandbox& sb, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> vars = {{"STANDIN_VERSION_OUTPUT", "2.1.0 (Claude Code)"}};
  vars.insert(extra.begin(), extra.end());
  install_standin_program(sb, "claude", vars);
  sb.env["CLAUDE_CONFIG_DIR"] = (sb.dir() / "claude").string();
}

void install_codex(Sandbox& sb, bool signed_in) {
  std::map<std::string, std::string> vars = {{"STANDIN_VERSION_OUTPUT", "codex-cli 0.162.1"}};
  // Only the signed-out case sets a mode. A signed-in codex runs with the program's default mode.
  if (!signed_in) vars["STANDIN_MODE"] = "signed-out";
  install_standin_program(sb, "codex", vars);
  sb.env["CODEX_HOME"] = (sb.dir() / "codex").string();
}

// Builds one entry of limit-history.json with the fields the binary parses. A missing reset time
// is written as JSON null, which the limit test below shows is held for an hour after detection.
nlohmann::json limit_record(const std::string& agent, int64_t detected, std::optional<int64_t> resets) {
  return {{"session_id", "s-" + agent},
          {"event",
           {{"agent", agent},
            {"kind", "usage_limit"},
            {"source", "pty_pattern"},
            {"confidence", "high"},
            {"resetsAtUnix", resets ? nlohmann::json(*resets) : nlohmann::json(nullptr)},
            {"matched", "limit reached"},
            {"detectedAtUnix", detected}}}};
}

// With nothing installed, each of the twelve known agents still gets a row, in this fixed order.
// Each row shows a dash for version and latest session, and "not installed" for both auth and
// state.
TEST(StatusCli, NoAgentInstalledGivesTheFullTableAndStatusZero) {
  Sandbox sb;
  auto r = sb.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The header fixes the column widths: AGENT 8, VERSION 7, AUTH 13 and STATE 13, each followed by
  // two blanks. For example, "claude" is padded to 8 characters and then gets two more blanks.
  std::string expected = "AGENT     VERSION  AUTH           STATE          LATEST SESSION (this dir)\n";
  for (const char* agent :
       {"claude", "codex", "opencode", "agy", "pi", "goose", "copilot", "muse", "kilo", "kimi", "grok", "hermes"}) {
    expected += pad(agent, std::string(agent).size(), 8) + "  " + pad(kStatusCliDash, 1, 7) +
                "  not installed  not installed  " + pad(kStatusCliDash, 1, 25) + "\n";
  }
  EXPECT_EQ(r.out, expected);
}

// An agent is busy only when a daemon session has that agent kind, is running, and sits in exactly
// the work directory. Session 2 is in a subdirectory, 3 is stopped and 4 has no agent, so claude
// is busy and codex stays ready.
TEST(StatusCli, BusyOnlyForRunningAgentSessionsOfThisVeryDirectory) {
  Sandbox sb;
  install_signed_in_claude(sb);
  install_codex(sb, true);
  DaemonStandin::Options o;
  o.sessions = {
      daemon_session("1", AgentKind::Claude, sb.work()),
      daemon_session("2", AgentKind::Codex, sb.work() / "sub"),
      daemon_session("3", AgentKind::Codex, sb.work(), SessionState::stopped()),
      daemon_session("4", std::nullopt, sb.work()),
  };
  DaemonStandin daemon(daemon_paths_in(sb.data_home()), o);
  auto r = sb.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(row_cells(r.out, "claude"),
            (std::vector<std::string>{"claude", "2.1.0", "\xE2\x9C\x93 oauth_token (max)", "busy", "none"}))
      << r.out;
  EXPECT_EQ(row_cells(r.out, "codex"),
            (std::vector<std::string>{"codex", "0.162.1", "\xE2\x9C\x93 Logged in using ChatGPT", "ready", "none"}))
      << r.out;
  // The binary sends the daemon only hello and then list, nothing per agent.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"hello", "list"}));
}

TEST(StatusCli, ADaemonThatNeverAnswersTheListLeavesNobodyBusyAfterFiveSeconds) {
  Sandbox sb;
  install_signed_in_claude(sb);
  DaemonStandin::Options o;
  o.sessions = {daemon_session("1", AgentKind::Claude, sb.work())};
  // Stall leaves the list request unanswered. Status must give up on its own, well inside the
  // 60-second run timeout set below.
  o.list = DaemonStandin::ListReply::Stall;
  DaemonStandin daemon(daemon_paths_in(sb.data_home()), o);
  const auto start = std::chrono::steady_clock::now();
  RunOptions run;
  run.args = {"status"};
  run.timeout = std::chrono::seconds(60);
  auto r = sb.run(run);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(row_cells(r.out, "claude").at(3), "ready") << r.out;
  // The run took about five seconds (4.5 s allows for slack), so status waited for the list before
  // treating every agent as not busy.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"hello", "list"}));
}

TEST(StatusCli, LimitsHoldUntilTheirResetOrAnHourAfterDetection) {
  Sandbox sb;
  // TZ makes the binary print reset times in Kolkata clock time. kolkata_hh_mm reproduces that
  // whatever the host's zone is.
  sb.env["TZ"] = "Asia/Kolkata";
  install_signed_in_claude(sb);
  install_codex(sb, true);
  const int64_t now = unix_now();
  // Detected 59 minutes ago with no reset time, so the limit is still inside its hour. It holds
  // until detected + 3600, one minute from now.
  const int64_t detected = now - 59 * 60;
  // codex has an explicit reset two hours ahead, and that reset time is what its row shows.
  const int64_t resets = now + 2 * 3600;
  sb.dir().write("work/.quillhart/limit-history.json",
                 nlohmann::json::array({limit_record("claude", detected, std::nullopt),
                                        limit_record("codex", now - 10, resets)})
                     .dump());
  auto r = sb.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(row_cells(r.out, "claude").at(3), "limited until " + kolkata_hh_mm(detected + 3600)) << r.out;
  EXPECT_EQ(row_cells(r.out, "codex").at(3), "limited until " + kolkata_hh_mm(resets)) << r.out;

  // An hour after its detection a limit without a reset time is over.
  sb.dir().write("work/.quillhart/limit-history.json",
                 nlohmann::json::array({limit_record("claude", now - 61 * 60, std::nullopt)}).dump());
  r = sb.run({"status"});
  EXPECT_EQ(row_cells(r.out, "claude").at(3), "ready") << r.out;
}

TEST(StatusCli, ACorruptHistoryMarksSignedInAgentsAndNotSignedInWins) {
  Sandbox sb;
  install_signed_in_claude(sb);
  install_codex(sb, false);
  // Truncated JSON, so the history cannot be parsed.
  sb.dir().write("work/.quillhart/limit-history.json", "[{\"session_id\":");
  auto r = sb.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With an unreadable history, a signed-in agent is reported limited rather than ready.
  EXPECT_EQ(row_cells(r.out, "claude").at(3), "limited (history unreadable)") << r.out;
  // codex is signed out, and that state is shown in place of the history problem, with "not
  // authed" in the state column.
  EXPECT_EQ(row_cells(r.out, "codex"),
            (std::vector<std::string>{"codex", "0.162.1", "\xE2\x9C\x97 not logged in", "not authed", "none"}))
      << r.out;

  // Limited and busy too: not signed in still comes first.
  sb.dir().write("work/.quillhart/limit-history.json",
                 nlohmann::json::array({limit_record("codex", unix_now(), std::nullopt)}).dump());
  DaemonStandin::Options o;
  o.sessions = {daemon_session("1", AgentKind::Codex, sb.work())};
  DaemonStandin daemon(daemon_paths_in(sb.data_home()), o);
  r = sb.run({"status"});
  EXPECT_EQ(row_cells(r.out, "codex").at(3), "not authed") << r.out;
  // claude is absent from the readable history and has no session, so it is ready.
  EXPECT_EQ(row_cells(r.out, "claude").at(3), "ready") << r.out;
}

TEST(StatusCli, SessionIdsAreCutToTwelveCharactersAndAlwaysEllipsized) {
  Sandbox sb;
  install_signed_in_claude(sb);
  install_codex(sb, true);
  // A 36-character id is cut to its first 12 characters, followed by the ellipsis.
  write_claude_session(sb, "0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91", {"claude-sonnet-4-5", 10, 1, 0});
  // A 5-character id is shorter than the cut, yet still gets the ellipsis.
  write_codex_session(sb, "abcde", {"gpt-5", 10, 1, 0});
  // The codex session was last written 90 minutes ago.
  for (const auto& entry : fs::recursive_directory_iterator(sb.dir() / "codex")) {
    // Backdates every file in the codex store by 90 minutes. Its age is then shown as 2h rather
    // than 1h.
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::minutes(90));
  }
  auto r = sb.run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // claude's session was just written, so its age reads 0m.
  EXPECT_EQ(row_cells(r.out, "claude").at(4), "0b6c8a2e-4b9" + kEllipsis + " 0m ago") << r.out;
  EXPECT_EQ(row_cells(r.out, "codex").at(4), "abcde" + kEllipsis + " 2h ago") << r.out;
}

}  // namespace
}  // namespace qh::test

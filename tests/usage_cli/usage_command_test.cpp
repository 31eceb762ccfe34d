#include "usage_cli/usage_command.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cost_cap/cost_ledger.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A machine with the given agents installed, each with one newest session.
struct FakeMachine {
  std::map<AgentKind, SessionRef> sessions;
  std::map<AgentKind, bool> installed_without_session;

  UsageCommandSources sources() const {
    UsageCommandSources s;
    s.locate_install = [this](AgentKind a) -> std::optional<AgentInstall> {
      if (!sessions.count(a) && !installed_without_session.count(a)) return std::nullopt;
      return AgentInstall{"/bin/" + std::string(agent_kind_name(a)), "1.0", "/cfg", "path"};
    };
    s.find_latest_session = [this](AgentKind a, const AgentInstall&, const fs::path& ws) -> std::optional<SessionRef> {
      auto it = sessions.find(a);
      if (it == sessions.end()) return std::nullopt;
      SessionRef r = it->second;
      r.cwd = ws;
      return r;
    };
    return s;
  }
};

struct Outcome {
  Status status;
  std::string out;
  std::string err;
};

class UsageCommandTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir ws;
  test::TempDir files;
  test::ScopedEnv env{"QUILLHART_HOME", home.path().string()};
  FakeMachine machine;

  void add(AgentKind a, std::string id, const fs::path& path) {
    SessionRef r;
    r.id = std::move(id);
    r.native_path = path;
    machine.sessions[a] = r;
  }
  fs::path claude_transcript(std::string_view name, std::string_view model, uint64_t input, uint64_t output) {
    return files.write(name, "{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"model\":\"" + std::string(model) +
                                 "\",\"usage\":{\"input_tokens\":" + std::to_string(input) +
                                 ",\"output_tokens\":" + std::to_string(output) + "}}}\n");
  }
  fs::path codex_transcript(std::string_view name, uint64_t last, uint64_t window) {
    return files.write(name, "{\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-5-codex\"}}\n"
                             "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
                             "\"total_token_usage\":{\"input_tokens\":1000000,\"output_tokens\":100000,"
                             "\"cached_input_tokens\":0},\"last_token_usage\":{\"input_tokens\":" +
                                 std::to_string(last) + "},\"model_context_window\":" + std::to_string(window) +
                                 "}}}\n");
  }
  Outcome run(std::optional<AgentKind> agent = std::nullopt) {
    std::ostringstream out, err;
    CommandContext ctx{out, err, ws.path(), home.path(), false, {}};
    Status s = usage_command_run_with(UsageArgs{agent}, ctx, machine.sources());
    return Outcome{std::move(s), out.str(), err.str()};
  }
};

const std::string kUsageCommandHeader =
    "AGENT     MODEL                          CTX LEVEL            IN        OUT         $ CAP           \n";

TEST_F(UsageCommandTest, NothingInstalledPrintsOnlyTheHeader) {
  const Outcome r = run();
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, kUsageCommandHeader);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(usage_table_header(), kUsageCommandHeader);
}

TEST_F(UsageCommandTest, RowsInAgentOrderWithCostAndLedgerRecord) {
  add(AgentKind::Codex, "codex-1", codex_transcript("c.jsonl", 139999, 200000));
  add(AgentKind::Claude, "claude-1", claude_transcript("a.jsonl", "claude-sonnet-4-5", 1000, 100000));
  add(AgentKind::Pi, "pi-1", "/nonexistent/pi.jsonl");
  machine.installed_without_session[AgentKind::Goose] = true;
  const Outcome r = run();
  ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
  EXPECT_EQ(r.out, kUsageCommandHeader +
                       // 0.5% shows as 0%: ties round to even.
                       "claude    claude-sonnet-4-5               0% Ok             1000     100000     $1.50 -             \n"
                       "codex     gpt-5-codex                    70% Ok          1000000     100000     $2.25 -             \n"
                       "pi        -                                - Unknown           0          0     $0.00 -             \n");
  EXPECT_EQ(r.err, "");
  // Every row's cost went into the ledger, the unknown one too.
  auto total = cost_ledger_day_total(ws.path(), today_utc_date_string());
  ASSERT_TRUE(total.ok()) << total.error().to_string();
  EXPECT_DOUBLE_EQ(*total, 3.753);
}

TEST_F(UsageCommandTest, ANamedAgentGetsAtMostItsOwnRow) {
  add(AgentKind::Claude, "claude-1", claude_transcript("a.jsonl", "claude-sonnet-4-5", 10, 1));
  add(AgentKind::Codex, "codex-1", files.write("c.jsonl", "{\"type\":\"session_meta\",\"payload\":{}}\n"));
  const Outcome r = run(AgentKind::Codex);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, kUsageCommandHeader +
                       "codex     -                                - Unknown           0          0     $0.00 -             \n");
}

TEST_F(UsageCommandTest, WarningLevelShowsInTheCapColumn) {
  add(AgentKind::Codex, "codex-1", codex_transcript("c.jsonl", 180000, 200000));
  const Outcome r = run();
  EXPECT_NE(r.out.find(" 90% Warn90 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("$2.25 Warn90        \n"), std::string::npos) << r.out;
}

TEST_F(UsageCommandTest, SessionCapIsReachedAtExactlyTheCap) {
  struct UsageCommandCase {
    uint64_t output;
    std::string cap;
    std::string notice;
  };
  const UsageCommandCase cases[] = {
      {1'000'000, "PAUSED(SessionCap)",
       "quillhart: Stopped at $15.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume.\n"},
      {999'333, "-", ""},
  };
  for (const UsageCommandCase& c : cases) {
    test::TempDir fresh;
    add(AgentKind::Claude, "s", claude_transcript("a.jsonl", "claude-sonnet-4-5", 0, c.output));
    std::ostringstream out, err;
    CommandContext ctx{out, err, fresh.path(), fresh.path() / "home", false, {}};
    ASSERT_TRUE(usage_command_run_with(UsageArgs{}, ctx, machine.sources()).ok());
    EXPECT_NE(out.str().find(" " + c.cap), std::string::npos) << out.str();
    EXPECT_EQ(err.str(), c.notice);
  }
}

TEST_F(UsageCommandTest, BothCapsReachedReportsTheSessionCap) {
  home.write("cost_cap.json", R"({"session_cap_usd": 1, "day_cap_usd": 2})");
  add(AgentKind::Claude, "s", claude_transcript("a.jsonl", "claude-sonnet-4-5", 0, 200'000));
  const Outcome r = run();
  EXPECT_NE(r.out.find("$3.00 PAUSED(SessionCap)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "quillhart: Stopped at $3.00 \xE2\x80\x94 session cap is $1.00. Raise the cap to resume.\n");
}

TEST_F(UsageCommandTest, DayCapNamesTodayAndTheDayTotal) {
  const std::string today = today_utc_date_string();
  ws.write(".quillhart/cost.jsonl", "{\"date\":\"" + today + "\",\"session_id\":\"other\",\"cost_usd\":38.5,\"ts\":1}\n");
  add(AgentKind::Claude, "s", claude_transcript("a.jsonl", "claude-sonnet-4-5", 0, 200'000));
  const Outcome r = run();
  EXPECT_NE(r.out.find("$3.00 PAUSED(DayCap)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "quillhart: Stopped at $41.50 \xE2\x80\x94 today cap is $40.00. Raise the cap to resume.\n");
}

TEST_F(UsageCommandTest, FailedRecordingFallsBackToTheLedgersDayTotal) {
  const std::string today = today_utc_date_string();
  ws.write(".quillhart/cost.jsonl", "{\"date\":\"" + today + "\",\"session_id\":\"other\",\"cost_usd\":45,\"ts\":1}\n");
  // The ledger reads, but no record can be added to it.
  fs::create_directories(ws / ".quillhart" / "cost.lock");
  add(AgentKind::Claude, "s", claude_transcript("a.jsonl", "claude-sonnet-4-5", 0, 200'000));
  const Outcome r = run();
  ASSERT_TRUE(r.status.ok());
  EXPECT_NE(r.out.find("PAUSED(DayCap)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "quillhart: Stopped at $45.00 \xE2\x80\x94 today cap is $40.00. Raise the cap to resume.\n");
}

TEST_F(UsageCommandTest, ALongModelNameWidensItsRow) {
  const std::string model = "claude-sonnet-4-5-with-a-rather-long-suffix";
  add(AgentKind::Claude, "s", claude_transcript("a.jsonl", model, 0, 0));
  const Outcome r = run();
  EXPECT_NE(r.out.find("claude    " + model + "    0% Ok"), std::string::npos) << r.out;
}

TEST_F(UsageCommandTest, AnUnreadableTranscriptStopsTheCommandAfterEarlierRows) {
  add(AgentKind::Claude, "s", claude_transcript("a.jsonl", "claude-sonnet-4-5", 0, 0));
  add(AgentKind::Codex, "c", "/nonexistent/rollout.jsonl");
  add(AgentKind::Pi, "p", "/nonexistent/pi.jsonl");
  const Outcome r = run();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().to_string(),
            "could not read codex usage: could not read Codex session /nonexistent/rollout.jsonl: "
            "No such file or directory");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);  // header and the Claude row

  machine.sessions.clear();
  add(AgentKind::Claude, "s", "/nonexistent/claude.jsonl");
  const Outcome first = run();
  ASSERT_FALSE(first.status.ok());
  EXPECT_EQ(first.status.error().message(), "could not read claude usage");
  EXPECT_EQ(first.out, kUsageCommandHeader);
}

TEST(UsageTableRow, PercentRoundsForDisplayWhileTheLevelUsesTheExactValue) {
  SessionUsage u;
  u.agent = AgentKind::Codex;
  u.context_percent = 69.9995f;
  u.level = usage_level_for_percent(u.context_percent);
  EXPECT_EQ(usage_table_row(u, 0, std::nullopt),
            "codex     -                              70% Ok                0          0     $0.00 -             \n");
}

}  // namespace
}  // namespace qh

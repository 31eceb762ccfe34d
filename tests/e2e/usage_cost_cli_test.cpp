// What `quillhart usage` charges a session, and what it does with the cost
// ledger and the cap configuration when they are damaged, written by many
// runs at once or left by a run a signal ends, through the real binary.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/platform.h"
#include "process_group/child_command.h"
#include "support/agent_sessions.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/build_paths.h"
#include "support/dir_watch.h"
#include "support/logged_child.h"
#include "support/signal_defaults.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

const std::string kUsageCostCliHeader =
    "AGENT     MODEL                          CTX LEVEL            IN        OUT         $ CAP           \n";

fs::path ledger_of(const Sandbox& sb) { return sb.work() / ".quillhart" / "cost.jsonl"; }

// The records of the workspace's cost ledger, which must all be readable.
std::vector<nlohmann::json> ledger_records(const Sandbox& sb) {
  std::vector<nlohmann::json> out;
  const std::string text = read_all(ledger_of(sb));
  for (std::string_view line : split_lines(text)) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Codex counts its cached input inside `input_tokens`: the cached part is
// charged at the cached price only, the rest at the input price.
TEST(UsageCostCli, CodexCachedInputIsChargedOnce) {
  struct UsageCostCliCase {
    SessionTokens tokens;
    double cost;
    std::string cap;
  };
  const auto codex = [](uint64_t input, uint64_t output, uint64_t cached) {
    return SessionTokens{"gpt-5-codex", input, output, cached};
  };
  const std::vector<UsageCostCliCase> cases = {
      // 100,000 uncached at 1.25, 900,000 cached at 0.125, 10,000 out at 10.
      {codex(1'000'000, 10'000, 900'000), 0.3375, "-"},
      {codex(1'000'000, 0, 0), 1.25, "-"},
      // More cached than input (a transcript should not say so): no input is uncached.
      {codex(100, 0, 1'000'000), 0.125, "-"},
      // Charged twice this would be $27.38, over the default session cap.
      {codex(20'000'000, 0, 19'000'000), 3.625, "-"},
  };
  for (const UsageCostCliCase& c : cases) {
    Sandbox sb;
    install_standin_codex(sb);
    write_codex_session(sb, "codex-a", c.tokens);
    auto r = sb.run({"usage", "codex"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string row = r.out.substr(std::min(r.out.size(), kUsageCostCliHeader.size()));
    EXPECT_EQ(row.rfind("codex     gpt-5-codex", 0), 0u) << row;
    // The IN column still shows the transcript's input count.
    EXPECT_NE(row.find(" " + std::to_string(c.tokens.input) + " "), std::string::npos) << row;
    const auto records = ledger_records(sb);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(records[0]["cost_usd"].get<double>(), c.cost, 1e-9) << row;
  }
}

// Claude's cache reads are not part of its input count: each is charged in full.
TEST(UsageCostCli, ClaudeCacheReadsKeepTheirOwnCharge) {
  Sandbox sb;
  install_standin_claude(sb);
  write_claude_session(sb, "sess-1", {"claude-sonnet-4-5", 1'000'000, 100'000, 2'000'000});
  auto r = sb.run({"usage", "claude"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(" $5.10 "), std::string::npos) << r.out;
}

// A Claude session that costs $3.00 and caps of $100 a
// session and $2 a day: the session alone is over the day cap.
void put_over_the_day_cap(Sandbox& sb) {
  install_standin_claude(sb);
  write_claude_session(sb, "sess-1", {"claude-sonnet-4-5", 0, 200'000, 0});
  sb.dir().write("qh-home/cost_cap.json", R"({"session_cap_usd": 100, "day_cap_usd": 2})");
}

// A ledger that cannot be read is never taken for a day without spend: the
// row is still paused by the day cap, on the session's own cost, and one
// line says which file is wrong and how. The file is left as it was.
TEST(UsageCostCli, AnUnreadableCostLedgerIsNeverZeroSpend) {
  const std::string old_record = R"({"date":"2000-01-01","session_id":"old","cost_usd":1,"ts":1})";
  struct UsageCostCliCase {
    std::string name;
    std::function<void(const Sandbox&)> plant;
    std::string problem;
  };
  const std::vector<UsageCostCliCase> cases = {
      {"invalid bytes",
       [&](const Sandbox& sb) { sb.dir().write("work/.quillhart/cost.jsonl", old_record + "\n\xff\xfe\n"); },
       "corrupt cost ledger at "},
      {"cut last line",
       [&](const Sandbox& sb) {
         sb.dir().write("work/.quillhart/cost.jsonl", old_record + "\n" + old_record.substr(0, 20));
       },
       "corrupt cost ledger at "},
      {"NUL byte",
       [&](const Sandbox& sb) {
         sb.dir().write("work/.quillhart/cost.jsonl", old_record + std::string(1, '\0') + "x\n");
       },
       "corrupt cost ledger at "},
      // The line naming the problem quotes the key; the terminal must not get it raw.
      {"terminal controls in a key",
       [&](const Sandbox& sb) {
         sb.dir().write("work/.quillhart/cost.jsonl", R"({"\u001b]0;x\u0007":1,"\u001b]0;x\u0007":2})"
                                                      "\n");
       },
       "corrupt cost ledger at "},
      {"symbolic link",
       [&](const Sandbox& sb) {
         const fs::path real = sb.dir().write("elsewhere.jsonl", old_record + "\n");
         fs::create_directories(ledger_of(sb).parent_path());
         fs::create_symlink(real, ledger_of(sb));
       },
       "read cost ledger "},
      {"FIFO",
       [&](const Sandbox& sb) {
         fs::create_directories(ledger_of(sb).parent_path());
         ASSERT_EQ(::mkfifo(ledger_of(sb).c_str(), 0600), 0);
       },
       "read cost ledger "},
  };
  for (const UsageCostCliCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    put_over_the_day_cap(sb);
    c.plant(sb);
    const fs::file_type type = fs::symlink_status(ledger_of(sb)).type();
    const bool regular = type == fs::file_type::regular;
    const std::string before = regular ? read_all(ledger_of(sb)) : std::string();
    auto r = sb.run({"usage", "claude"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.rfind(kUsageCostCliHeader, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("$3.00 PAUSED(DayCap)"), std::string::npos) << r.out;
    const std::string problem = "quillhart: " + c.problem + ledger_of(sb).string() + ": ";
    ASSERT_EQ(r.err.rfind(problem, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1),
              "quillhart: Stopped at $3.00 \xE2\x80\x94 today cap is $2.00. Raise the cap to resume.\n");
    EXPECT_EQ(fs::symlink_status(ledger_of(sb)).type(), type);
    if (regular) {
      EXPECT_EQ(read_all(ledger_of(sb)), before);
    }
  }
}

// One line for the file, however many rows could not read it.
TEST(UsageCostCli, TheUnreadableLedgerIsNamedOnce) {
  Sandbox sb;
  put_over_the_day_cap(sb);
  install_standin_codex(sb);
  write_codex_session(sb, "codex-a", {"gpt-5-codex", 1'000'000, 0, 0});
  sb.dir().write("work/.quillhart/cost.jsonl", "not a record\n");
  auto r = sb.run({"usage"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("claude "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codex "), std::string::npos) << r.out;
  size_t named = 0;
  for (size_t at = r.err.find("corrupt cost ledger at"); at != std::string::npos;
       at = r.err.find("corrupt cost ledger at", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 1u) << r.err;
}

// A cap configuration that exists but cannot be used gives the default caps
// and says so; a missing one is silent.
TEST(UsageCostCli, AnUnusableCapConfigurationGivesTheDefaultsWithAWarning) {
  struct UsageCostCliCase {
    std::string name;
    std::function<void(const Sandbox&)> plant;
    std::string reason;
  };
  const std::string rel = "qh-home/cost_cap.json";
  const std::vector<UsageCostCliCase> cases = {
      {"not JSON", [&](const Sandbox& sb) { sb.dir().write(rel, "{"); }, "at line 1 column 1"},
      {"a key missing", [&](const Sandbox& sb) { sb.dir().write(rel, R"({"session_cap_usd": 5})"); },
       "missing field `day_cap_usd`"},
      {"a directory", [&](const Sandbox& sb) { fs::create_directories(sb.dir() / rel / "x"); }, "not a regular file"},
      {"a dangling link",
       [&](const Sandbox& sb) {
         fs::create_directories(sb.data_home());
         fs::create_symlink(sb.dir() / "nowhere.json", sb.dir() / rel);
       },
       "No such file or directory"},
      {"a NUL byte",
       [&](const Sandbox& sb) {
         sb.dir().write(rel, std::string(R"({"session_cap_usd": 5, "day_cap_usd": 1})") + '\0');
       },
       "NUL byte"},
  };
  for (const UsageCostCliCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    install_standin_claude(sb);
    // $15.00 reaches the default session cap.
    write_claude_session(sb, "sess-1", {"claude-sonnet-4-5", 0, 1'000'000, 0});
    c.plant(sb);
    auto r = sb.run({"usage", "claude"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("$15.00 PAUSED(SessionCap)"), std::string::npos) << r.out;
    const std::vector<std::string_view> lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    const std::string warning = "quillhart: ignoring " + (sb.dir() / rel).string() + ", using the default caps: ";
    EXPECT_EQ(lines[0].rfind(warning, 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(lines[1], "quillhart: Stopped at $15.00 \xE2\x80\x94 session cap is $15.00. Raise the cap to resume.");
  }

  Sandbox missing;
  auto r = missing.run({"usage"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// `usage` writes the ledger's replacement and then waits for the ledger's
// lock, which the test holds: a signal that ends it meanwhile leaves the
// ledger as it was and no temporary file, and the process ends as the
// signal's default would.
TEST(UsageCostCli, ASignalWhileTheLedgerIsReplacedLeavesItWholeAndNoTemporary) {
  default_termination_signals();
  const std::string old_ledger = R"({"date":"2000-01-01","session_id":"old","cost_usd":1,"ts":1})"
                                 "\n";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(platform::signal_name(sig));
    Sandbox sb;
    install_standin_claude(sb);
    write_claude_session(sb, "sess-1", {"claude-sonnet-4-5", 1000, 100, 0});
    sb.dir().write("work/.quillhart/cost.jsonl", old_ledger);
    const fs::path dir = sb.work() / ".quillhart";
    UniqueFd lock(::open((dir / "cost.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    DirWatch watch(dir);

    ChildCommand cmd = sb.command({"usage", "claude"});
    // SIGQUIT's default dumps core: not here.
    const auto usage = [&] {
      ScopedNoCoreDumps no_core;
      return std::make_unique<LoggedChild>(cmd, "quillhart usage");
    }();
    const auto temporary = watch.wait_created(
        [](std::string_view name) { return name.starts_with("cost.") && name.ends_with(".tmp"); });
    ASSERT_TRUE(temporary.has_value()) << usage->log();

    usage->signal(sig);
    const std::optional<int> status = usage->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << usage->log();
    ASSERT_TRUE(WIFSIGNALED(*status)) << platform::wait_status_text(*status);
    EXPECT_EQ(WTERMSIG(*status), sig);
    EXPECT_EQ(read_all(dir / "cost.jsonl"), old_ledger);
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension().string(), ".tmp") << entry.path();
    }
  }
}

// Eight processes each recording its own session fifty times into one
// workspace's ledger: every record is kept.
TEST(UsageCostCliManyProcesses, EightLoopsOfFiftyRunsKeepEveryRecord) {
  constexpr int kProcesses = 8;
  constexpr int kRuns = 50;
  Sandbox sb;
  install_standin_claude(sb);
  for (int p = 0; p < kProcesses; ++p) {
    const std::string id = "sess-" + std::to_string(p);
    write_claude_session(sb, id, {"claude-sonnet-4-5", 1000, 100, 0});
    fs::rename(sb.dir() / "claude", sb.dir() / ("claude-" + std::to_string(p)));
  }
  // Each loop reads its own Claude store, so each records another session.
  RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "for p in $(seq 0 $((N - 1))); do\n"
            "  (for i in $(seq 1 $RUNS); do\n"
            "     CLAUDE_CONFIG_DIR=\"$BASE/claude-$p\" \"$QH\" usage claude >/dev/null 2>>\"$BASE/errors\" "
            "|| echo \"exit $?\" >>\"$BASE/errors\"\n"
            "   done) &\n"
            "done\n"
            "wait\n"};
  o.env = sb.env;
  o.env["N"] = std::to_string(kProcesses);
  o.env["RUNS"] = std::to_string(kRuns);
  o.env["BASE"] = sb.dir().path().string();
  o.env["QH"] = qh::test::quillhart_binary();
  o.cwd = sb.work();
  o.timeout = std::chrono::minutes(10);
  auto r = run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::exists(sb.dir() / "errors") ? read_all(sb.dir() / "errors") : "", "");

  std::map<std::string, int> per_session;
  for (const auto& rec : ledger_records(sb)) ++per_session[rec["session_id"].get<std::string>()];
  ASSERT_EQ(per_session.size(), static_cast<size_t>(kProcesses));
  for (const auto& [id, n] : per_session) EXPECT_EQ(n, kRuns) << id;
  // No temporary file was left behind.
  for (const auto& entry : fs::directory_iterator(sb.work() / ".quillhart")) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
}

}  // namespace
}  // namespace qh::test

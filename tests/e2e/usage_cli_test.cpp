// `quillhart usage` through the real binary, with a stand-in claude program
// and a claude store made by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "support/agent_sessions.h"
#include "support/run_binary.h"

namespace qh::test {
namespace {

const std::string kUsageCliHeader =
    "AGENT     MODEL                          CTX LEVEL            IN        OUT         $ CAP           \n";

TEST(UsageCli, NoAgentInstalledPrintsOnlyTheHeader) {
  Sandbox sb;
  auto r = sb.run({"usage"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kUsageCliHeader);
  EXPECT_EQ(r.err, "");
}

TEST(UsageCli, LatestClaudeSessionGetsARowAndItsSpendIsRecorded) {
  Sandbox sb;
  install_standin_claude(sb);
  // The same message id twice counts once; a later model is the session's model.
  sb.dir().write(
      "claude/projects/" + claude_project_dir(sb.work()) + "/sess-1.jsonl",
      R"({"type":"user","sessionId":"sess-1","cwd":")" + sb.work().string() +
          R"(","message":{"role":"user","content":"hi"}})" "\n"
          R"({"type":"assistant","sessionId":"sess-1","message":{"id":"m1","role":"assistant","model":"claude-opus-4-1",)"
          R"("content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":1200,"output_tokens":30,)"
          R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0}}})" "\n"
          R"({"type":"assistant","sessionId":"sess-1","message":{"id":"m1","role":"assistant","model":"claude-opus-4-1",)"
          R"("content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":1200,"output_tokens":30,)"
          R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0}}})" "\n");
  auto r = sb.run({"usage", "claude"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.rfind(kUsageCliHeader, 0), 0u) << r.out;
  const std::string row = r.out.substr(kUsageCliHeader.size());
  EXPECT_EQ(row.rfind("claude    claude-opus-4-1", 0), 0u) << row;
  EXPECT_NE(row.find("      1200         30 "), std::string::npos) << row;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  // The spend went into the workspace's cost ledger.
  EXPECT_NE(read_all(sb.work() / ".quillhart" / "cost.jsonl").find("sess-1"), std::string::npos);

  // Another agent named: no row, and nothing fails.
  auto other = sb.run({"usage", "codex"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, kUsageCliHeader);
}

// A stand-in agent program named `name`, found through QUILLHART_<NAME>_BIN.
void install_standin(Sandbox& sb, const std::string& name) {
  const auto bin = sb.dir() / "bin" / name;
  std::filesystem::create_directories(bin.parent_path());
  std::filesystem::create_symlink(fixtures_dir() / "bin" / "agent-standin", bin);
  std::string var = "QUILLHART_" + name + "_BIN";
  std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
  sb.env[var] = bin.string();
}

// An agent whose store is there but cannot be read finds no session, as
// before, and with QUILLHART_LOG=debug one diagnostic line names the file
// and the cause. Each fault holds for a test run as root too.
TEST(UsageCli, AnUnreadableStoreIsTracedAtDebugLevel) {
  struct UsageCliCase {
    std::string agent;
    // Sets the store up in the sandbox; returns the file the trace must name.
    std::function<std::filesystem::path(Sandbox&)> store;
    std::string cause;
  };
  const UsageCliCase cases[] = {
      {"opencode",
       [](Sandbox& sb) {
         // The stand-in reports no data directory, so the default one is read.
         const auto db = sb.home() / ".local" / "share" / "opencode" / "opencode.db";
         return sb.dir().write(db.lexically_relative(sb.dir().path()).string(), std::string(2048, 'x'));
       },
       "file is not a database"},
      {"claude",
       [](Sandbox& sb) {
         sb.env["CLAUDE_CONFIG_DIR"] = (sb.dir() / "claude").string();
         return sb.dir().write("claude/projects/" + claude_project_dir(sb.work()) + "/sess-1.jsonl",
                               "garbage \x01 not a transcript\n{\"type\":\n");
       },
       "names no working directory"},
      {"copilot",
       [](Sandbox& sb) {
         sb.env["COPILOT_HOME"] = (sb.dir() / "copilot").string();
         // A directory where the session's workspace file should be.
         const auto yaml = sb.dir() / "copilot" / "session-state" / "s1" / "workspace.yaml";
         std::filesystem::create_directories(yaml);
         return yaml;
       },
       "Is a directory"},
  };
  for (const UsageCliCase& c : cases) {
    Sandbox sb;
    install_standin(sb, c.agent);
    const std::filesystem::path file = c.store(sb);

    auto quiet = sb.run({"usage"});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, kUsageCliHeader) << c.agent;
    EXPECT_EQ(quiet.err, "") << c.agent;

    RunOptions o;
    o.args = {"usage"};
    o.env = {{"QUILLHART_LOG", "debug"}};
    auto r = sb.run(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kUsageCliHeader) << c.agent;
    size_t traced = 0;
    for (size_t start = 0; start < r.err.size();) {
      const size_t end = std::min(r.err.find('\n', start), r.err.size());
      const std::string line = r.err.substr(start, end - start);
      if (line.find(" DEBUG ") != std::string::npos && line.find(file.string()) != std::string::npos &&
          line.find(c.cause) != std::string::npos) {
        ++traced;
      }
      start = end + 1;
    }
    EXPECT_EQ(traced, 1u) << c.agent << "\n" << r.err;
  }
}

// The model name comes from the transcript: it is shown with its control
// characters and bidirectional overrides escaped, and in full, widening its
// row when it is longer than the column.
TEST(UsageCli, ModelNameFromTheTranscriptIsShownEscapedAndWhole) {
  Sandbox sb;
  install_standin_claude(sb);
  sb.dir().write("claude/projects/" + claude_project_dir(sb.work()) + "/sess-1.jsonl",
                 R"({"type":"user","sessionId":"sess-1","cwd":")" + sb.work().string() +
                     R"(","message":{"role":"user","content":"hi"}})" "\n"
                     R"({"type":"assistant","sessionId":"sess-1","message":{"id":"m1","role":"assistant",)"
                     R"("model":"opus\u001b]0;pwned\u0007\u001b[2J\u202e-and-a-long-tail\u0085",)"
                     R"("content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":5,"output_tokens":7}}})" "\n");
  auto r = sb.run({"usage", "claude"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.rfind(kUsageCliHeader, 0), 0u) << r.out;
  const std::string row = r.out.substr(kUsageCliHeader.size());
  const std::string shown = R"(opus\u{1b}]0;pwned\u{7}\u{1b}[2J\u{202e}-and-a-long-tail\u{85})";
  EXPECT_EQ(row.rfind("claude    " + shown + "     - Unknown ", 0), 0u) << row;
  for (const std::string raw : {"\x1b", "\x07", "\u202e", "\xc2\x85"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace qh::test

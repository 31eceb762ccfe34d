// `quillhart usage` through the real binary, with a stand-in claude program
// and a claude store made by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "support/run_binary.h"

namespace qh::test {
namespace {

const std::string kHeader =
    "AGENT     MODEL                          CTX LEVEL            IN        OUT         $ CAP           \n";

// Claude keeps a project's sessions under its path with every character
// other than a letter or digit written as '-'.
std::string claude_project_dir(const std::filesystem::path& workspace) {
  std::string out = workspace.string();
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

void install_standin_claude(Sandbox& sb) {
  const auto bin = sb.dir() / "bin" / "claude";
  std::filesystem::create_directories(bin.parent_path());
  std::filesystem::create_symlink(fixtures_dir() / "bin" / "agent-standin", bin);
  sb.env["QUILLHART_CLAUDE_BIN"] = bin.string();
  sb.env["CLAUDE_CONFIG_DIR"] = (sb.dir() / "claude").string();
}

TEST(UsageCli, NoAgentInstalledPrintsOnlyTheHeader) {
  Sandbox sb;
  auto r = sb.run({"usage"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kHeader);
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
  ASSERT_EQ(r.out.rfind(kHeader, 0), 0u) << r.out;
  const std::string row = r.out.substr(kHeader.size());
  EXPECT_EQ(row.rfind("claude    claude-opus-4-1", 0), 0u) << row;
  EXPECT_NE(row.find("      1200         30 "), std::string::npos) << row;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  // The spend went into the workspace's cost ledger.
  EXPECT_NE(read_all(sb.work() / ".quillhart" / "cost.jsonl").find("sess-1"), std::string::npos);

  // Another agent named: no row, and nothing fails.
  auto other = sb.run({"usage", "codex"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, kHeader);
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
  ASSERT_EQ(r.out.rfind(kHeader, 0), 0u) << r.out;
  const std::string row = r.out.substr(kHeader.size());
  const std::string shown = R"(opus\u{1b}]0;pwned\u{7}\u{1b}[2J\u{202e}-and-a-long-tail\u{85})";
  EXPECT_EQ(row.rfind("claude    " + shown + "     - Unknown ", 0), 0u) << row;
  for (const std::string raw : {"\x1b", "\x07", "\u202e", "\xc2\x85"}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace qh::test

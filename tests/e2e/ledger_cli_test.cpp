// `quillhart ledger ls` and `quillhart ledger export` through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qh::test {
namespace {

std::string receipt(const std::string& id, int ts, const std::string& target) {
  return R"({"id":")" + id + R"(","ts":)" + std::to_string(ts) +
         R"(,"kind":"handoff","status":{"state":"prepared"},"source_agent":"claude","source_session":"s",)"
         R"("target_agent":")" + target + R"(","workspace":"/w","git_branch":null,"git_head":null,)"
         R"("handoff_path":"/w/.quillhart/handoff.md","prompt_sha256":")" + std::string(64, 'a') +
         R"(","fidelity":"full","limitations":[],"redactions":{"jwt":1,"url":2},"note_present":false,)"
         R"("chain_id":null,"auto":false})";
}

TEST(LedgerCli, EmptyWorkspaceListsNothingAndCreatesThePrivateLock) {
  Sandbox sb;
  auto r = sb.run({"ledger", "ls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_mode(sb.work() / ".quillhart"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(sb.work() / ".quillhart" / "ledger.lock"));
}

TEST(LedgerCli, ListsNewestFirstAndSurvivesACutLastLine) {
  Sandbox sb;
  // The second receipt was cut off by a crash mid-append; the third was
  // written after it and must not be lost.
  sb.dir().write("work/.quillhart/ledger.jsonl",
                 receipt("a", 60, "codex") + "\n" + receipt("b", 120, "pi").substr(0, 50) + "\n" +
                     receipt("c", 180, "kimi") + "\n");
  auto r = sb.run({"ledger", "ls", "--limit", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1970-01-01 00:03  claude \u2192 kimi  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n"
            "1970-01-01 00:01  claude \u2192 codex  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n");
}

// A receipt followed by a NUL byte is not a receipt, whatever follows the NUL.
TEST(LedgerCli, ALineHoldingANulByteIsPassedOver) {
  const std::string nul(1, '\0');
  const std::string planted[] = {
      receipt("b", 120, "pi") + nul + "junk",
      receipt("b", 120, "pi") + nul,
      receipt("b", 120, "pi") + " " + nul + "{}",
      nul + receipt("b", 120, "pi"),
  };
  for (const std::string& line : planted) {
    Sandbox sb;
    sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n" + line + "\n");
    auto r = sb.run({"ledger", "ls"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1970-01-01 00:01  claude \u2192 codex  prepared    fidelity=full redactions=3 sha256=aaaaaaaaaaaa\n")
        << "planted line of " << line.size() << " bytes";
  }
}

TEST(LedgerCli, ExportWritesAPrivateCopyAndRefusesTheLiveLedger) {
  Sandbox sb;
  const std::string ledger = receipt("a", 60, "codex") + "\n" + receipt("b", 120, "pi") + "\n";
  sb.dir().write("work/.quillhart/ledger.jsonl", ledger);

  auto r = sb.run({"ledger", "export", "out.jsonl"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Exported 2 receipts to out.jsonl\n");
  EXPECT_EQ(file_mode(sb.work() / "out.jsonl"), 0600u);
  const std::string exported = read_all(sb.work() / "out.jsonl");
  EXPECT_LT(exported.find("\"id\":\"b\""), exported.find("\"id\":\"a\""));  // newest first

  // However the path reaches the live ledger, it is refused and left whole.
  std::filesystem::create_directories(sb.work() / "sub");
  for (const std::string& path : std::vector<std::string>{".quillhart/ledger.jsonl", "sub/../.quillhart/ledger.jsonl",
                                 (sb.work() / ".quillhart" / "ledger.jsonl").string()}) {
    auto refused = sb.run({"ledger", "export", path});
    EXPECT_EQ(refused.exit_code, 1) << path;
    EXPECT_NE(refused.err.find("cannot export the ledger onto itself"), std::string::npos) << refused.err;
    EXPECT_EQ(read_all(sb.work() / ".quillhart" / "ledger.jsonl"), ledger) << path;
  }
}

TEST(LedgerCli, ExportToASymbolicLinkChangesNothing) {
  Sandbox sb;
  sb.dir().write("work/.quillhart/ledger.jsonl", receipt("a", 60, "codex") + "\n");
  sb.dir().write("target.txt", "keep me\n");
  std::filesystem::create_symlink(sb.dir() / "target.txt", sb.work() / "link.jsonl");
  auto r = sb.run({"ledger", "export", "link.jsonl"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("quillhart: could not create export link.jsonl: ", 0), 0u) << r.err;
  EXPECT_EQ(read_all(sb.dir() / "target.txt"), "keep me\n");
}

}  // namespace
}  // namespace qh::test

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "command_line.h"

namespace qh::test {
namespace {

TEST(LedgerCommandLine, LsTakesALimitOfTwentyUnlessGiven) {
  struct LedgerCase {
    std::vector<std::string> args;
    uint64_t limit;
  };
  const std::vector<LedgerCase> cases = {
      {{"ledger", "ls"}, 20},
      {{"ledger", "ls", "--limit", "0"}, 0},
      {{"ledger", "ls", "--limit", "+5"}, 5},
      {{"ledger", "ls", "--limit=7"}, 7},
      {{"ledger", "ls", "--limit", "18446744073709551615"}, UINT64_MAX},
      {{"ledger", "ls", "--log-format=json"}, 20},
      {{"ledger", "list"}, 20},
      {{"ledger", "list", "--limit", "3"}, 3},
  };
  for (const auto& c : cases) {
    auto rec = maybe_decoded<LedgerCommand>(c.args);
    ASSERT_TRUE(rec.has_value());
    auto* ls = std::get_if<LedgerCommand::Ls>(&rec->command);
    ASSERT_NE(ls, nullptr) << c.args.back();
    EXPECT_EQ(ls->limit, c.limit) << c.args.back();
  }
}

TEST(LedgerCommandLine, ListIsAHiddenNameForLs) {
  const std::string help = help_text({"ledger", "--help"});
  EXPECT_NE(help.find("ls"), std::string::npos) << help;
  EXPECT_EQ(help.find("\n  list"), std::string::npos) << help;
}

TEST(LedgerCommandLine, ExportKeepsThePathAsTyped) {
  for (const std::string path : {"receipts.jsonl", "../out/r.jsonl", "~/r.jsonl", "/tmp/a b.jsonl"}) {
    auto rec = maybe_decoded<LedgerCommand>({"ledger", "export", path});
    ASSERT_TRUE(rec.has_value());
    auto* ex = std::get_if<LedgerCommand::Export>(&rec->command);
    ASSERT_NE(ex, nullptr) << path;
    EXPECT_EQ(ex->path, std::filesystem::path(path));
  }
}

TEST(LedgerCommandLine, Refusals) {
  struct LedgerCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<LedgerCase> cases = {
      {{"ledger", "ls", "--limit", "-1"}, "a value is required for '--limit <LIMIT>' but none was supplied"},
      {{"ledger", "ls", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>'"},
      {{"ledger", "ls", "--limit", "ten"}, "invalid value 'ten' for '--limit <LIMIT>'"},
      {{"ledger", "ls", "--limit", ""}, "invalid value '' for '--limit <LIMIT>'"},
      {{"ledger", "ls", "--limit", "18446744073709551616"}, "invalid value '18446744073709551616' for '--limit <LIMIT>'"},
      {{"ledger", "ls", "--limit", "1", "--limit", "2"}, "the argument '--limit <LIMIT>' cannot be used multiple times"},
      {{"ledger", "ls", "5"}, "unexpected argument '5' found"},
      {{"ledger", "export"}, "the following required arguments were not provided:\n  <PATH>"},
      {{"ledger", "export", "a", "b"}, "unexpected argument 'b' found"},
      {{"ledger", "export", ""}, "invalid value '' for '<PATH>'"},
      {{"ledger", "rm"}, "unrecognized subcommand 'rm'"},
      {{"ledger", "LS"}, "unrecognized subcommand 'LS'"},
      {{"ledger", "--limit", "5"}, "unexpected argument '--limit' found"},
  };
  for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(LedgerCommandLine, Help) {
  const EarlyExit bare = stopped({"ledger"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("Inspect the handoff receipt ledger for this workspace\n", 0), 0u) << bare.text;
  EXPECT_NE(bare.text.find("\n  ls      List handoff receipts for this workspace, newest first\n"), std::string::npos)
      << bare.text;
  EXPECT_NE(bare.text.find("\n  export  Export every receipt as JSONL\n"), std::string::npos) << bare.text;

  const std::string ls = help_text({"ledger", "ls", "--help"});
  EXPECT_NE(ls.find("--limit <LIMIT>"), std::string::npos) << ls;
  EXPECT_NE(ls.find("[default: 20]"), std::string::npos) << ls;
  EXPECT_EQ(help_text({"ledger", "help", "ls"}), ls);
}

}  // namespace
}  // namespace qh::test

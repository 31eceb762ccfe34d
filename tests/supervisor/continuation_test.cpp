/*
 * Tests how a continuation from one agent into another is chosen, chained and recorded. A pure
 * table pins which earlier receipt's chain a new continuation joins. A fixture with claude
 * installed then drives the choice of source and target through limit history and policy, and
 * shows how each fails. Another test records a receipt, closes it as failed, reads it back from
 * the ledger under its lock, and checks that a later continuation out of the target joins the same
 * chain.
 */
#include "supervisor/continuation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "adapters/agent_fixture.h"
#include "adapters/shared/claude_sessions.h"
#include "core/clock.h"
#include "core/data_home.h"
#include "core/hash.h"
#include "handoff/handoff_files.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Builds the id from target and timestamp, so entries in one case differ in id while other fields
// stay defaulted.
LedgerEntry receipt(std::string target, uint64_t ts, std::optional<std::string> chain) {
  LedgerEntry e;
  e.id = target + std::to_string(ts);
  e.ts = ts;
  e.target_agent = std::move(target);
  e.chain_id = std::move(chain);
  return e;
}

TEST(ContinuationChain, TwelveHourWindow) {
  const uint64_t now = 1'000'000;
  const uint64_t h = 3600;
  struct ContinuationCase {
    const char* name;
    std::vector<LedgerEntry> entries;
    std::optional<std::string> chain;
  };
  // Rules read off the table: the 12-hour bound is inclusive, receipts dated in the future still
  // count, only receipts into the asked agent count, the newest timestamp wins and a tie goes to
  // the later entry, a newest receipt without a chain yields none rather than falling back to an
  // older one, and an empty chain string is still a chain.
  const std::vector<ContinuationCase> cases = {
      {"none", {}, std::nullopt},
      {"11 hours ago", {receipt("claude", now - 11 * h, "c1")}, "c1"},
      {"13 hours ago", {receipt("claude", now - 13 * h, "c1")}, std::nullopt},
      {"exactly 12 hours ago", {receipt("claude", now - 12 * h, "c1")}, "c1"},
      {"12 hours ahead", {receipt("claude", now + 12 * h, "c1")}, "c1"},
      {"into another agent", {receipt("codex", now - h, "c1")}, std::nullopt},
      {"newest wins", {receipt("claude", now - 2 * h, "old"), receipt("claude", now - h, "new")}, "new"},
      {"later line wins a tie", {receipt("claude", now - h, "first"), receipt("claude", now - h, "second")}, "second"},
      {"newest has no chain", {receipt("claude", now - 2 * h, "old"), receipt("claude", now - h, std::nullopt)},
       std::nullopt},
      {"an empty chain is kept", {receipt("claude", now - h, "")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(continuation_chain_of(c.entries, AgentKind::Claude, now), c.chain);
  }
}

class ContinuationTest : public ::testing::Test {
 protected:
  // Starts from no agents, then installs only claude, so claude is the one source and no other
  // target exists until a test adds one.
  void SetUp() override {
    home.without_agents();
    const fs::path cfg = home.install_store("claude");
    home.set_env("CLAUDE_CONFIG_DIR", cfg.string());
    // The fixture's own session of the workspace is its newest.
    test::set_mtime(cfg / "projects" / encode_claude_project_dir(home.workspace()) / "sess-main.jsonl", 2000000000);
    home.set_env("QUILLHART_CLAUDE_BIN", home.standin("claude").string());
  }
  void corrupt_history() {
    fs::create_directories(home.workspace() / ".quillhart");
    // Unparsable JSON, so any step that must read the history fails, while steps that skip it go
    // on.
    std::ofstream(home.workspace() / ".quillhart" / "limit-history.json") << "{broken";
  }

  test::AgentHome home;
  std::ostringstream err;
};

// With both sides given explicitly the history is never needed, so the corrupt file does not
// matter.
TEST_F(ContinuationTest, ACorruptLimitHistoryDoesNotStopAnExplicitContinuation) {
  corrupt_history();
  ContinueArgs args;
  args.from = AgentKind::Claude;
  args.to = AgentKind::Codex;
  auto choice = choose_continuation(args, quillhart_home_dir(), home.workspace());
  ASSERT_TRUE(choice.ok()) << choice.error().to_string();
  EXPECT_EQ(choice->source.agent, AgentKind::Claude);
  EXPECT_EQ(choice->target, AgentKind::Codex);

  // Choosing either side from the history needs it.
  args.from.reset();
  // Leaving either side open forces a read of the history, and the parse failure surfaces in the
  // error.
  auto from_history = choose_continuation(args, quillhart_home_dir(), home.workspace());
  ASSERT_FALSE(from_history.ok());
  EXPECT_NE(from_history.error().message().find("corrupt limit history"), std::string::npos);
  args.from = AgentKind::Claude;
  args.to.reset();
  auto to_policy = choose_continuation(args, quillhart_home_dir(), home.workspace());
  ASSERT_FALSE(to_policy.ok());
  EXPECT_NE(to_policy.error().message().find("corrupt limit history"), std::string::npos);
}

TEST_F(ContinuationTest, TargetChoiceFailures) {
  ContinueArgs args;
  // Empty args with only claude installed: claude is the source and no target is left.
  auto alone = choose_continuation(args, quillhart_home_dir(), home.workspace());
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().message(), "no eligible continuation target for claude: no other agent is installed; pass "
                                     "`--to <agent>` to choose one");
  fs::create_directories(home.root() / "qh");
  // With policy mode off there is no failover order to pick a target from.
  std::ofstream(home.root() / "qh" / "policy.toml") << "mode = \"off\"\n";
  auto off = choose_continuation(args, quillhart_home_dir(), home.workspace());
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(),
            "policy mode is off; pass `--to <agent>` or run `quillhart policy mode suggest` to pick a failover order");
  // ofstream truncates, so this replaces the mode line; codex is now installed and eligible, but
  // the order names only claude, which excludes it.
  std::ofstream(home.root() / "qh" / "policy.toml") << "order = [\"claude\"]\n";
  home.set_env("QUILLHART_CODEX_BIN", home.standin("codex").string());
  auto excluded = choose_continuation(args, quillhart_home_dir(), home.workspace());
  ASSERT_FALSE(excluded.ok());
  EXPECT_NE(excluded.error().message().find(": the failover order excludes every eligible agent;"), std::string::npos);
}

TEST_F(ContinuationTest, AReceiptIsPreparedThenClosed) {
  auto source = find_session_if_installed(home.data_home(), home.workspace(), AgentKind::Claude);
  ASSERT_TRUE(source.has_value());
  // The workspace has no earlier receipt, so this yields a new chain id of 36 characters.
  auto chain = continuation_chain_id(home.workspace(), AgentKind::Claude, unix_now_secs());
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->size(), 36u);
  // true marks the note as present, which the ledger entry shows below as note_present.
  auto id = record_continuation_receipt(*chain, home.workspace(), *source, AgentKind::Codex, true, err);
  ASSERT_TRUE(id.has_value()) << err.str();
  // Closing with an error turns the status to failed with the same message; success is checked by
  // err staying empty.
  close_continuation_receipt(home.workspace(), *id, AppError("codex exited with status Exited with code 1"), err);
  EXPECT_EQ(err.str(), "");

  // The ledger is read under its lock; the lock is released before the chain lookup below.
  auto lock = ledger_lock(home.workspace());
  ASSERT_TRUE(lock.ok());
  auto entries = ledger_read_entries(*lock, home.workspace());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  const LedgerEntry& e = entries->front();
  EXPECT_EQ(e.kind, "continuation");
  EXPECT_EQ(e.status, LedgerStatus::failed("codex exited with status Exited with code 1"));
  EXPECT_EQ(e.source_agent, "claude");
  EXPECT_EQ(e.target_agent, "codex");
  EXPECT_EQ(e.source_session, "sess-main");
  EXPECT_EQ(e.chain_id, *chain);
  EXPECT_TRUE(e.note_present);
  EXPECT_FALSE(e.auto_);
  const fs::path latest = handoff_latest_path(home.workspace());
  EXPECT_EQ(e.handoff_path, latest.string());
  // The stored hash is of the takeover prompt built from the latest handoff path.
  EXPECT_EQ(e.prompt_sha256, sha256_hex(takeover_prompt(latest)));
  lock->release();

  // The next continuation out of codex within the window joins the chain.
  auto next = continuation_chain_id(home.workspace(), AgentKind::Codex, unix_now_secs());
  ASSERT_TRUE(next.ok());
  // The receipt just written targets codex, so leaving codex now falls inside the window and
  // returns the same chain.
  EXPECT_EQ(*next, *chain);

  // An unknown id does not fail the call; the message goes to err with a fixed prefix, tested by
  // rfind at position 0.
  close_continuation_receipt(home.workspace(), "no-such-receipt", ok_status(), err);
  EXPECT_EQ(err.str().rfind("quillhart: could not close continuation receipt no-such-receipt: ", 0), 0u) << err.str();
}

}  // namespace
}  // namespace qh

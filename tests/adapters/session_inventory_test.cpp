/*
 * Tests behaviour that the inventory of every agent shares. sort_and_dedupe_sessions orders the
 * sessions by id and then by path. A store that doesn't exist gives empty results, and so does the
 * time of a file that has vanished. A writer thread adds and removes session directories while the
 * four stores are listed again and again. None of these cases may fail the inventory.
 */
#include "adapters/session_inventory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/shared/tree_walk.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(SessionInventory, SortsByIdThenPathAndDropsRepeats) {
  auto ref = [](const char* id, const char* path) {
    // All refs share cwd /w and the epoch time, so only id and path differ.
    return session_ref_from_parts(id, "/w", path, session_time_epoch());
  };
  std::vector<SessionRef> list = {ref("b", "/s/1"), ref("a", "/s/2"), ref("a", "/s//1"), ref("a", "/s/1"),
                                  ref("b", "/s/1")};
  // Sorting gives a's paths /s//1, /s/1, /s/2. The two spellings of /s/1 count as one path, and
  // the first, /s//1, is kept. The second b /s/1 is an exact repeat and is dropped, leaving 3.
  sort_and_dedupe_sessions(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].native_path, "/s//1");
  EXPECT_EQ(list[1].native_path, "/s/2");
  EXPECT_EQ(list[2].id, "b");
}

TEST(SessionInventory, MissingStoresGiveEmptyResultsForEveryFileAgent) {
  test::AgentHome home;
  // Variables that could point Pi or Kilo elsewhere are cleared, so only the absent store is seen.
  home.set_env("PI_CODING_AGENT_SESSION_DIR", std::nullopt);
  home.set_env("KILO_DB", std::nullopt);
  const AgentInstall install = home.install(home.root() / "no-such-store");
  for (AgentKind agent : kAllAgents) {
    if (agent == AgentKind::Goose) continue;  // asks its program, not a store
    auto inv = inventory_native_sessions(agent, install, home.workspace());
    ASSERT_TRUE(inv.ok()) << agent_kind_name(agent) << ": " << inv.error().to_string();
    EXPECT_TRUE(inv->sessions.empty()) << agent_kind_name(agent);
    EXPECT_TRUE(inv->paths.empty()) << agent_kind_name(agent);
    EXPECT_FALSE(find_latest_native_session(agent, install, home.workspace()).has_value());
  }
}

TEST(SessionInventory, VanishedFileHasNoModificationTime) {
  test::TempDir tmp;
  const fs::path f = tmp.write("gone.jsonl", "{}\n");
  fs::remove(f);
  // walked_modified_time gives no value for a removed file, while file_modified_or_epoch falls
  // back to the epoch.
  EXPECT_FALSE(walked_modified_time(f).has_value());
  EXPECT_EQ(file_modified_or_epoch(f), session_time_epoch());
}

// The agents write while the inventory reads: files and whole session
// directories appear and vanish between listing and reading. None of that
// may fail the inventory (and with it the daemon's binding and handoffs).
TEST(SessionInventory, StoreChurnNeverFailsTheInventory) {
  test::AgentHome home;
  struct Store {
    AgentKind agent;
    fs::path cfg;
    fs::path churn_dir;  // where files come and go
    std::string file_name;
  };
  const fs::path claude = home.install_store("claude");
  const fs::path codex = home.install_store("codex");
  const fs::path kimi = home.install_store("kimi");
  const fs::path copilot = home.install_store("copilot");
  const std::vector<Store> stores = {
      {AgentKind::Claude, claude, claude / "projects" / "churn", "x.jsonl"},
      {AgentKind::Codex, codex, codex / "sessions" / "2026" / "churn", "rollout.jsonl"},
      {AgentKind::Kimi, kimi, kimi / "sessions" / "churnbucket", "context.jsonl"},
      {AgentKind::Copilot, copilot, copilot / "session-state", "workspace.yaml"},
  };
  // Every written file holds one line naming the workspace as cwd, so the changing sessions match
  // the workspace.
  const std::string line = "{\"cwd\":\"" + home.workspace().string() + "\",\"sessionId\":\"churn\"}\n";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int n = 0;
    while (!stop.load()) {
      for (const Store& s : stores) {
        // Each pass writes into d(n mod 7) and removes d((n+3) mod 7); pass 4, for example, writes
        // d4 and removes d0, so directories appear and vanish while others are being read.
        const fs::path dir = s.churn_dir / fmt::format("d{}", n % 7);
        // Filesystem errors go to ec instead of being thrown, since the writer races its own
        // removals.
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir / s.file_name) << line;
        fs::remove_all(s.churn_dir / fmt::format("d{}", (n + 3) % 7), ec);
      }
      ++n;
    }
  });
  int failures = 0;
  std::string first_error;
  // Runs 150 rounds over all four stores; only the first error's text is kept for the failure
  // message.
  for (int round = 0; round < 150; ++round) {
    for (const Store& s : stores) {
      auto inv = inventory_native_sessions(s.agent, home.install(s.cfg), home.workspace());
      if (!inv.ok()) {
        if (failures++ == 0) first_error = inv.error().to_string();
      }
    }
  }
  // stop must be set before join, or the writer would never leave its loop.
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0) << first_error;
}

}  // namespace
}  // namespace qh

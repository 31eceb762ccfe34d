/*
 * Checks the Grok adapter, which reads a summary.json in each session directory under the store's
 * sessions folder and keeps the visible top-level sessions of the workspace. The first test checks
 * which sessions survive, their titles and times, and that the latest lookup agrees with them. The
 * second test rewrites one summary to check title truncation and the fallback to the file's time.
 */
#include "adapters/shared/grok_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/latest_session.h"
#include "adapters/session_inventory.h"
#include "adapters/shared/timestamps.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Session ids, which also name their directories under sessions/.
constexpr const char* kG1 = "1b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6";
constexpr const char* kG2 = "2b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6";

TEST(GrokSessions, VisibleTopLevelSummariesOfTheWorkspace) {
  test::AgentHome home;
  const fs::path cfg = home.install_store("grok");
  auto inv = inventory_native_sessions(AgentKind::Grok, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok()) << inv.error().to_string();
  std::map<std::string, SessionRef> by_id;
  for (const auto& s : inv->sessions) by_id[s.id] = s;
  ASSERT_EQ(by_id.size(), 2u);  // hidden, subagent, other workspace and misnamed directory are left out
  EXPECT_EQ(by_id[kG1].title, "Refactor the loader");
  EXPECT_EQ(by_id[kG1].updated_at, parse_timestamp_text("2026-02-03T04:05:06Z"));
  // Only blanks in generated_title: the summary serves; "hidden" as text hides nothing.
  EXPECT_EQ(by_id[kG2].title, "Summary wins");
  EXPECT_EQ(by_id[kG2].updated_at, (SessionTime{1700000000, 0}));
  // The path set is larger than the session list, with six paths for the two sessions kept.
  EXPECT_EQ(inv->paths.size(), 6u);

  auto found = find_latest_native_session(AgentKind::Grok, home.install(cfg), home.workspace());
  ASSERT_TRUE(found.has_value());
  // kG1's 2026 time beats kG2's 1700000000.
  EXPECT_EQ(found->id, kG1);
}

TEST(GrokSessions, LongTitlesAreCutAt200Bytes) {
  test::AgentHome home;
  const fs::path cfg = home.install_store("grok");
  const fs::path summary = cfg / "sessions" / kG1 / "summary.json";
  // The rewritten summary carries no time field, so the session's time must come from the mtime
  // set just after.
  std::ofstream(summary, std::ios::trunc) << R"({"info":{"id":")" << kG1 << R"(","cwd":")"
                                          << home.workspace().string() << R"("},"generated_title":")"
                                          << std::string(300, 'a') << "\"}";
  test::set_mtime(summary, 1700000500);
  auto inv = inventory_native_sessions(AgentKind::Grok, home.install(cfg), home.workspace());
  ASSERT_TRUE(inv.ok());
  for (const auto& s : inv->sessions) {
    if (s.id != kG1) continue;
    // The title keeps 200 bytes, followed by a space, an ellipsis and [truncated], the marker that
    // truncate_with_marker adds.
    EXPECT_EQ(*s.title, std::string(200, 'a') + " \xE2\x80\xA6[truncated]");
    EXPECT_EQ(s.updated_at, (SessionTime{1700000500, 0}));  // no time in the summary: its file's
  }
}

}  // namespace
}  // namespace qh

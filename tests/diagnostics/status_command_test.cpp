/*
 * Covers the parts of the status command. status_state_text gives an agent's state word from its
 * sign-in answer, its limit record and whether it is busy. status_session_cell gives a shortened
 * session id with its age. render_status_table pads the text table. busy_agents_in picks the
 * agents running in exactly one directory.
 */
#include "diagnostics/status_command.h"

#include <gtest/gtest.h>

#include <limits>

#include "diagnostics/busy_agents.h"
#include "support/daemon_standin.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

using LimitState = AgentLimitState::Kind;

TEST(StatusState, FirstRuleThatAppliesWins) {
  test::ScopedTimeZone tz("Asia/Kolkata");  // UTC+05:30, no daylight saving
  // 2027-01-15T08:00:00Z is 13:30 in Kolkata.
  const AgentLimitState limited{LimitState::Limited, 1'800'000'000};
  const AgentLimitState unreadable{LimitState::Unreadable, 0};
  const AgentLimitState free{LimitState::Free, 0};
  struct StatusCommandCase {
    std::optional<bool> signed_in;
    AgentLimitState limit;
    bool busy;
    const char* text;
  };
  // Rules apply in order. A false sign-in beats everything, then a limit (a known reset or an
  // unreadable history), then busy, then ready. An unknown sign-in (nullopt) is treated like a
  // signed-in one.
  const StatusCommandCase cases[] = {
      {false, limited, true, "not authed"},
      {false, free, false, "not authed"},
      {true, limited, true, "limited until 13:30"},
      {std::nullopt, limited, false, "limited until 13:30"},
      {true, unreadable, true, "limited (history unreadable)"},
      {true, free, true, "busy"},
      {std::nullopt, free, true, "busy"},
      {true, free, false, "ready"},
      {std::nullopt, free, false, "ready"},
      {true, {LimitState::Limited, std::numeric_limits<uint64_t>::max()}, false, "limited until ?"},
  };
  // The last case's reset at the largest uint64_t value cannot become a clock time, so it is shown
  // as a question mark.
  for (const auto& c : cases) EXPECT_EQ(status_state_text(c.signed_in, c.limit, c.busy), c.text) << c.text;
}

TEST(StatusSessionCell, ShowsTwelveCharactersAndAlwaysTheEllipsis) {
  const SessionTime now{1'800'000'000, 0};
  // The cell keeps at most 12 characters of the id and appends the ending bytes even when the id
  // is shorter, then a space and the format_age_ago text. 90 minutes rounds up to 2h.
  SessionRef s;
  s.id = "0b6c8a2e-4b9d-4c1e-9f3a-2d7e5c6b8a91";
  s.updated_at = SessionTime{now.secs - 90 * 60, 0};
  EXPECT_EQ(status_session_cell(s, now), "0b6c8a2e-4b9\xE2\x80\xA6 2h ago");
  s.id = "abcde";
  s.updated_at = now;
  EXPECT_EQ(status_session_cell(s, now), "abcde\xE2\x80\xA6 0m ago");
  // Characters, not bytes: a multi-byte id is cut at a character boundary.
  s.id = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_EQ(status_session_cell(s, now),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6 0m "
            "ago");
}

TEST(StatusTable, WidthsAreBytesWhilePaddingCountsCharacters) {
  // "—" is three bytes: its column is three wide, so "—" gets two blanks and
  // "ab" one; the last column keeps its padding.
  const std::vector<StatusRow> rows = {
      {"A", "\xE2\x80\x94", "x", "y", "LAST"},
      {"bbb", "ab", "", "yy", "z"},
  };
  // Columns are joined by two blanks. The first column is 3 wide ("bbb"), so "A" gets two pad
  // blanks plus the separator, giving "A" and four blanks.
  EXPECT_EQ(render_status_table(rows),
            "A    \xE2\x80\x94    x  y   LAST\n"
            "bbb  ab      yy  z   \n");
}

TEST(BusyAgents, OnlyRunningAgentSessionsOfThisVeryDirectory) {
  const std::filesystem::path dir = "/work/p";
  // Only sessions 1, 8 and 9 count, in input order. A trailing slash and a doubled slash name the
  // same directory. A subdirectory, the parent, a sibling with a longer name, stopped, exited or
  // pending sessions, and a session with no agent kind are left out.
  const std::vector<SessionInfo> sessions = {
      test::daemon_session("1", AgentKind::Claude, "/work/p"),
      test::daemon_session("2", AgentKind::Codex, "/work/p/sub"),
      test::daemon_session("3", AgentKind::Pi, "/work"),
      test::daemon_session("4", AgentKind::Goose, "/work/p", SessionState::stopped()),
      test::daemon_session("5", AgentKind::Kimi, "/work/p", SessionState::exited(0)),
      test::daemon_session("6", AgentKind::Grok, "/work/p", SessionState::pending()),
      test::daemon_session("7", std::nullopt, "/work/p"),
      test::daemon_session("8", AgentKind::Kilo, "/work/p/"),
      test::daemon_session("9", AgentKind::Claude, "/work//p"),
      test::daemon_session("10", AgentKind::Muse, "/work/pp"),
  };
  EXPECT_EQ(busy_agents_in(sessions, dir), (std::vector<AgentKind>{AgentKind::Claude, AgentKind::Kilo, AgentKind::Claude}));
}

}  // namespace
}  // namespace qh

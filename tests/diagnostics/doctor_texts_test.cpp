/*
 * Checks text builders used by the doctor command. It covers how an agent install is described and
 * the per-agent lines for a missing program and for logging in. It also covers the update line,
 * built from an optional saved check record, the running version and the current time.
 */
#include <gtest/gtest.h>

#include "diagnostics/doctor_agents.h"
#include "diagnostics/update_text.h"

namespace qh {
namespace {

TEST(DescribeAgentInstall, PutsAVOnlyBeforeNumericVersions) {
  // A leading v is added only when the version starts with a digit. A word such as unknown, or an
  // empty version, follows the trailing space unchanged.
  AgentInstall install{"/opt/bin/codex", "0.162.1", "/home/u/.codex", "env"};
  EXPECT_EQ(describe_agent_install(install), "/opt/bin/codex (env) v0.162.1");
  install.version = "unknown";
  install.source = "path";
  EXPECT_EQ(describe_agent_install(install), "/opt/bin/codex (path) unknown");
  install.version = "";
  EXPECT_EQ(describe_agent_install(install), "/opt/bin/codex (path) ");
}

TEST(DoctorAgentTexts, NotFoundAndLoginLinesByAgent) {
  EXPECT_EQ(doctor_not_found_line(AgentKind::Codex),
            "codex: not found \xE2\x80\x94 install with `npm install -g @openai/codex`");
  EXPECT_EQ(doctor_not_found_line(AgentKind::Pi), "pi: not found \xE2\x80\x94 see https://github.com/badlogic/pi-mono");
  EXPECT_EQ(doctor_login_line(AgentKind::Codex), "  login: `codex login`");
  EXPECT_EQ(doctor_login_line(AgentKind::Hermes), "  login: `quillhart hermes test`");
  // Kinds without a login command of their own share one generic line.
  EXPECT_EQ(doctor_login_line(AgentKind::Agy), "  login: sign in inside the agent");
  EXPECT_EQ(doctor_login_line(AgentKind::Kilo), "  login: sign in inside the agent");
}

TEST(DoctorUpdateText, ByRecordAndVersion) {
  const SessionTime now{1'800'000'000, 0};
  UpdateStatus s{1, "2027-01-15T07:58:30Z", "0.8.0", "0.9.0", "stable", true, "https://quillhart.dev"};
  // Without a record the text asks for a first check. With a record, the age uses
  // update_check_age's words, so an unparsable time reads at an unknown time.
  EXPECT_EQ(doctor_update_text(std::nullopt, "0.8.0", now), "never checked (run `quillhart update --check`)");
  EXPECT_EQ(doctor_update_text(s, "0.8.0", now),
            "quillhart 0.9.0 is available (checked 1 min ago); run `quillhart update`");
  s.update_available = false;
  s.checked_at = "soon";
  EXPECT_EQ(doctor_update_text(s, "0.8.0", now), "up to date with the stable channel (checked at an unknown time)");
  // Made by another version: whatever the record says of updates.
  s.current = "0.7.0";
  s.update_available = true;
  s.checked_at = "2027-01-13T08:00:00Z";
  // The record's current version differs from the running one, so its update flag is ignored and
  // the text asks for a new check while still giving the age.
  EXPECT_EQ(doctor_update_text(s, "0.8.0", now),
            "last check (2 days ago) was made by quillhart 0.7.0; run `quillhart update --check` again");
}

}  // namespace
}  // namespace qh

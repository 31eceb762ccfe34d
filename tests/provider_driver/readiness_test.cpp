#include "provider_driver/readiness.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(DoctorProviderSignInHints, LinesPerAgentWithIssues) {
  const std::string all_ready =
      "All provider CLIs that are installed look ready. Missing one? See `docs/user/install.md`.\n";
  EXPECT_EQ(doctor_provider_sign_in_hints({{AgentKind::Hermes, false, std::nullopt, std::nullopt}}), all_ready);
  EXPECT_EQ(doctor_provider_sign_in_hints({{AgentKind::Pi, true, std::nullopt, "0.9.1"}}), all_ready);
  EXPECT_EQ(doctor_provider_sign_in_hints({
                {AgentKind::Claude, false, std::nullopt, "2.0.0"},
                {AgentKind::Codex, true, false, "1.0.0"},
                {AgentKind::Kilo, true, false, "0.1.0"},
                {AgentKind::Goose, false, std::nullopt, std::nullopt},
            }),
            "- claude: not installed — run `npm install -g @anthropic-ai/claude-code` (override binary via "
            "`QUILLHART_CLAUDE_BIN`)\n"
            "- codex: not logged in — run `codex login`; v1 differs from last flag-verified v0 — run `bash "
            "scripts/agent-smoke.sh` before relying on headless flags (override binary via `QUILLHART_CODEX_BIN`)\n"
            "- kilo: not logged in — sign in inside the agent (override binary via `QUILLHART_KILO_BIN`)\n"
            "- goose: not installed — see https://block.github.io/goose/docs/getting-started/installation (override "
            "binary via `QUILLHART_GOOSE_BIN`)\n");
}

TEST(ProviderSkipReasonText, EveryVariant) {
  using R = ProviderSkipReason;
  const std::pair<R, const char*> cases[] = {
      {R{R::Limited{0}}, "codex reported its own limit until 1970-01-01 00:00 UTC"},
      {R{R::Limited{1767323045}}, "codex reported its own limit until 2026-01-02 03:04 UTC"},
      {R{R::Limited{-5}}, "codex reported its own limit"},
      {R{R::Limited{std::nullopt}}, "codex reported its own limit"},
      {R{R::AlreadyRan{}}, "codex already ran in this job"},
      {R{R::NoEngineDriver{}}, "codex has no maintenance engine driver yet"},
      {R{R::NotChecked{}}, "codex was not checked"},
      {R{R::NotInstalled{}}, "codex is not installed"},
      {R{R::FlagsMissing{}}, "codex's installed version does not declare the flags Quillhart needs; update it"},
      {R{R::NotSignedIn{}}, "codex is not signed in; run `codex login` yourself"},
      {R{R::SignInUnconfirmed{}}, "codex's sign-in could not be confirmed; run `codex login` yourself"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(provider_skip_reason_text(AgentKind::Codex, reason), text);
  EXPECT_EQ(provider_skip_reason_text(AgentKind::Kilo, R{R::NotSignedIn{}}),
            "kilo is not signed in; open kilo and sign in there yourself");
  EXPECT_EQ(format_reset_time_utc(253402300800), std::nullopt);
}

}  // namespace
}  // namespace qh

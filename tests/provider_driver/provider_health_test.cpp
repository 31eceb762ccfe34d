#include "provider_driver/provider_health.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "core/text.h"
#include "json/writer.h"
#include "limits/limit_signatures.h"
#include "provider_driver/help_flood.h"

namespace qh {
namespace {

using Lines = std::vector<std::string>;

AgentInstall install_with(std::string version) { return AgentInstall{"/opt/bin/agent", std::move(version), "/cfg", "env"}; }

TEST(ProviderHealth, MembersAndRemediationPerCase) {
  const ProviderCheckResult refused{false, "claude 2.1.0 cannot run this automation: no. Update ..."};
  const ProviderCheckResult engine_missing{false, "Installed claude does not declare `--model` that engine turns need; update claude."};
  struct ProviderHealthCase {
    const char* name;
    AgentKind agent;
    std::optional<AgentInstall> install;
    SignInStatus sign_in;
    std::optional<ProviderCheckResult> automation;
    std::optional<ProviderCheckResult> engine;
    bool engine_ready;
    Lines remediation;
  } cases[] = {
      {"missing with command", AgentKind::Claude, std::nullopt, {}, std::nullopt, std::nullopt, false,
       {"Install claude: `npm install -g @anthropic-ai/claude-code`."}},
      {"missing with page", AgentKind::Pi, std::nullopt, {}, std::nullopt, std::nullopt, false,
       {"Install pi: see https://github.com/badlogic/pi-mono."}},
      {"ready claude", AgentKind::Claude, install_with("2.1.302"), {true, "oauth_token (max)"}, std::nullopt,
       std::nullopt, true, {}},
      {"signed out and outdated codex", AgentKind::Codex, install_with("1.2.0"), {false, "not logged in"},
       std::nullopt, std::nullopt, false,
       {"Sign in to codex yourself: run `codex login`. Quillhart never signs in for you.",
        "codex 1.2.0 is outside the major version Quillhart last verified; if a run fails, update codex."}},
      {"unknown sign-in kilo", AgentKind::Kilo, install_with("0.3.1"), {std::nullopt, "no auth.json"}, std::nullopt,
       std::nullopt, false,
       {"kilo sign-in could not be confirmed; if runs fail with an authentication error, open kilo and sign in "
        "there."}},
      {"version unknown", AgentKind::Pi, install_with("unknown"), {true, "anthropic"}, std::nullopt, std::nullopt,
       false,
       {"pi did not report a version, so Quillhart cannot tell whether its flags changed; if a run fails, update "
        "pi."}},
      {"refused probes", AgentKind::Claude, install_with("2.1.0"), {true, "ok"}, refused, engine_missing, false,
       {refused.message, engine_missing.message}},
      {"automation refusal alone keeps readiness", AgentKind::Claude, install_with("2.1.0"), {true, "ok"}, refused,
       ProviderCheckResult{true, "claude declares every flag engine turns use."}, true, {refused.message}},
      {"hermes lane", AgentKind::Hermes, AgentInstall{"/usr/bin/ssh", "ssh box", "/q", "hermes.toml"},
       {std::nullopt, "remote Hermes lane"}, ProviderCheckResult{true, "hermes (ssh box): ..."}, std::nullopt, false,
       {"hermes sign-in could not be confirmed; if runs fail with an authentication error, run `quillhart hermes "
        "test`."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderHealth h = provider_health_from(c.agent, c.install, c.sign_in, c.automation, c.engine);
    EXPECT_EQ(h.installed, c.install.has_value());
    EXPECT_EQ(h.engine_ready, c.engine_ready);
    EXPECT_EQ(h.remediation, c.remediation);
    if (!c.install) {
      EXPECT_FALSE(h.binary_path || h.version || h.version_warning || h.auth_detail || h.authenticated ||
                   h.automation_probe || h.engine_probe);
    } else {
      EXPECT_EQ(h.binary_path, display_path(c.install->binary_path));
      EXPECT_EQ(h.authenticated, c.sign_in.state);
    }
  }
}

TEST(ProviderHealth, ProfilesFollowTheTable) {
  const ProviderProfile codex = provider_profile(AgentKind::Codex);
  EXPECT_EQ(codex.engine, ProviderMaturity::Verified);
  EXPECT_TRUE(codex.engine_driver);
  EXPECT_FALSE(codex.capabilities.can_report_model);
  EXPECT_TRUE(codex.capabilities.can_stream_output);
  const ProviderProfile claude = provider_profile(AgentKind::Claude);
  EXPECT_FALSE(claude.capabilities.can_stream_output);
  EXPECT_TRUE(claude.capabilities.can_report_model);
  for (AgentKind a : {AgentKind::Pi, AgentKind::Goose, AgentKind::Muse, AgentKind::Kilo, AgentKind::Kimi,
                      AgentKind::Grok}) {
    EXPECT_EQ(provider_profile(a).capabilities.can_detect_limit, agent_has_own_limit_signature(a));
    EXPECT_FALSE(provider_profile(a).capabilities.can_resume_native_session);
  }
  const ProviderProfile hermes = provider_profile(AgentKind::Hermes);
  EXPECT_EQ(hermes.engine_note, "Remote lane over SSH; not a maintenance provider.");
  EXPECT_FALSE(hermes.capabilities.can_detect_limit);
}

TEST(ProviderHealth, JsonFormOfACodexReport) {
  const ProviderHealth h =
      provider_health_from(AgentKind::Codex, install_with("0.162.1"), {std::nullopt, "?"}, std::nullopt, std::nullopt);
  JsonWriter w(JsonStyle::Compact);
  write_provider_health_json(w, h);
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"agent":"codex","installed":true,"binary_path":"/opt/bin/agent","version":"0.162.1",)"
            R"("version_warning":null,"authenticated":null,"auth_detail":"?","automation_probe":null,)"
            R"("engine_probe":null,"profile":{"agent":"codex","capabilities":{"can_run_headless":true,)"
            R"("can_resume_native_session":true,"can_stream_output":true,"can_cancel":true,"can_report_model":false,)"
            R"("can_detect_limit":true,"can_receive_handoff_context":true,"can_run_checks":true,)"
            R"("can_create_commits":false,"supports_worktree":true,"supports_mcp":true,)"
            R"("supports_structured_output":true},"maturity":{"engine":"verified","desktop":"verified"},)"
            R"("engine_driver":true,"engine_note":"Completed every recorded proof job as the handoff target; this )"
            R"(driver passed a real new and resumed turn with a file edit on 0.162.1."},"engine_ready":false,)"
            R"("remediation":["codex sign-in could not be confirmed; if runs fail with an authentication error, run )"
            R"(`codex login`."]})");
}

TEST(ProviderHealthCheck, InstalledStandInsWithAndWithoutProbes) {
  test::AgentHome home;
  home.set_env("PATH", (home.root() / "bin").string() + ":/usr/bin:/bin");
  home.set_env("SHELL", std::nullopt);
  home.set_env("QUILLHART_CLAUDE_BIN",
               home.standin("claude", {{"STANDIN_VERSION_OUTPUT", "2.1.302 (Claude Code)"}}).string());
  const ProviderHealth quick = provider_health_check(home.data_home(), AgentKind::Claude, false);
  EXPECT_TRUE(quick.installed);
  EXPECT_EQ(quick.version, "2.1.302");
  EXPECT_EQ(quick.authenticated, true);
  EXPECT_FALSE(quick.automation_probe || quick.engine_probe);
  EXPECT_TRUE(quick.engine_ready);
  EXPECT_TRUE(quick.remediation.empty());

  const ProviderHealth probed = provider_health_check(home.data_home(), AgentKind::Claude, true);
  ASSERT_TRUE(probed.automation_probe && probed.engine_probe);
  EXPECT_TRUE(probed.automation_probe->ok) << probed.automation_probe->message;
  EXPECT_EQ(probed.engine_probe->message, "claude declares every flag engine turns use.");
  EXPECT_TRUE(probed.engine_ready);

  // Help without the engine flags: not ready, with the first missing flag named.
  home.set_env("QUILLHART_CLAUDE_BIN",
               home.standin("claude", {{"STANDIN_VERSION_OUTPUT", "2.1.302"},
                                       {"STANDIN_HELP", "Usage\n  -p  print\n  --output-format <f>  json\n"
                                                        "  --permission-mode <m>  dontAsk\n"}})
                   .string());
  const ProviderHealth old = provider_health_check(home.data_home(), AgentKind::Claude, true);
  ASSERT_TRUE(old.engine_probe);
  EXPECT_EQ(old.engine_probe->message,
            "Installed claude does not declare `--session-id` that engine turns need; update claude.");
  EXPECT_FALSE(old.engine_ready);
  EXPECT_TRUE(old.automation_probe->ok);
}

TEST(RunEngineProbe, UnreadableHelpNamesTheCommand) {
  test::AgentHome home;
  const auto program = home.standin("codex", {{"STANDIN_HELP_MODE", "flood"}});
  const ProviderCheckResult r = run_engine_probe(AgentKind::Codex, program, home.root());
  EXPECT_FALSE(r.ok);
  const std::string start = "codex `--help` could not be read: ";
  ASSERT_TRUE(r.message.starts_with(start)) << r.message;
  EXPECT_TRUE(test::is_help_flood_refusal(std::string_view(r.message).substr(start.size()))) << r.message;
}

}  // namespace
}  // namespace qh

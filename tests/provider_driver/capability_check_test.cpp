#include "provider_driver/capability_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "adapters/agent_fixture.h"
#include "provider_driver/help_flood.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A shared cancel flag that is never raised, for checks that must run to completion.
const std::atomic<bool> kNeverCancelled{false};

// A fixed tail appended after the reason in every refusal detail.
const std::string kRefusalEnd =
    ". Update or repair the provider CLI, then review again. No model prompt was submitted.";

CapabilityCheck verify(test::AgentHome& home, AgentKind agent, const std::map<std::string, std::string>& vars) {
  const fs::path program = home.standin(agent_kind_name(agent), vars);
  return verify_provider_capabilities(agent, program, home.root(), kNeverCancelled);
}

TEST(VerifyProviderCapabilities, ConfirmsTheFixtureHelpOfEveryLocalAgent) {
  test::AgentHome home;
  for (AgentKind agent : kAllAgents) {
    // Hermes is left out, and every other agent must pass on its fixture help.
    if (agent == AgentKind::Hermes) continue;
    SCOPED_TRACE(agent_kind_name(agent));
    // Only the first version-like token is taken, so the text around it and the build number after
    // it are dropped.
    const CapabilityCheck c = verify(home, agent, {{"STANDIN_VERSION_OUTPUT", "tool 2.1.302-beta.7 (build 9)"}});
    EXPECT_TRUE(c.ok) << c.detail;
    EXPECT_EQ(c.agent, agent);
    EXPECT_EQ(c.version, "2.1.302-beta.7");
    EXPECT_EQ(c.detail, std::string(agent_kind_name(agent)) +
                            " 2.1.302-beta.7: installed help confirms the unattended launch format and requested "
                            "flags. Checked before activation and again before each provider run. Authentication and "
                            "native integrations can still block execution; this check does not assess task "
                            "completion.");
    EXPECT_TRUE(c.checked_at.ends_with("+00:00")) << c.checked_at;
  }
}

TEST(VerifyProviderCapabilities, AVersionWithoutNumberIsUnreportedThenUnknown) {
  test::AgentHome home;
  // Version output with no number still passes. The detail says "version unreported" on success,
  // but the refusal below says "version unknown" for the same output.
  const CapabilityCheck ok = verify(home, AgentKind::Claude, {{"STANDIN_VERSION_OUTPUT", "dev build"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.version, std::nullopt);
  EXPECT_TRUE(ok.detail.starts_with("claude (version unreported): installed help")) << ok.detail;

  // Bare help without the required flags turns the same unnumbered version into a refusal.
  const CapabilityCheck refused =
      verify(home, AgentKind::Claude, {{"STANDIN_VERSION_OUTPUT", "dev build"}, {"STANDIN_HELP", "Usage: claude"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.detail.starts_with("claude (version unknown) cannot run this automation: ")) << refused.detail;
}

// Help texts written for one case, in a directory of their own.
fs::path help_dir(test::AgentHome& home, const std::string& name, const std::map<std::string, std::string>& files) {
  // Each case gets a directory named after itself, so one case's help files cannot be read by
  // another.
  const fs::path dir = home.root() / "help" / name;
  fs::create_directories(dir);
  for (const auto& [file, text] : files) {
    std::ofstream(dir / file) << text;
  }
  return dir;
}

TEST(VerifyProviderCapabilities, EachRefusalInItsOrder) {
  test::AgentHome home;
  const std::string claude_help =
      "Usage: claude [options]\n"
      "  -p, --print                 Print and exit\n"
      "  --output-format <format>    Output format: \"text\", \"json\"\n"
      "  --permission-mode <mode>    Permission mode (choices: \"default\", \"plan\")\n";
  // The run.txt help names a different subcommand in its usage line, and the check is expected to
  // refuse it.
  const std::string rerun_help =
      "Usage: opencode rerun\n\n\n\n\n\n\n\nrun it\n"
      "      --format    format (choices: \"default\", \"json\")\n";
  // Top-level help that lists only untrusted as an approval value leaves the never policy
  // unconfirmed, even though the exec help supplies the other flags.
  const std::string codex_top = "Usage: codex\n  -a, --ask-for-approval <POLICY>  [possible values: untrusted]\n";

  struct CapabilityCheckCase {
    const char* name;
    AgentKind agent;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> help_files;  // used as STANDIN_HELP_DIR when not empty
    // The version as it appears in the detail, or the placeholder used when the version probe
    // fails.
    const char* version;
    const char* reason;
  } cases[] = {
      {"probe fails", AgentKind::Claude, {{"STANDIN_VERSION_EXIT", "3"}}, {}, "(version unknown)",
       "Provider help or version command exited unsuccessfully"},
      {"help floods", AgentKind::Claude, {{"STANDIN_HELP_MODE", "flood"}}, {}, "1.2.3",
       "Capability help output exceeded 256 KiB"},
      {"legacy kimi", AgentKind::Kimi,
       {{"STANDIN_HELP", "Usage: kimi\n  --prompt TEXT  run\n  --print  legacy\n  --output-format [stream-json]"}},
       {}, "1.2.3",
       "Unattended Kimi runs require the current Kimi Code CLI; legacy kimi-cli remains available in native "
       "terminals"},
      {"missing option", AgentKind::Pi, {{"STANDIN_HELP", "Usage: pi\n  --mode <mode>  json\n"}}, {}, "1.2.3",
       "Installed help does not declare required option --print"},
      {"unconfirmed value", AgentKind::Claude, {{"STANDIN_HELP", claude_help}}, {}, "1.2.3",
       "Installed help does not confirm --permission-mode supports dontAsk"},
      {"subcommand", AgentKind::OpenCode, {}, {{"run.txt", rerun_help}}, "1.2.3",
       "Installed help did not confirm the required unattended subcommand"},
      {"approval policy", AgentKind::Codex, {},
       {{"exec.txt", "Usage: codex exec\n  --json  events\n  -s, --sandbox <MODE>  [values: workspace-write]\n"},
        {"help.txt", codex_top}},
       "1.2.3", "Installed Codex help does not confirm the never approval policy"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory path is only known at run time, so it is added to the vars here. This is why
    // cases is not const.
    if (!c.help_files.empty()) c.vars["STANDIN_HELP_DIR"] = help_dir(home, c.name, c.help_files).string();
    const CapabilityCheck check = verify(home, c.agent, c.vars);
    EXPECT_FALSE(check.ok);
    const std::string start =
        std::string(agent_kind_name(c.agent)) + " " + c.version + " cannot run this automation: ";
    // The flood reason is checked by the shared predicate instead of verbatim. Only the fixed
    // start and end of the detail are compared exactly.
    if (std::string_view(c.name) == "help floods") {
      ASSERT_TRUE(check.detail.starts_with(start) && check.detail.ends_with(kRefusalEnd)) << check.detail;
      EXPECT_TRUE(test::is_help_flood_refusal(check.detail.substr(
          start.size(), check.detail.size() - start.size() - kRefusalEnd.size())))
          << check.detail;
      continue;
    }
    EXPECT_EQ(check.detail, start + c.reason + kRefusalEnd);
  }
}

TEST(VerifyProviderCapabilities, UnreadableOrReplacedExecutableIsRefused) {
  test::AgentHome home;
  // A missing executable is refused before any version is read, so the placeholder appears.
  const CapabilityCheck missing =
      verify_provider_capabilities(AgentKind::Claude, home.root() / "absent", home.root(), kNeverCancelled);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.detail, "claude (version unknown) cannot run this automation: Provider executable is unavailable" +
                                kRefusalEnd);

  // The program moves its own modification time while its help is read.
  const fs::path program = home.root() / "bin" / "claude";
  home.standin("claude", {{"STANDIN_TOUCH_ON_HELP", program.string()}});
  const CapabilityCheck changed =
      verify_provider_capabilities(AgentKind::Claude, program, home.root(), kNeverCancelled);
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.detail,
            "claude 1.2.3 cannot run this automation: Provider executable changed during capability verification" +
                kRefusalEnd);
}

TEST(VerifyProviderCapabilities, CancelledCheckIsARefusal) {
  test::AgentHome home;
  // A flag that is already raised before the call becomes a refusal whose reason names
  // cancellation.
  const std::atomic<bool> cancelled{true};
  const CapabilityCheck c = verify_provider_capabilities(AgentKind::Claude, home.standin("claude"), home.root(), cancelled);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.detail.find(": Capability check was cancelled. Update"), std::string::npos) << c.detail;
}

TEST(CapabilityCheckBudget, CiPresentEvenEmptyRaisesIt) {
  {
    // With CI unset the budget is 12 seconds. Any CI value, even an empty one, makes it 36
    // seconds, three times as long.
    test::ScopedEnv ci("CI", std::nullopt);
    EXPECT_EQ(capability_check_budget(), std::chrono::seconds(12));
  }
  test::ScopedEnv ci("CI", "");
  EXPECT_EQ(capability_check_budget(), std::chrono::seconds(36));
}

TEST(CapabilityVersionIn, FindsTheFirstVersionNumber) {
  // A pre-release suffix such as -rc.1 is kept. A six-digit leading component, as in 123456.1,
  // yields no version.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"codex-cli 0.162.1\n", "0.162.1"},
      {"2.1.302 (Claude Code)", "2.1.302"},
      {"version 1.0-rc.1 build", "1.0-rc.1"},
      {"tool 123456.1", std::nullopt},
      {"no digits", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(capability_version_in(text), version) << text;
}

TEST(ProviderVersionWarning, UnknownAndDifferingMajors) {
  // The shared warning text for a version that is unknown or blank.
  const std::string unknown = "version unknown — flags may have drifted; run `bash scripts/agent-smoke.sh`";
  // The literal unknown and blank text warn as unknown, but text with no number gives no warning.
  // A differing major warns, as with Codex 1 against 0 and Copilot 10 against 1, where a lone
  // number after "build" still counts.
  struct {
    AgentKind agent;
    const char* version;
    std::optional<std::string> warning;
  } cases[] = {
      {AgentKind::Pi, "unknown", unknown},
      {AgentKind::Claude, "  ", unknown},
      {AgentKind::Codex, "codex-cli 1.0.0",
       "v1 differs from last flag-verified v0 — run `bash scripts/agent-smoke.sh` before relying on headless flags"},
      {AgentKind::Codex, "codex-cli 0.162.1", std::nullopt},
      {AgentKind::Claude, "v2.1.302", std::nullopt},
      {AgentKind::Pi, "9.0.0", std::nullopt},
      {AgentKind::Claude, "no number", std::nullopt},
      {AgentKind::Copilot, "build 10", "v10 differs from last flag-verified v1 — run `bash scripts/agent-smoke.sh` "
                                       "before relying on headless flags"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_version_warning(c.agent, c.version), c.warning) << c.version;
}

TEST(CapabilityRefusalNew, NamesAgentVersionAndReason) {
  // With no version given, the detail uses the "(version unknown)" placeholder.
  const CapabilityCheck c = capability_refusal_new(AgentKind::Goose, std::nullopt, "no luck");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.agent, AgentKind::Goose);
  EXPECT_EQ(c.detail, "goose (version unknown) cannot run this automation: no luck" + kRefusalEnd);
}

}  // namespace
}  // namespace qh

#include "diagnostics/troubleshooting_report.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qh {
namespace {

TEST(ReplaceHomeText, ReplacesOnlyWholePathPrefixes) {
  struct TroubleshootingReportCase {
    const char* home;
    const char* text;
    const char* out;
  };
  const TroubleshootingReportCase cases[] = {
      {"/home/al", "- Path: /home/al/src/app", "- Path: ~/src/app"},
      {"/home/al", "/home/al", "~"},
      {"/home/al", "`/home/al`:/home/al/bin", "`~`:~/bin"},
      {"/home/al/", "/home/al/x", "~/x"},
      {"/home/al", "/home/alice/x", "/home/alice/x"},
      {"/home/al", "/home/al.bak /home/al_x /home/al-2 /home/al9", "/home/al.bak /home/al_x /home/al-2 /home/al9"},
      {"/home/al", "/srv/home/al/x", "/srv/home/al/x"},
      {"/home/al", "x/home/al y/home/al .home/al", "x/home/al y/home/al .home/al"},
      {"/home/al", "/home/al\xC3\xA9", "/home/al\xC3\xA9"},
      {"/home/al", "/home/al/home/al", "~/home/al"},
      {"/home/al", "(/home/al) and /home/al|", "(~) and ~|"},
      // No home to replace: "/" alone and the empty text leave the report as it is.
      {"/", "/usr/bin:/home/al", "/usr/bin:/home/al"},
      {"///", "/usr/bin", "/usr/bin"},
      {"", "/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_home_text(c.text, c.home), c.out) << c.home << " in " << c.text;
}

DoctorAgentRow missing_row(AgentKind agent) {
  DoctorAgentRow row;
  row.agent = agent;
  row.detail = "not installed";
  return row;
}

TroubleshootingReport sample_report() {
  TroubleshootingReport r;
  r.version = "0.8.0";
  r.os = "linux";
  r.arch = "x86_64";
  r.shell = "/bin/zsh";
  r.current_path = "/usr/bin:/home/u/ghp_abcdefghijklmnopqrstuvwx/bin";
  r.login_path = "/opt/x:/usr/bin:/opt/x";
  r.missing = {"/opt/x"};
  r.toolchain = {{"v1.1.3", "bun", "see https://bun.sh/docs/installation"},
                 {std::nullopt, "rust (cargo/rustc)", "see https://rustup.rs"}};
  DoctorAgentRow claude;
  claude.agent = AgentKind::Claude;
  claude.installed = true;
  claude.auth = true;
  claude.version = "2.1.0";
  claude.summary = "/home/u/bin/claude (env) v2.1.0";
  claude.detail = "token sk-ant-api03-abcdefghijklmnopqrstuvwxyz";
  claude.session = "abc (5m ago)";
  DoctorAgentRow codex;
  codex.agent = AgentKind::Codex;
  codex.installed = true;
  codex.auth = false;
  codex.version = "unknown";
  codex.summary = "/usr/bin/codex (path) unknown";
  r.agents = {claude, codex};
  for (size_t i = 2; i < kAllAgents.size(); ++i) r.agents.push_back(missing_row(kAllAgents[i]));
  r.workspace = "/home/u/src/app";
  r.git_branch = "main";
  r.gitignored = true;
  return r;
}

TEST(TroubleshootingReport, RendersEverySectionRedactedWithHomeReplaced) {
  test::ScopedEnv home("HOME", "/home/u");
  const std::string md = render_troubleshooting_report(sample_report());
  const std::string expected_start =
      "# Quillhart Troubleshooting Report\n\n"
      "## Environment\n\n| Field | Value |\n| --- | --- |\n"
      "| Quillhart version | 0.8.0 |\n| OS | linux (x86_64) |\n| Shell | /bin/zsh |\n"
      "\n## Toolchain\n\n| Tool | Status | Version | Fix |\n| --- | --- | --- | --- |\n"
      "| bun | ok | v1.1.3 | `see https://bun.sh/docs/installation` |\n"
      "| rust (cargo/rustc) | missing | \xE2\x80\x94 | `see https://rustup.rs` |\n"
      "\n## Agents\n\n| Agent | Status | Version | Auth | Detail | Session |\n"
      "| --- | --- | --- | --- | --- | --- |\n"
      "| claude | installed | 2.1.0 | ok | ~/bin/claude (env) v2.1.0 \xE2\x80\x94 token [REDACTED] | abc (5m ago) |\n"
      "| codex | installed | unknown | not ready | /usr/bin/codex (path) unknown | none |\n"
      "| opencode | not installed | \xE2\x80\x94 | unknown | not installed | none |\n";
  EXPECT_EQ(md.substr(0, expected_start.size()), expected_start) << md;
  EXPECT_NE(md.find("| hermes | not installed | \xE2\x80\x94 | unknown | not installed | none |\n"
                    "\n## Workspace\n\n- Path: ~/src/app\n- Git branch: main\n- `.quillhart/` gitignored: yes\n"
                    "\n## PATH\n\n- Current: `/usr/bin:~/[REDACTED]/bin`\n- Login shell: `/opt/x:/usr/bin:/opt/x`\n"
                    "- Missing from current PATH: /opt/x\n"
                    "\n## Onboarding\n\n- codex: "),
            std::string::npos)
      << md;
  EXPECT_TRUE(md.ends_with("`QUILLHART_GROK_BIN`)\n")) << md;
}

TEST(TroubleshootingReport, OnboardingFollowsAgentOrderAndProbeFailuresAreValues) {
  test::ScopedEnv home("HOME", std::nullopt);
  TroubleshootingReport r = sample_report();
  r.login_path.reset();
  r.missing.clear();
  r.git_branch.reset();
  r.gitignored = false;
  const std::string md = render_troubleshooting_report(r);
  EXPECT_NE(md.find("- Git branch: \xE2\x80\x94\n- `.quillhart/` gitignored: NO \xE2\x80\x94 add it to .gitignore\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("- Login shell: unavailable (timed out or shell not detected)\n"
                    "- Nothing missing from the current PATH.\n"),
            std::string::npos)
      << md;
  // HOME unset: "/" is no home, nothing becomes "~".
  EXPECT_NE(md.find("- Path: /home/u/src/app\n"), std::string::npos) << md;
  EXPECT_EQ(md.find('~'), std::string::npos) << md;
  const size_t codex = md.find("\n- codex: ");
  const size_t opencode = md.find("\n- opencode: ");
  ASSERT_NE(codex, std::string::npos);
  EXPECT_LT(codex, opencode);
}

TEST(TroubleshootingReport, DetailColumnWithAndWithoutSummary) {
  test::ScopedEnv home("HOME", std::nullopt);
  TroubleshootingReport r = sample_report();
  r.agents[0].detail = "";
  r.agents.resize(1);
  const std::string md = render_troubleshooting_report(r);
  EXPECT_NE(md.find("| claude | installed | 2.1.0 | ok | /home/u/bin/claude (env) v2.1.0 | abc (5m ago) |\n"),
            std::string::npos)
      << md;
}

}  // namespace
}  // namespace qh

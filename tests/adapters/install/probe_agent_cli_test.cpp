/*
 * Tests the probe of an agent's command-line program. extract_agent_version and its helpers turn
 * the program's stdout and stderr into a dotted version, or into "unknown" when no version is
 * found. probe_agent_cli runs a program that home.standin builds, steered by the given variables,
 * and fills an AgentInstall with the program path, version, config directory and the source it was
 * given. OpenCode and Kilo can take their config directory from the debug paths their program
 * prints. Kimi chooses its directory from its help text and its environment. Other agents keep the
 * default directory that is passed in.
 */
#include "adapters/install/probe_agent_cli.h"

#include <gtest/gtest.h>

#include "adapters/agent_fixture.h"
#include "adapters/install/version_text.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(VersionText, RulesPerAgent) {
  EXPECT_EQ(extract_agent_version(AgentKind::Claude, "2.1.3 (Claude Code)\n", ""), "2.1.3");
  EXPECT_EQ(extract_agent_version(AgentKind::Codex, "codex-cli 0.98.0\n", ""), "0.98.0");
  EXPECT_EQ(extract_agent_version(AgentKind::OpenCode, "  1.4.2 \n", ""), "1.4.2");
  EXPECT_EQ(extract_agent_version(AgentKind::Pi, "", "pi version 0.9.1\n"), "0.9.1");
  // Copilot's two streams are read together: 0.0.339 ends in a dot and is passed over, and 1.2.3
  // after Commit is taken.
  EXPECT_EQ(extract_agent_version(AgentKind::Copilot, "GitHub Copilot CLI ", "version 0.0.339.\nCommit 1.2.3"),
            "1.2.3");
  // For these agents, neither a two-part number nor one ending in a dot counts as a version, so
  // both give unknown.
  EXPECT_EQ(extract_agent_version(AgentKind::Kimi, "kimi, version 1.2\n", ""), "unknown");
  EXPECT_EQ(extract_agent_version(AgentKind::Grok, "grok 1.2.3.\n", ""), "unknown");
  // The leading v and the -beta suffix are dropped, leaving the three numbers.
  EXPECT_EQ(extract_agent_version(AgentKind::Muse, "v10.20.30-beta", ""), "10.20.30");
  // Empty output on both streams gives unknown.
  EXPECT_EQ(extract_agent_version(AgentKind::Claude, "", ""), "unknown");
  // A number glued to a letter (a1.2) or ending in a dot (3.4.) is passed over, so the first
  // free-standing run, 5.6.7, is returned.
  EXPECT_EQ(first_dotted_version("a1.2 then 3.4. then 5.6.7"), "5.6.7");
  // Text with an empty segment between dots comes back whole.
  EXPECT_EQ(first_dotted_version("3..4"), "3..4");
  // Takes the major number of the version in the text, 2 from 2.0.1; empty text gives no value.
  EXPECT_EQ(parse_leading_version_major("opencode 2.0.1"), 2u);
  EXPECT_FALSE(parse_leading_version_major("").has_value());
}

TEST(ProbeAgentCli, VersionIsReadEvenFromAFailingCommand) {
  test::AgentHome home;
  const fs::path claude = home.standin("claude", {{"STANDIN_VERSION_OUTPUT", "2.0.5 (Claude Code)"},
                                                  {"STANDIN_VERSION_EXIT", "3"}});
  // The version is read even though the program exits with status 3, and the path, directory and
  // source passed in come back unchanged.
  const AgentInstall install = probe_agent_cli(AgentKind::Claude, claude, "env", home.home() / ".claude", 10);
  EXPECT_EQ(install, (AgentInstall{claude, "2.0.5", home.home() / ".claude", "env"}));
}

TEST(ProbeAgentCli, HangingOrMissingProgramGivesUnknown) {
  test::AgentHome home;
  const fs::path hang = home.standin("codex", {{"STANDIN_MODE", "hang"}});
  // With a limit of 1 the hanging program gives unknown instead of blocking the probe, and so does
  // a path with no program at all.
  EXPECT_EQ(probe_agent_cli(AgentKind::Codex, hang, "path", "/cfg", 1).version, "unknown");
  EXPECT_EQ(probe_agent_cli(AgentKind::Codex, home.root() / "nope", "path", "/cfg", 1).version, "unknown");
  const fs::path flood = home.standin("copilot", {{"STANDIN_MODE", "flood"}});
  // In flood mode the version 1.2.3 is still found, with the larger limit of 30.
  EXPECT_EQ(probe_agent_cli(AgentKind::Copilot, flood, "path", "/cfg", 30).version, "1.2.3");
}

TEST(ProbeAgentCli, DataDirectoryFromDebugPaths) {
  test::AgentHome home;
  // The first data line with a non-empty value is used, trimmed of spaces and the trailing
  // carriage return: the bare data line is skipped, and /x/y wins over the later /z.
  EXPECT_EQ(data_dir_from_debug_paths("home /h\ndata    \n  data   /x/y  \r\ndata /z\n"), fs::path("/x/y"));
  // The key must be the whole word data: database does not match, and a bare data line gives no
  // value.
  EXPECT_FALSE(data_dir_from_debug_paths("data\ndatabase /x\n").has_value());
  const fs::path ok = home.standin("opencode", {{"STANDIN_DATA_DIR", "/srv/opencode-data"}});
  EXPECT_EQ(probe_agent_cli(AgentKind::OpenCode, ok, "path", "/default", 10).config_dir, "/srv/opencode-data");
  const fs::path failing =
      home.standin("kilo", {{"STANDIN_DATA_DIR", "/srv/kilo-data"}, {"STANDIN_DEBUG_EXIT", "1"}});
  // When the debug command exits non-zero, the directory it printed is ignored and the default
  // stays.
  EXPECT_EQ(probe_agent_cli(AgentKind::Kilo, failing, "path", "/default", 10).config_dir, "/default");
  // Other agents are never asked.
  const fs::path codex = home.standin("codex", {{"STANDIN_DATA_DIR", "/srv/x"}});
  EXPECT_EQ(probe_agent_cli(AgentKind::Codex, codex, "path", "/default", 10).config_dir, "/default");
}

TEST(ProbeAgentCli, KimiChoosesItsDirectoryFromItsHelp) {
  test::AgentHome home;
  home.set_env("KIMI_SHARE_DIR", "~/share-kimi");
  home.set_env("KIMI_CODE_HOME", std::nullopt);
  const fs::path legacy = home.standin("kimi", {{"STANDIN_HELP", "Usage: kimi [--work-dir DIR]"}});
  // Help that lists --work-dir selects KIMI_SHARE_DIR, with ~ expanded to the home directory; help
  // without it selects .kimi-code under the home.
  EXPECT_EQ(probe_agent_cli(AgentKind::Kimi, legacy, "path", "/default", 10).config_dir, home.home() / "share-kimi");
  const fs::path current = home.standin("kimi", {{"STANDIN_HELP", "Usage: kimi [OPTIONS]"}});
  EXPECT_EQ(probe_agent_cli(AgentKind::Kimi, current, "path", "/default", 10).config_dir, home.home() / ".kimi-code");
  // A program that does not exist gets the .kimi-code default and an unknown version.
  const AgentInstall missing = probe_agent_cli(AgentKind::Kimi, home.root() / "nope", "path", "/default", 10);
  EXPECT_EQ(missing.config_dir, home.home() / ".kimi-code");
  EXPECT_EQ(missing.version, "unknown");
  // Once KIMI_CODE_HOME is set, it replaces the .kimi-code default.
  home.set_env("KIMI_CODE_HOME", "/srv/kimi-code");
  EXPECT_EQ(probe_agent_cli(AgentKind::Kimi, current, "path", "/default", 10).config_dir, "/srv/kimi-code");
}

// An empty variable must not put Kimi's store in the current directory.
TEST(ProbeAgentCli, EmptyKimiVariablesCountAsUnset) {
  test::AgentHome home;
  home.set_env("KIMI_SHARE_DIR", "");
  home.set_env("KIMI_CODE_HOME", "");
  // true selects .kimi and false selects .kimi-code, each under the home directory because both
  // variables are empty.
  EXPECT_EQ(kimi_data_dir(true), home.home() / ".kimi");
  EXPECT_EQ(kimi_data_dir(false), home.home() / ".kimi-code");
}

}  // namespace
}  // namespace qh

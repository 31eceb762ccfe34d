/*
 * Checks how locate_agent_install finds an agent's program and how default_agent_config_dir picks
 * its configuration directory. SetUp leaves a bare environment: PATH holds only system
 * directories; SHELL, every QUILLHART_<AGENT>_BIN override and each directory variable are unset;
 * and QUILLHART_HOME points at qh under the temporary root. Each test then adds only what it
 * checks. The source field records where the program was found: env, path, fallback-dir or
 * hermes.toml.
 */
#include "adapters/install/agent_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

class AgentInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set_env("PATH", "/usr/bin:/bin");
    home.set_env("SHELL", std::nullopt);
    home.set_env("QUILLHART_HOME", data_home().string());
    for (AgentKind k : kAllAgents) {
      // The override name is the canonical agent name upper-cased, so codex gives
      // QUILLHART_CODEX_BIN.
      std::string var = "QUILLHART_" + std::string(agent_kind_name(k)) + "_BIN";
      for (auto& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      home.set_env(var, std::nullopt);
    }
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "PI_CODING_AGENT_DIR", "COPILOT_HOME", "GROK_HOME",
                          "XDG_DATA_HOME", "KIMI_SHARE_DIR", "KIMI_CODE_HOME"}) {
      home.set_env(v, std::nullopt);
    }
  }
  fs::path data_home() const { return home.root() / "qh"; }
  test::AgentHome home;
};

TEST_F(AgentInstallTest, OverrideVariableWinsEvenWithoutExecuteBit) {
  // A copy reduced to owner read and write stands in for a program that cannot be run; the config
  // directory still comes from the default.
  const fs::path plain = home.root() / "codex-copy";
  fs::copy_file(home.standin("codex", {{"STANDIN_VERSION_OUTPUT", "codex-cli 0.98.0"}}), plain);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  home.set_env("QUILLHART_CODEX_BIN", plain.string());
  auto install = locate_agent_install(data_home(), AgentKind::Codex);
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->binary_path, plain);
  EXPECT_EQ(install->source, "env");
  EXPECT_EQ(install->config_dir, home.home() / ".codex");
  // It cannot be run, so its version is not known.
  EXPECT_EQ(install->version, "unknown");
}

TEST_F(AgentInstallTest, UnusableOverrideFallsThroughToThePath) {
  const fs::path bin = home.standin("codex", {{"STANDIN_VERSION_OUTPUT", "codex-cli 0.98.0"}});
  home.set_env("PATH", bin.parent_path().string() + ":/usr/bin:/bin");
  for (const std::string& value : {std::string(), home.root().string(), (home.root() / "missing").string()}) {
    home.set_env("QUILLHART_CODEX_BIN", value);
    auto install = locate_agent_install(data_home(), AgentKind::Codex);
    ASSERT_TRUE(install.has_value()) << value;
    EXPECT_EQ(install->source, "path");
    EXPECT_EQ(install->binary_path, bin);
    EXPECT_EQ(install->version, "0.98.0");
  }
}

TEST_F(AgentInstallTest, CandidatePlacesBelowHome) {
  // With only system directories on PATH, Pi is absent; once a program is placed at
  // ~/.local/bin/pi it is found as a fallback-dir candidate.
  EXPECT_FALSE(locate_agent_install(data_home(), AgentKind::Pi).has_value());
  const fs::path pi = home.home() / ".local/bin/pi";
  fs::create_directories(pi.parent_path());
  fs::copy_file(home.standin("pi", {{"STANDIN_VERSION_OUTPUT", "pi 0.9.1"}}), pi);
  auto install = locate_agent_install(data_home(), AgentKind::Pi);
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->source, "fallback-dir");
  EXPECT_EQ(install->version, "0.9.1");
  EXPECT_EQ(install->config_dir, home.home() / ".pi/agent");
}

TEST_F(AgentInstallTest, ConfigurationDirectories) {
  // A leading ~ expands for CLAUDE_CONFIG_DIR and for Kilo's use of XDG_DATA_HOME, but not for
  // OpenCode's. An absolute GROK_HOME is used as is, and Hermes's directory is the data home.
  home.set_env("CLAUDE_CONFIG_DIR", "~/claude-cfg");
  home.set_env("XDG_DATA_HOME", "~/xdg");
  home.set_env("GROK_HOME", "/srv/grok");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Claude), home.home() / "claude-cfg");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::OpenCode), fs::path("~/xdg/opencode"));  // taken unchanged
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Kilo), home.home() / "xdg/kilo");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Grok), fs::path("/srv/grok"));
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Agy), home.home() / ".gemini/antigravity-cli");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Kimi), home.home() / ".kimi-code");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Hermes), home.root() / "qh");
}

// An empty variable must not make the current directory an agent's store.
TEST_F(AgentInstallTest, EmptyDirectoryVariablesCountAsUnset) {
  for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "PI_CODING_AGENT_DIR", "COPILOT_HOME", "GROK_HOME",
                        "XDG_DATA_HOME"}) {
    home.set_env(v, "");
  }
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Claude), home.home() / ".claude");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Codex), home.home() / ".codex");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Pi), home.home() / ".pi/agent");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Copilot), home.home() / ".copilot");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Grok), home.home() / ".grok");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Goose), home.home() / ".local/share/goose");
  // With HOME empty, the home-relative defaults become relative to the root, giving /.claude.
  home.set_env("HOME", "");
  EXPECT_EQ(default_agent_config_dir(data_home(), AgentKind::Claude), fs::path("/.claude"));
}

TEST_F(AgentInstallTest, HermesIsInstalledThroughAValidLane) {
  const fs::path data = data_home();
  fs::create_directories(data);
  // Neither a missing hermes.toml nor a host that fails lane validation makes Hermes installed.
  EXPECT_FALSE(locate_agent_install(data_home(), AgentKind::Hermes).has_value());
  std::ofstream(data / "hermes.toml") << "[ssh]\nhost = \"-oProxyCommand=x\"\n";
  EXPECT_FALSE(locate_agent_install(data_home(), AgentKind::Hermes).has_value());
  const fs::path ssh = home.standin("ssh");
  // With a valid lane, the binary is the ssh found on PATH, the version reads "ssh" plus the host,
  // the config directory is the data home, and the source is hermes.toml.
  home.set_env("PATH", ssh.parent_path().string());
  std::ofstream(data / "hermes.toml", std::ios::trunc) << "[ssh]\nhost = \"box\"\n";
  auto install = locate_agent_install(data_home(), AgentKind::Hermes);
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->binary_path, ssh);
  EXPECT_EQ(install->version, "ssh box");
  EXPECT_EQ(install->config_dir, data);
  EXPECT_EQ(install->source, "hermes.toml");
}

}  // namespace
}  // namespace qh

/*
 * Tests check_agent_sign_in, which reports an agent's login as a SignInStatus. The status holds a
 * state that is true, false, or no value when the login can't be told, plus a detail text. Claude,
 * Codex and Goose are asked by running their program, whose output the test sets through
 * variables. OpenCode, Kilo and Pi read auth.json in the config directory. Copilot checks token
 * variables first and its config directory after them. Agy, Kimi and Hermes get fixed texts.
 */
#include "adapters/install/sign_in.h"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agent_fixture.h"
#include "adapters/install/auth_file_status.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Suffix a detail ends with once it has been cut down to its first 80 characters.
const std::string kTruncated = " \xE2\x80\xA6[truncated]";

class SignIn : public ::testing::Test {
 protected:
  // Builds a program named after the agent and steered by vars, then checks sign-in for an install
  // that has root/cfg as its config directory.
  SignInStatus check(AgentKind agent, const std::map<std::string, std::string>& vars) {
    const fs::path bin = home.standin(agent_kind_name(agent), vars);
    return check_agent_sign_in(agent, home.install(home.root() / "cfg", bin));
  }
  test::AgentHome home;
};

TEST_F(SignIn, ClaudeAuthStatus) {
  // The default output gives the method with the plan in brackets; output without a plan field
  // shows ? instead.
  EXPECT_EQ(check(AgentKind::Claude, {}), (SignInStatus{true, "oauth_token (max)"}));
  EXPECT_EQ(check(AgentKind::Claude, {{"STANDIN_AUTH_OUTPUT", R"({"loggedIn": true, "authMethod": "oauth_token"})"}}),
            (SignInStatus{true, "oauth_token (?)"}));
  EXPECT_EQ(check(AgentKind::Claude, {{"STANDIN_MODE", "signed-out"}}), (SignInStatus{false, "not logged in"}));
  // Text before the JSON makes the output unparseable, so the state is left unknown rather than
  // guessed.
  EXPECT_EQ(check(AgentKind::Claude, {{"STANDIN_AUTH_OUTPUT", "Welcome!\n{\"loggedIn\": true}"}}),
            (SignInStatus{std::nullopt, "auth status unparseable"}));
  // loggedIn must be JSON true; the string yes counts as not logged in.
  EXPECT_EQ(check(AgentKind::Claude, {{"STANDIN_AUTH_OUTPUT", R"({"loggedIn": "yes"})"}}),
            (SignInStatus{false, "not logged in"}));
}

TEST_F(SignIn, CodexLoginStatus) {
  // A logged-in line is trimmed and kept whole as the detail.
  EXPECT_EQ(check(AgentKind::Codex, {{"STANDIN_LOGIN_OUTPUT", "  Logged in using an API key - sk-***  "}}),
            (SignInStatus{true, "Logged in using an API key - sk-***"}));
  EXPECT_EQ(check(AgentKind::Codex, {{"STANDIN_LOGIN_OUTPUT", "You are NOT logged in"}}),
            (SignInStatus{false, "not logged in"}));
  // Output that matches no known form gives no state, and the text is cut to 80 characters plus
  // kTruncated: 500 z become 80.
  const SignInStatus odd = check(AgentKind::Codex, {{"STANDIN_LOGIN_OUTPUT", std::string(500, 'z')}});
  EXPECT_FALSE(odd.state.has_value());
  EXPECT_EQ(odd.detail, std::string(80, 'z') + kTruncated);
  // A program that does not exist gives no state and an empty detail.
  EXPECT_EQ(check_agent_sign_in(AgentKind::Codex, home.install(home.root(), home.root() / "missing")),
            (SignInStatus{std::nullopt, ""}));
}

TEST_F(SignIn, GooseInfo) {
  // The default info output gives no definite state, and the detail says the key is keyring-held.
  EXPECT_EQ(check(AgentKind::Goose, {}), (SignInStatus{std::nullopt, "configured, keyring-held"}));
  // A failing info command gives false, with its 200 characters of output cut to 80.
  const SignInStatus failed =
      check(AgentKind::Goose, {{"STANDIN_INFO_OUTPUT", std::string(200, 'e')}, {"STANDIN_INFO_EXIT", "1"}});
  EXPECT_EQ(failed, (SignInStatus{false, std::string(80, 'e') + kTruncated}));
  // In fail mode the state is false as well.
  const SignInStatus hung = check(AgentKind::Goose, {{"STANDIN_MODE", "fail"}});
  EXPECT_EQ(hung.state, false);
}

TEST_F(SignIn, AuthFiles) {
  const fs::path cfg = home.root() / "cfg";
  fs::create_directories(cfg);
  // Without auth.json, OpenCode is false, while Pi gives no state because environment keys may
  // still sign it in.
  EXPECT_EQ(check_agent_sign_in(AgentKind::OpenCode, home.install(cfg)), (SignInStatus{false, "no auth.json"}));
  EXPECT_EQ(check_agent_sign_in(AgentKind::Pi, home.install(cfg)),
            (SignInStatus{std::nullopt, "no auth.json (environment keys may still work)"}));
  std::ofstream(cfg / "auth.json") << "{}";
  // An empty object means signed out, with an empty detail.
  EXPECT_EQ(check_agent_sign_in(AgentKind::OpenCode, home.install(cfg)), (SignInStatus{false, ""}));
  std::ofstream(cfg / "auth.json", std::ios::trunc) << R"({"openai": {"key": "secret"}, "anthropic": {"key": "s"}})";
  // Provider names are sorted and joined with commas; the key values do not appear in the detail.
  EXPECT_EQ(check_agent_sign_in(AgentKind::Kilo, home.install(cfg)), (SignInStatus{true, "anthropic, openai"}));
  // A JSON array is not a provider map, so the state is unknown.
  std::ofstream(cfg / "auth.json", std::ios::trunc) << "[1, 2]";
  EXPECT_EQ(check_agent_sign_in(AgentKind::OpenCode, home.install(cfg)),
            (SignInStatus{std::nullopt, "auth.json unreadable"}));
  std::ofstream(cfg / "auth.json", std::ios::trunc) << "\xff\xfe";
  // Bytes that aren't valid text are read as if the file were absent.
  EXPECT_EQ(read_provider_auth_file_status(cfg / "auth.json", false), (SignInStatus{false, "no auth.json"}));
}

TEST_F(SignIn, CopilotTokensThenConfigDirectory) {
  // The token variables are cleared first so the host environment can't decide the result.
  for (const char* v : {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) home.set_env(v, std::nullopt);
  const fs::path cfg = home.root() / "copilot";
  fs::create_directories(cfg);
  EXPECT_EQ(check_agent_sign_in(AgentKind::Copilot, home.install(cfg)),
            (SignInStatus{false, "no token environment variable and empty config directory"}));
  // Any file in the config directory counts as a likely login, without a definite state.
  std::ofstream(cfg / "config.json") << "{}";
  EXPECT_EQ(check_agent_sign_in(AgentKind::Copilot, home.install(cfg)),
            (SignInStatus{std::nullopt, "config directory populated (login likely)"}));
  // A token variable counts once it is set, even to an empty string, and it is checked before the
  // config directory, which here doesn't exist.
  home.set_env("GH_TOKEN", "");
  EXPECT_EQ(check_agent_sign_in(AgentKind::Copilot, home.install(home.root() / "none")),
            (SignInStatus{std::nullopt, "token environment variable set (validity unverified)"}));
}

TEST_F(SignIn, AgentsWithoutASignal) {
  const fs::path cfg = home.root() / "agy";
  // With no config directory Agy is false; once the directory holds settings.json, the detail
  // reports keyring-held OAuth.
  EXPECT_EQ(check_agent_sign_in(AgentKind::Agy, home.install(cfg)), (SignInStatus{false, "never logged in"}));
  fs::create_directories(cfg);
  std::ofstream(cfg / "settings.json") << "{}";
  EXPECT_EQ(check_agent_sign_in(AgentKind::Agy, home.install(cfg)).detail,
            "keyring-held OAuth (unverifiable without a probe run)");
  // Kimi's and Hermes' results are fixed texts, whatever the config directory holds.
  EXPECT_EQ(check_agent_sign_in(AgentKind::Kimi, home.install(cfg)),
            (SignInStatus{std::nullopt, "login validity unverified; open kimi to check native authentication"}));
  EXPECT_EQ(check_agent_sign_in(AgentKind::Hermes, home.install(cfg)).detail,
            "remote Hermes lane; run `quillhart hermes test` to check connectivity");
}

}  // namespace
}  // namespace qh

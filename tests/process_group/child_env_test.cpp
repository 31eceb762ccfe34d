/*
 * Checks that sanitized_child_env removes secret-looking variables from the process environment at
 * each ChildEnvScrub level, never adds any, and touches only names the process actually holds.
 * Checks the name and value tests it relies on, and checks locate_own_executable. Each test sets
 * its variables through EnvOverrides, which restores them when the test ends.
 */
#include "process_group/child_env.h"

#include <gtest/gtest.h>

#include <fstream>

#include "process_group/child_command.h"
#include "process_group/env_overrides.h"

namespace qh {
namespace {

const std::string kHex12 = "0123456789ab";
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// True only when the first entry for `name` in the command's changes is a removal. An absent name
// or a set value gives false.
bool removed(const ChildCommand& cmd, const std::string& name) {
  for (const auto& [n, v] : cmd.env_changes()) {
    if (n == name) return !v.has_value();
  }
  return false;
}

// The levels nest: a name first removed at level 2, such as GITHUB_TOKEN, is kept at levels 0 and
// 1 and removed at 2 and 3.
TEST(SanitizedChildEnv, EachLevelRemovesItsOwnAndEverythingBelow) {
  test::EnvOverrides env;
  // A well-formed key padded with spaces, so the value test must trim whitespace before matching.
  const std::string key = "qhk_op_" + kHex12 + "_" + kHex64;
  // The three QH_T_ values after the padded key each break the key form once: an uppercase final
  // hex digit, a fifth part, and an unknown kind. The table below expects none of them to be
  // removed.
  env.set("QUILLHART_MCP_TOKEN", "a")
      .set("quillhart_mcp_token", "b")
      .set("QH_T_HOLDS_KEY", "  " + key + " ")
      .set("QH_T_UPPER_HEX", "qhk_op_" + kHex12 + "_" + kHex64.substr(0, 63) + "A")
      .set("QH_T_FIVE_PARTS", "qhk_op_" + kHex12 + "_" + kHex64 + "_x")
      .set("QH_T_KIND_XX", "qhk_xx_" + kHex12 + "_" + kHex64)
      .set("QUILLHART_API_KEY", "v")
      .set("QUILLHART_KEYCHAIN_PATH", "v")
      .set("QUILLHART_HOME", "v")
      .set("QUILLHART_LOG", "v")
      .set("MY_QUILLHART_TOKEN", "v")
      .set("GITHUB_TOKEN", "v")
      .set("gh_token", "v")
      .set("GH_TOKEN_EXTRA", "v")
      .set("GITHUB_TOKENS", "v")
      .set("GH_ENTERPRISE_TOKEN", "v")
      .set("NPM_TOKEN", "v")
      .set("DATABASE_DSN", "v")
      .set("AWS_SECRET_ACCESS_KEY", "v")
      .set("db_password", "v")
      .set("SSH_AUTH_SOCK", "v")
      .set("KEYBOARD_LAYOUT", "v");

  // The lowest level at which each name goes (-1: never).
  const std::pair<const char*, int> expected[] = {
      {"QUILLHART_MCP_TOKEN", 0}, {"quillhart_mcp_token", 0}, {"QH_T_HOLDS_KEY", 0},
      {"QH_T_UPPER_HEX", -1},     {"QH_T_FIVE_PARTS", -1},    {"QH_T_KIND_XX", -1},
      {"QUILLHART_API_KEY", 1},   {"QUILLHART_KEYCHAIN_PATH", 1}, {"QUILLHART_HOME", -1},
      {"QUILLHART_LOG", -1},      {"MY_QUILLHART_TOKEN", 3},  {"GITHUB_TOKEN", 2},
      {"gh_token", 2},            {"GH_TOKEN_EXTRA", 3},      {"GITHUB_TOKENS", 3},
      {"GH_ENTERPRISE_TOKEN", 2}, {"NPM_TOKEN", 3},           {"DATABASE_DSN", 3},
      {"AWS_SECRET_ACCESS_KEY", 3}, {"db_password", 3},       {"SSH_AUTH_SOCK", -1},
      {"KEYBOARD_LAYOUT", -1},    {"PATH", -1},
  };
  // PATH is not set here: it comes from the real environment and must survive every level.
  for (int level = 0; level <= 3; ++level) {
    ChildCommand cmd("x");
    // The loop counter is cast straight to the enum, so levels 0 to 3 are taken to be the enum's
    // four values in order.
    sanitized_child_env(cmd, static_cast<ChildEnvScrub>(level));
    for (const auto& [name, from] : expected) {
      // Example: MY_QUILLHART_TOKEN has from=3, so it is removed only at level 3; from=-1 means it
      // is never removed.
      const bool want = from >= 0 && level >= from;
      EXPECT_EQ(removed(cmd, name), want) << name << " at level " << level;
    }
    // Nothing is ever added.
    for (const auto& [n, v] : cmd.env_changes()) EXPECT_FALSE(v.has_value()) << n;
  }
}

// 0xff is never valid UTF-8. The name must still match by its text and be removed with its exact
// bytes.
TEST(SanitizedChildEnv, NonUtf8NameIsTestedAsTextAndRemovedAsHeld) {
  test::EnvOverrides env;
  const std::string raw = "QUILLHART_\xff_TOKEN";
  env.set(raw, "v");
  ChildCommand cmd("x");
  sanitized_child_env(cmd, ChildEnvScrub::ProductSecrets);
  EXPECT_TRUE(removed(cmd, raw));
}

TEST(SanitizedChildEnv, OnlyVariablesOfTheProcessAreRemovedFromTheCommand) {
  test::EnvOverrides env;
  // The caller's secret is made absent from the process, while the other one is present.
  env.unset("QH_T_CALLER_SECRET").set("QH_T_PRESENT_SECRET", "p");
  ChildCommand cmd("x");
  cmd.env_set("QH_T_CALLER_SECRET", "kept").env_set("QH_T_PRESENT_SECRET", "replaced");
  sanitized_child_env(cmd, ChildEnvScrub::AllSecrets);
  EXPECT_EQ(cmd.resolved_env_value("QH_T_CALLER_SECRET"), "kept");
  EXPECT_FALSE(cmd.resolved_env_value("QH_T_PRESENT_SECRET").has_value());
}

// The cases show a case-insensitive QUILLHART_ prefix at the very start, with nothing after it or
// HOME after it not counting. They also show that a secret word may sit inside a longer word, as
// in MONKEY.
TEST(IsProductSecretEnvName, PrefixFirstThenAnyWord) {
  const std::pair<const char*, bool> cases[] = {
      {"QUILLHART_", false},        {"quillhart_dsn", true},    {"QUILLHART_KEY", true},
      {"QUILLHART_MONKEY", true},   {"QUILLHART_HOME", false},  {"QUILLHART_PASSWD_FILE", true},
      {"XQUILLHART_TOKEN", false},  {"QUILLHART", false},       {"QUILLHART_CREDENTIALS", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_product_secret_env_name(name), want) << name;
}

// The accepted form is lowercase qhk, a two-letter kind, 12 hex and 64 hex, with surrounding
// whitespace allowed. An extra character, a short part, an uppercase prefix or a split part each
// reject the value.
TEST(IsProductApiKey, ExactFormOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"qhk_tn_" + kHex12 + "_" + kHex64, true},
      {"\t qhk_mc_" + kHex12 + "_" + kHex64 + "\n", true},
      {"qhk_op_" + kHex12 + "_" + kHex64 + "0", false},
      {"qhk_op_" + kHex12.substr(1) + "_" + kHex64, false},
      {"QHK_op_" + kHex12 + "_" + kHex64, false},
      {"qhk_op_" + kHex12 + "_" + kHex64.substr(0, 32) + "_" + kHex64.substr(33), false},
      {"", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(is_product_api_key(value), want) << value;
}

TEST(LocateOwnExecutable, ExplicitPathWinsElseTheRunningProgram) {
  auto explicit_path = locate_own_executable(std::filesystem::path("/opt/qh/bin/quillhart"));
  ASSERT_TRUE(explicit_path.ok());
  EXPECT_EQ(*explicit_path, "/opt/qh/bin/quillhart");

  // With no path given, the result matches the target of the Linux /proc/self/exe link.
  auto own = locate_own_executable(std::nullopt);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace qh

/*
 * Checks the Hermes TOML config and its SSH lane. load_hermes_config gives no config for a missing
 * file, the lane in table, inline-table or array form, or a corrupt error. load_hermes_lane_config
 * gives just the lane, and nothing on any failure. validate_ssh_lane checks each field of a lane.
 */
#include "adapters/hermes/hermes_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(HermesConfig, MissingFileIsNoConfigurationNotAnError) {
  test::TempDir tmp;
  auto cfg = load_hermes_config(tmp / "hermes.toml");
  ASSERT_TRUE(cfg.ok());
  // A missing file is ok with an empty optional, and the lane loader then gives no lane.
  EXPECT_FALSE(cfg.value().has_value());
  EXPECT_FALSE(load_hermes_lane_config(tmp.path()).has_value());
}

TEST(HermesConfig, LaneDefaultsAndForms) {
  test::TempDir tmp;
  // Defaults and forms: remote_command falls back to hermes and remote_cwd to none, other
  // top-level keys and extra keys in the ssh table are accepted, and the array form is host, cwd
  // and command in that order.
  const std::pair<const char*, SshLane> cases[] = {
      {"[ssh]\nhost = \"box\"\n", SshLane{"box", std::nullopt, "hermes"}},
      {"top = 1\n[ssh]\nhost = \"box\"\nextra = [1]\nremote_command = \"h2\"\n", SshLane{"box", std::nullopt, "h2"}},
      {"ssh = { host = \"box\", remote_cwd = \"/w\" }\n", SshLane{"box", "/w", "hermes"}},
      {"ssh = [\"box\", \"/w\", \"run-hermes\"]\n", SshLane{"box", "/w", "run-hermes"}},
  };
  for (const auto& [text, lane] : cases) {
    tmp.write("hermes.toml", text);
    auto cfg = load_hermes_config(tmp / "hermes.toml");
    ASSERT_TRUE(cfg.ok()) << text << ": " << cfg.error().to_string();
    ASSERT_TRUE(cfg.value() && cfg.value()->ssh) << text;
    EXPECT_EQ(*cfg.value()->ssh, lane) << text;
    EXPECT_EQ(load_hermes_lane_config(tmp.path()), lane) << text;
  }
}

TEST(HermesConfig, CorruptFiles) {
  test::TempDir tmp;
  const std::string corrupt = "corrupt Hermes config at " + (tmp / "hermes.toml").string();
  // Corrupt cases are a gateway table with no ssh lane, ssh as a plain string, a numeric host, a
  // table without host, broken TOML and a four-item array. Each gives the same message naming the
  // path, with at least one cause chained beneath it.
  for (const char* text : {"[gateway]\nbase_url = \"u\"\n", "ssh = \"box\"\n", "[ssh]\nhost = 5\n",
                           "[ssh]\nremote_cwd = \"/w\"\n", "[ssh\n", "ssh = [\"a\", \"b\", \"c\", \"d\"]\n"}) {
    tmp.write("hermes.toml", text);
    auto cfg = load_hermes_config(tmp / "hermes.toml");
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_EQ(cfg.error().message(), corrupt) << text;
    EXPECT_GE(cfg.error().chain().size(), 2u);
    EXPECT_FALSE(load_hermes_lane_config(tmp.path()).has_value()) << text;
  }
  fs::remove(tmp / "hermes.toml");
  // A directory in the file's place is a read failure, with a message distinct from the corrupt
  // one.
  fs::create_directory(tmp / "hermes.toml");
  auto dir = load_hermes_config(tmp / "hermes.toml");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "could not read " + (tmp / "hermes.toml").string());
}

TEST(HermesConfig, LaneValidationStopsAtTheFirstProblem) {
  const std::pair<SshLane, const char*> cases[] = {
      {{"   ", std::nullopt, "hermes"}, "SSH host must not be empty"},
      {{"-oProxy=x;y", std::nullopt, "hermes"}, "SSH host must not start with '-' (looks like an option)"},
      {{"a/b", std::nullopt, "hermes"}, "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {{"a b", std::nullopt, "hermes"}, "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {{"h\xC3\xA9", std::nullopt, "hermes"}, "SSH host may only contain letters, digits, '@', '.', '-', '_', ':' and brackets"},
      {{"box", std::nullopt, "  "}, "remote command must not be empty"},
      {{"box", std::nullopt, "hermes\n"}, "remote command must be a single line"},
      {{"box", std::string("/w\0x", 4), "hermes"}, "remote cwd must not contain NUL"},
  };
  for (const auto& [lane, message] : cases) {
    auto st = validate_ssh_lane(lane);
    ASSERT_FALSE(st.ok()) << message;
    EXPECT_EQ(st.error().to_string(), message);
  }
  // Surrounding spaces are accepted, and '@', brackets and colons pass the character check.
  EXPECT_TRUE(validate_ssh_lane({"  me@[fe80::1]:22  ", std::nullopt, "hermes"}).ok());
}

}  // namespace
}  // namespace qh

#include "provider_driver/hermes_lane.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// A fake ssh first on PATH; nothing connects anywhere.
struct FakeSsh {
  test::TempDir tmp;
  fs::path ssh = tmp.write("bin/ssh", "#!/bin/sh\nexit 255\n");
  test::ScopedEnv path{"PATH", (tmp / "bin").string()};
  FakeSsh() { fs::permissions(ssh, fs::perms::owner_all); }
};

TEST(LoadHermesSshLane, MissingLaneAndInvalidLane) {
  test::TempDir dir;
  const std::string none = "no Hermes SSH lane configured; run `quillhart hermes ssh --host ...`";
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, none},
      {"[gateway]\nbase_url = \"https://h\"\ntoken_env = \"T\"\n", none},
      {"[ssh]\nhost = \"-oProxyCommand=x\"\n",
       "Hermes SSH lane in hermes.toml is invalid (SSH host must not start with '-' (looks like an option)); fix it "
       "with `quillhart hermes ssh --host ...`"},
      {"[ssh\n", "corrupt Hermes config at " + (dir / "hermes.toml").string()},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text ? text : "(no file)");
    fs::remove(dir / "hermes.toml");
    if (text) dir.write("hermes.toml", text);
    auto lane = load_hermes_ssh_lane(dir.path());
    ASSERT_FALSE(lane.ok());
    EXPECT_EQ(lane.error().message(), message);
  }
}

TEST(VerifyHermesSshLane, ValidLaneNamesTrimmedHostAndClient) {
  FakeSsh fake;
  test::TempDir dir;
  dir.write("hermes.toml", "[ssh]\nhost = \"  me@box  \"\nremote_cwd = \"/w\"\n");
  const HermesLaneCheck c = verify_hermes_ssh_lane(dir.path());
  EXPECT_TRUE(c.check.ok);
  EXPECT_EQ(c.check.agent, AgentKind::Hermes);
  EXPECT_EQ(c.check.version, "ssh me@box");
  EXPECT_TRUE(c.check.detail.starts_with("hermes (ssh me@box): the SSH lane in hermes.toml is valid. Runs execute "
                                         "`hermes chat -q` on me@box over batch-mode SSH"))
      << c.check.detail;
  EXPECT_EQ(c.ssh_client, fake.ssh);
  EXPECT_EQ(c.lane_dir, dir.path());
}

TEST(VerifyHermesSshLane, BrokenLaneIsANotOkCheckWithoutClient) {
  FakeSsh fake;
  test::TempDir dir;
  const HermesLaneCheck c = verify_hermes_ssh_lane(dir.path());
  EXPECT_FALSE(c.check.ok);
  EXPECT_EQ(c.check.version, std::nullopt);
  EXPECT_EQ(c.check.detail,
            "hermes cannot run this automation: no Hermes SSH lane configured; run `quillhart hermes ssh --host "
            "...`. No model prompt was submitted.");
  EXPECT_FALSE(c.ssh_client);
  EXPECT_FALSE(c.lane_dir);
}

}  // namespace
}  // namespace qh

#include "provider_driver/provider_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// `provider add` and `provider ls` work in the data home their context
// names, even where QUILLHART_HOME names another: the providers are written
// to and read from the context's, and the environment's stays as it was.
TEST(ProviderCommand, AddAndLsWorkInTheContextsDataHomeNotTheEnvironments) {
  test::TempDir tmp;
  const std::string env_providers =
      R"([{"name":"env-only","base_url":"https://env.example","api_key_env":"ENV_KEY"}])";
  const fs::path env_home = tmp.write("env-qh/providers.json", env_providers).parent_path();
  test::ScopedEnv qh_home("QUILLHART_HOME", env_home.string());
  const fs::path data_home = tmp / "qh";
  std::ostringstream out;
  std::ostringstream err;
  CommandContext ctx{out, err, tmp.path(), data_home, true, {}};

  const CustomProvider local{"local", "http://localhost:8080/v1", "LOCAL_KEY", {"m1"}};
  auto added = provider_command_run({ProviderCommand::Add{local.name, local.base_url, local.api_key_env, local.models}},
                                    ctx);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_EQ(out.str(), "Saved provider local\n");
  auto saved = load_custom_providers(data_home / "providers.json");
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(*saved, std::vector<CustomProvider>{local});

  out.str("");
  auto listed = provider_command_run({ProviderCommand::Ls{}}, ctx);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(out.str(), custom_provider_line(local));

  EXPECT_EQ(test::read_all(env_home / "providers.json"), env_providers);
  std::vector<fs::path> in_env_home;
  for (const auto& entry : fs::directory_iterator(env_home)) in_env_home.push_back(entry.path().filename());
  EXPECT_EQ(in_env_home, std::vector<fs::path>{"providers.json"});
}

}  // namespace
}  // namespace qh

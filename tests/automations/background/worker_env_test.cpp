#include "automations/background/worker_env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "process_group/child_command.h"
#include "support/scoped_env.h"

namespace qh {
namespace {

TEST(WorkerEnvironment, NamesThatReachWorkers) {
  struct WorkerEnvCase {
    std::string name;
    bool allowed;
  };
  const WorkerEnvCase cases[] = {
      {"PATH", true},
      {"path", true},
      {"HOME", true},
      {"LC_ALL", true},
      {"QUILLHART_HOME", true},
      {"QUILLHART_LOG", true},
      {"quillhart_log_file", true},
      {"QUILLHART_", true},   // ten characters, prefix only
      {"QUILLHART", false},   // no underscore
      {"QUILLHART_API_KEY", false},
      {"QUILLHART_MCP_TOKEN", false},
      {"quillhart_mcp_token", false},
      {"QUILLHART_DB_PASSWORD", false},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"OPENAI_API_KEY", true},
      {"GITHUB_TOKEN", true},
      {"SSH_AUTH_SOCK", true},
      {"http_proxy", true},
      {"HTTP_PROXY", true},
      {"FTP_PROXY", false},
      {"AWS_CONFIG_FILE", false},
      {"SECRET", false},
      {"", false},
      {"PATH\xff", false},  // compared in its lossy form
  };
  for (const WorkerEnvCase& c : cases) EXPECT_EQ(worker_env_name_allowed(c.name), c.allowed) << c.name;
}

TEST(WorkerEnvironment, KeepsOnlyAllowedVariablesInTheirOrderWithValuesUnchanged) {
  test::ScopedEnv home("QUILLHART_HOME", "/tmp/qh home");
  test::ScopedEnv key("QUILLHART_API_KEY", "qhk_secret");
  test::ScopedEnv aws("AWS_SECRET_ACCESS_KEY", "aws=value");
  test::ScopedEnv other("UNLISTED_SETTING", "x");
  ChildCommand command("/bin/true");
  command.env_set("UNLISTED_SETTING", "y");
  apply_worker_environment(command);

  const std::vector<EnvVar> env = command.resolved_env();
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, v] : env) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("QUILLHART_HOME"), "/tmp/qh home");
  EXPECT_EQ(value("AWS_SECRET_ACCESS_KEY"), "aws=value");
  EXPECT_FALSE(value("QUILLHART_API_KEY"));
  EXPECT_FALSE(value("UNLISTED_SETTING"));
  for (const auto& [n, v] : env) EXPECT_TRUE(worker_env_name_allowed(n)) << n;

  // The order of the current environment.
  std::vector<std::string> expected;
  for (const auto& [n, v] : process_environment()) {
    if (worker_env_name_allowed(n)) expected.push_back(n);
  }
  std::vector<std::string> names;
  for (const auto& [n, v] : env) names.push_back(n);
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace qh

#include "automations/output_redaction.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qh {
namespace {

TEST(OutputRedaction, EnvironmentSecrets) {
  struct Case {
    const char* name;
    const char* value;
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"QH_TEST_TOKEN", "12345", "code 12345 here", "code 12345 here"},
      {"QH_TEST_TOKEN", "123456", "code 123456 and 123456", "code [REDACTED] and [REDACTED]"},
      {"qh_test_password", "hunter22", "pw=hunter22;", "pw=[REDACTED];"},
      {"QH_MY_API_KEY_X", "abcdefgh", "abcdefgh", "[REDACTED]"},
      {"QH_CREDENTIALS", "credvalue", "x credvalue", "x [REDACTED]"},
      {"QH_HARMLESS", "visible-value", "visible-value", "visible-value"},
      {"QH_\xC5\xBF" "ECRET", "longs-value", "longs-value", "[REDACTED]"},  // long s upper-cases to S
  };
  for (const auto& c : cases) {
    test::ScopedEnv env(c.name, c.value);
    EXPECT_EQ(redact_output_env_secrets(c.input), c.expected) << c.name << "=" << c.value;
  }
}

TEST(OutputRedaction, InvalidUtf8IsReplacedAndPatternsStillApply) {
  EXPECT_EQ(redact_output_env_secrets("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  const std::string out = redact_output_env_secrets("token ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(out.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << out;
}

}  // namespace
}  // namespace qh

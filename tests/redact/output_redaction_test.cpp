#include "redact/output_redaction.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qh {
namespace {

TEST(OutputRedaction, EnvironmentSecrets) {
  struct OutputRedactionCase {
    const char* name;
    const char* value;
    const char* input;
    const char* expected;
  };
  const std::vector<OutputRedactionCase> cases = {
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

TEST(OutputRedaction, LongerValuesFirst) {
  // The shorter secret comes first in the environment and lies inside the
  // longer one: all of the longer one must go.
  test::ScopedEnv short_one("QH_A_TOKEN", "abcdef");
  test::ScopedEnv long_one("QH_B_SECRET", "xxabcdefyyzz");
  EXPECT_EQ(redact_output_env_secrets("k=xxabcdefyyzz s=abcdef"), "k=[REDACTED] s=[REDACTED]");
}

TEST(OutputRedaction, TrailingFragmentOfASecret) {
  test::ScopedEnv secret("QH_CUT_TOKEN", "tok-0123456789");
  struct OutputRedactionCase {
    const char* input;
    const char* expected;
  };
  const std::vector<OutputRedactionCase> cases = {
      {"output ends tok-012", "output ends [REDACTED]"},
      {"output ends tok-01", "output ends [REDACTED]"},
      {"output ends tok-0", "output ends tok-0"},           // five bytes: could be anything
      {"tok-012 in the middle", "tok-012 in the middle"},   // only the very end was cut
      {"whole tok-0123456789", "whole [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_output_env_secrets(c.input), c.expected) << c.input;
}

TEST(OutputRedaction, InvalidUtf8IsReplacedAndPatternsStillApply) {
  EXPECT_EQ(redact_output_env_secrets("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  const std::string out = redact_output_env_secrets("token ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_EQ(out.find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << out;
}

}  // namespace
}  // namespace qh

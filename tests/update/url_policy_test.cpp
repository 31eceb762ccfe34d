#include "update/url_policy.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(ValidateHttpsUrl, HttpsAnywhereHttpOnlyOnLoopbackNoCredentials) {
  const char* const kCredentials = "URL must not embed credentials; use the configured environment variable";
  const char* const kHttps = "URL must use HTTPS outside loopback; use HTTPS or a localhost SSH tunnel";
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", nullptr},
      {"http://localhost:11434/v1", nullptr},
      {"http://127.8.9.10/", nullptr},
      {"http://[0:0::1]:8080/", nullptr},
      {"http://api.example.com/", kHttps},
      {"http://10.0.0.1/", kHttps},
      {"http://localhost.evil.test/", kHttps},
      {"ftp://localhost/", kHttps},
      {"file:///etc/passwd", kHttps},
      {"https://user:secret@api.example.com/", kCredentials},
      {"https://user@api.example.com/", kCredentials},
      {"http://:pw@localhost/", kCredentials},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_TRUE(url.ok()) << url.error().to_string();
    auto checked = validate_https_url(*url);
    if (message == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().to_string(), message);
    }
  }
}

}  // namespace
}  // namespace qh

#include "provider_driver/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace qh {
namespace {

using O = ProviderOutcomeKind;

std::optional<ProviderFailureMatch> classify(const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return classify_provider_failure(views);
}

TEST(ProviderOutcome, ElevenTextForms) {
  const std::string_view names[] = {"completed",          "provider_limit",   "provider_authentication",
                                    "provider_billing",   "provider_invalid_model", "provider_outage",
                                    "network",            "provider_timeout", "cancelled",
                                    "provider_installation", "provider_failure"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(provider_outcome_name(static_cast<O>(i)), names[i]);
    EXPECT_EQ(provider_outcome_from_name(names[i]), static_cast<O>(i));
  }
  EXPECT_EQ(provider_outcome_from_name("Network"), std::nullopt);
  EXPECT_EQ(provider_outcome_from_name("provider_limits"), std::nullopt);
}

TEST(ProviderOutcome, SetsInTheirOrder) {
  const auto sets = provider_pattern_sets();
  ASSERT_EQ(sets.size(), 5u);
  const O order[] = {O::ProviderBilling, O::ProviderAuthentication, O::ProviderInvalidModel, O::ProviderOutage,
                     O::Network};
  const size_t sizes[] = {4, 8, 5, 4, 7};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sets[i].category, order[i]);
    EXPECT_EQ(sets[i].patterns.size(), sizes[i]);
  }
}

TEST(ProviderOutcome, EachSetRecognisesItsTexts) {
  struct OutcomeCase {
    std::string text;
    std::optional<O> category;
  };
  const OutcomeCase cases[] = {
      {"Credit balance is too low", O::ProviderBilling},
      {"Error: insufficient funds on this account", O::ProviderBilling},
      {"402 Payment Required", O::ProviderBilling},
      {"billing hard limit has been reached", O::ProviderBilling},
      {"Not logged in \xC2\xB7 Please run /login", O::ProviderAuthentication},
      {"Invalid API key", O::ProviderAuthentication},
      {"please sign in again", O::ProviderAuthentication},
      {"authentication_error: invalid x-api-key", O::ProviderAuthentication},
      {"OAuth token has expired", O::ProviderAuthentication},
      {"refresh token was already used", O::ProviderAuthentication},
      {"HTTP 401 - Unauthorized", O::ProviderAuthentication},
      {"unknown model: gpt-9", O::ProviderInvalidModel},
      {"model_not_found", O::ProviderInvalidModel},
      {"There's an issue with the selected model", O::ProviderInvalidModel},
      {"The model `o9` does not exist or you do not have access to it.", O::ProviderInvalidModel},
      {"You do not have access to the model", O::ProviderInvalidModel},
      {"API Error: 529 {\"type\":\"overloaded_error\"}", O::ProviderOutage},
      {"Overloaded", O::ProviderOutage},
      {"502 Bad Gateway", O::ProviderOutage},
      {"API Error: 503", O::ProviderOutage},
      {"getaddrinfo ENOTFOUND api.example.com", O::Network},
      {"Could not resolve host: api.example.com", O::Network},
      {"Connection refused", O::Network},
      {"network is unreachable", O::Network},
      {"stream disconnected before completion", O::Network},
      {"error sending request for url", O::Network},
      {"Failed to connect to server", O::Network},
      {"all went well", std::nullopt},
      {"", std::nullopt},
      {"status 5290 and model", std::nullopt},
  };
  for (const OutcomeCase& c : cases) {
    const auto m = classify({c.text});
    ASSERT_EQ(m.has_value(), c.category.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->category, *c.category) << c.text;
    }
  }
  EXPECT_EQ(classify({}), std::nullopt);
}

TEST(ProviderOutcome, NetworkCodesAreCaseSensitive) {
  EXPECT_EQ(classify({"read ECONNRESET"})->category, O::Network);
  EXPECT_EQ(classify({"read econnreset"}), std::nullopt);
  EXPECT_EQ(classify({"econnreset: connection reset by peer"})->category, O::Network);
}

TEST(ProviderOutcome, SetsComeBeforeTexts) {
  struct OutcomeCase {
    const char* name;
    std::vector<std::string> texts;
    O category;
    std::string detail;
  };
  const OutcomeCase cases[] = {
      {"billing before authentication in one text", {"token expired; credit balance is too low"}, O::ProviderBilling,
       "token expired; credit balance is too low"},
      {"authentication before outage in one text", {"401 Unauthorized after 529"}, O::ProviderAuthentication,
       "401 Unauthorized after 529"},
      {"invalid API key and low credit", {"Invalid API key", "Credit balance is too low"}, O::ProviderBilling,
       "Credit balance is too low"},
      {"a later text of an earlier set wins", {"ECONNRESET", "overloaded"}, O::ProviderOutage, "overloaded"},
      {"first text of the same set wins", {"connection reset", "ENOTFOUND"}, O::Network, "connection reset"},
  };
  for (const OutcomeCase& c : cases) {
    const auto m = classify(c.texts);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->category, c.category) << c.name;
    EXPECT_EQ(m->detail, c.detail) << c.name;
  }
}

TEST(ProviderOutcome, ModelWindowIsEightyCharacters) {
  // Two-byte characters: the window counts characters, not bytes.
  std::string eighty_wide;
  for (int i = 0; i < 78; ++i) eighty_wide += "\xC3\xA9";
  EXPECT_EQ(classify({"model " + eighty_wide + " does not exist"})->category, O::ProviderInvalidModel);
  EXPECT_EQ(classify({"model " + eighty_wide + "x does not exist"}), std::nullopt);
  EXPECT_EQ(classify({"the model is not supported here"})->category, O::ProviderInvalidModel);
}

TEST(ProviderOutcome, DetailIsTrimmedRedactedAndCut) {
  EXPECT_EQ(classify({"  \n\t network error \r\n"})->detail, "network error");
  EXPECT_EQ(classify({"Invalid API key sk-abcdefghijklmnop_1234 \n"})->detail, "Invalid API key [REDACTED]");

  // The key straddles byte 300; it is redacted before the cut.
  const std::string text = "Credit balance is too low. " + std::string(264, 'x') + " sk-abcdefghijklmnop_1234" +
                           std::string(4700, 'y');
  const auto m = classify({text});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->detail.find("sk-"), std::string::npos);
  EXPECT_TRUE(m->detail.ends_with(kTruncationMarker));
  EXPECT_LE(m->detail.size(), 300 + kTruncationMarker.size());
  EXPECT_TRUE(m->detail.starts_with("Credit balance is too low."));

  const auto bad = classify({"network error \xFF"});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(is_valid_utf8(bad->detail));
}

}  // namespace
}  // namespace qh

#include "automations/github_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/automation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using nlohmann::json;

GithubEvent sample_event() {
  GithubEvent e;
  e.key = "acme/widget:12:1700000000000";
  e.repository = "Acme/Widget";
  e.resource = GithubResource::PullRequest;
  e.activity = GithubActivity::Updated;
  e.number = 12;
  e.title = "Fix \"it\"";
  e.body = "";
  e.url = "https://github.com/Acme/Widget/pull/12";
  e.author = "octo";
  e.labels = {"bug", "ready"};
  e.created_at = 1;
  e.updated_at = 1700000000000;
  return e;
}

TEST(GithubEventJson, RoundTripAndReaderRules) {
  const std::string text = github_event_to_json(sample_event());
  EXPECT_TRUE(text.starts_with(R"({"key":"acme/widget:12:1700000000000","repository":"Acme/Widget",)"
                               R"("resource":"pullRequest","activity":"updated","number":12,)"))
      << text;
  auto back = github_event_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(github_event_to_json(*back), text);

  json extra = json::parse(text);
  extra["x"] = 1;
  EXPECT_TRUE(github_event_from_json(extra.dump()).ok());
  json missing = json::parse(text);
  missing.erase("bodyTruncated");
  auto refused = github_event_from_json(missing.dump());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("missing field `bodyTruncated`"), std::string::npos);
  json cased = json::parse(text);
  cased["resource"] = "pullrequest";
  EXPECT_FALSE(github_event_from_json(cased.dump()).ok());
}

TEST(GithubEventJson, PromptFormIsIndented) {
  GithubEvent e = sample_event();
  e.labels = {};
  const std::string prompt = github_event_prompt_json(e);
  EXPECT_TRUE(prompt.starts_with("{\n  \"key\": \"acme/widget:12:1700000000000\",\n")) << prompt;
  EXPECT_NE(prompt.find("\n  \"labels\": [],\n"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n}")) << prompt;
  e.labels = {"a"};
  EXPECT_NE(github_event_prompt_json(e).find("\n  \"labels\": [\n    \"a\"\n  ],\n"), std::string::npos);
}

TEST(PollStateJson, NullAndMissingOptionalMembersReadAlike) {
  const std::string with_null =
      R"({"automationId":"a","generation":"g","activatedAt":1,"cursorAt":2,"lastCheckedAt":null,"error":null,)"
      R"("failures":0,"pending":3,"etag":null,"etagEndpoint":null})";
  const std::string without = R"({"automationId":"a","generation":"g","activatedAt":1,"cursorAt":2,"failures":0,)"
                              R"("pending":3,"extra":true})";
  auto a = poll_state_from_json(with_null);
  auto b = poll_state_from_json(without);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(poll_state_to_json(*a), poll_state_to_json(*b));
  EXPECT_EQ(poll_state_to_json(*a), with_null);
  EXPECT_FALSE(poll_state_from_json(R"({"automationId":"a","automationId":"b"})").ok());
}

TEST(PollStateStore, SaveReplacesAndLoadReads) {
  test::TempDir tmp;
  TaskStore store = test::open_test_store(tmp.path());
  const Automation a = test::command_automation("/w", "/bin/true");
  test::store_automation(store, a);
  auto none = github_poll_state_load(store, a.id);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  PollState s;
  s.automation_id = a.id;
  s.generation = "g1";
  ASSERT_TRUE(github_poll_state_save(store, s).ok());
  s.generation = "g2";
  s.etag = "W/\"x\"";
  ASSERT_TRUE(github_poll_state_save(store, s).ok());
  auto loaded = github_poll_state_load(store, a.id);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->generation, "g2");
  EXPECT_EQ((*loaded)->etag, "W/\"x\"");
}

}  // namespace
}  // namespace qh

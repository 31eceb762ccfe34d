#include "automations/runner/github_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qh {
namespace {

using nlohmann::json;

constexpr int64_t kGithubItemsActivated = 1767225600000;  // 2026-01-01T00:00:00Z

GithubWatch watch(GithubActivity activity = GithubActivity::Updated, std::vector<std::string> labels = {},
                  GithubResource resource = GithubResource::Issue) {
  return GithubWatch{"origin", "Acme/Widget", resource, activity, std::move(labels)};
}

// One item as the check's jq program leaves it.
json item(uint64_t number = 7) {
  return json{{"number", number},
              {"title", "Crash on start"},
              {"body", "It crashes."},
              {"body_truncated", false},
              {"html_url", "https://github.com/acme/widget/issues/" + std::to_string(number)},
              {"author", "mona"},
              {"author_association", "MEMBER"},
              {"labels", json::array({"bug"})},
              {"created_at", "2026-01-02T00:00:00Z"},
              {"updated_at", "2026-01-03T00:00:00.250+01:00"},
              {"is_pull_request", false}};
}

Result<GithubPage> read(const json& items, const GithubWatch& w = watch(), int64_t cursor = kGithubItemsActivated) {
  return github_page_events(items.dump(), w, kGithubItemsActivated, cursor);
}

TEST(GithubItems, BuildsTheEvent) {
  auto page = read(json::array({item()}));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  ASSERT_EQ(page->events.size(), 1u);
  const GithubEvent& e = page->events[0];
  const int64_t updated = 1767398400000 - 3600000 + 250;
  EXPECT_EQ(e.key, "acme/widget:7:" + std::to_string(updated));
  EXPECT_EQ(e.repository, "Acme/Widget");
  EXPECT_EQ(e.number, 7u);
  EXPECT_EQ(e.title, "Crash on start");
  EXPECT_EQ(e.url, "https://github.com/acme/widget/issues/7");
  EXPECT_EQ(e.author, "mona");
  EXPECT_EQ(e.labels, std::vector<std::string>{"bug"});
  EXPECT_EQ(e.created_at, 1767312000000);
  EXPECT_EQ(e.updated_at, updated);
  EXPECT_EQ(page->cursor, updated);
  // An opened watch keys the event by its creation.
  auto opened = read(json::array({item()}), watch(GithubActivity::Opened));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->events.at(0).key, "acme/widget:7:1767312000000");
}

TEST(GithubItems, SkippedItemsStillMoveTheCursor) {
  struct GithubItemsCase {
    std::string name;
    std::function<void(json&)> change;
    GithubWatch watch;
  };
  const std::vector<GithubItemsCase> cases = {
      {"an outside contributor", [](json& i) { i["author_association"] = "CONTRIBUTOR"; }, watch()},
      {"no association", [](json& i) { i.erase("author_association"); }, watch()},
      {"a pull request on an issue watch",
       [](json& i) {
         i["is_pull_request"] = true;
         i["html_url"] = "https://github.com/acme/widget/pull/7";
       },
       watch()},
      {"an issue on a pull-request watch", [](json&) {}, watch(GithubActivity::Updated, {}, GithubResource::PullRequest)},
      {"created before the watch, opened watch", [](json& i) { i["created_at"] = "2025-12-31T23:59:59Z"; },
       watch(GithubActivity::Opened)},
      {"one of two labels", [](json&) {}, watch(GithubActivity::Updated, {"bug", "urgent"})},
  };
  for (const auto& c : cases) {
    json i = item();
    c.change(i);
    auto page = read(json::array({i}), c.watch);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().to_string();
    EXPECT_TRUE(page->events.empty()) << c.name;
    EXPECT_EQ(page->cursor, 1767398400000 - 3600000 + 250) << c.name;
  }
  // An updated watch reports an item created before it was activated.
  json old = item();
  old["created_at"] = "2025-12-31T23:59:59Z";
  EXPECT_EQ(read(json::array({old}))->events.size(), 1u);
  // A pull request told by its raw member, the label case folded.
  json pr = item();
  pr.erase("is_pull_request");
  pr["pull_request"] = json{{"url", "x"}};
  pr["html_url"] = "https://github.com/Acme/Widget/pull/7";
  pr["labels"] = json::array({json{{"name", "BUG"}}, "Urgent"});
  auto page = read(json::array({pr}), watch(GithubActivity::Updated, {"bug", "uRGENT"}, GithubResource::PullRequest));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].labels, (std::vector<std::string>{"BUG", "Urgent"}));
}

TEST(GithubItems, RefusesWhatFailsTheCheck) {
  struct GithubItemsCase {
    std::string name;
    std::function<void(json&)> change;
    std::string error;
  };
  const std::vector<GithubItemsCase> cases = {
      {"no update time", [](json& i) { i.erase("updated_at"); }, "GitHub item has no valid timestamp"},
      {"a numeric time", [](json& i) { i["created_at"] = 1767312000; }, "GitHub item has no valid timestamp"},
      {"an unreadable time", [](json& i) { i["created_at"] = "yesterday"; },
       "GitHub item has no valid timestamp: invalid RFC 3339 date-time \"yesterday\""},
      {"before 2000", [](json& i) { i["created_at"] = "1999-12-31T23:59:59Z"; },
       "GitHub item timestamps are outside the supported range"},
      {"created after updated", [](json& i) { i["created_at"] = "2026-01-04T00:00:00Z"; },
       "GitHub item timestamps are outside the supported range"},
      {"beyond 2100", [](json& i) { i["updated_at"] = "2101-01-01T00:00:00.001Z"; },
       "GitHub item timestamps are outside the supported range"},
      {"labels not a list", [](json& i) { i["labels"] = "bug"; }, "GitHub item labels are unavailable"},
      {"a label without a name", [](json& i) { i["labels"] = json::array({json{{"id", 1}}}); }, "Invalid GitHub label"},
      {"number zero", [](json& i) { i["number"] = 0; }, "GitHub item has no number"},
      {"negative number", [](json& i) { i["number"] = -3; }, "GitHub item has no number"},
      {"fractional number", [](json& i) { i["number"] = 7.5; }, "GitHub item has no number"},
      {"no number", [](json& i) { i.erase("number"); }, "GitHub item has no number"},
      {"no URL", [](json& i) { i.erase("html_url"); }, "GitHub item has no valid URL"},
      {"another repository", [](json& i) { i["html_url"] = "https://github.com/acme/other/issues/7"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {"another number", [](json& i) { i["html_url"] = "https://github.com/acme/widget/issues/8"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {"a query", [](json& i) { i["html_url"] = "https://github.com/acme/widget/issues/7?x=1"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {"credentials", [](json& i) { i["html_url"] = "https://u:p@github.com/acme/widget/issues/7"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {"plain http", [](json& i) { i["html_url"] = "http://github.com/acme/widget/issues/7"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
      {"the pull path for an issue", [](json& i) { i["html_url"] = "https://github.com/acme/widget/pull/7"; },
       "GitHub item points outside the reviewed repository; check whether it was renamed"},
  };
  for (const auto& c : cases) {
    json i = item();
    c.change(i);
    auto page = read(json::array({item(3), i}));
    ASSERT_FALSE(page.ok()) << c.name;
    EXPECT_TRUE(page.error().to_string().starts_with(c.error)) << c.name << ": " << page.error().to_string();
  }
  EXPECT_EQ(github_page_events("{", watch(), kGithubItemsActivated, 0).error().message(), "GitHub returned an invalid item list");
  EXPECT_EQ(github_page_events("{}", watch(), kGithubItemsActivated, 0).error().to_string(),
            "GitHub returned an unexpected issue list");
  json many = json::array();
  for (int n = 1; n <= 101; ++n) many.push_back(item(n));
  EXPECT_EQ(read(many).error().to_string(), "GitHub page exceeded 100 items");
}

TEST(GithubItems, CutsTextAtCharacterBoundaries) {
  json i = item();
  // 3,000 characters of three bytes (a page not cut by the jq program).
  std::string body;
  for (int n = 0; n < 3000; ++n) body += "\xE2\x82\xAC";
  i["body"] = body;
  i["title"] = std::string(1023, 'a') + "\xC3\xA9" + std::string(10, 'b');
  i["author"] = std::string("mo\0na", 5);
  i["labels"] = json::array({std::string(99, 'x') + "\xC3\xA9"});
  auto page = read(json::array({i}));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  const GithubEvent& e = page->events.at(0);
  EXPECT_EQ(e.body.size(), 8190u);  // 2,730 whole characters
  EXPECT_TRUE(e.body_truncated);
  EXPECT_EQ(e.title, std::string(1023, 'a'));
  EXPECT_EQ(e.author, "mo\xEF\xBF\xBDna");
  EXPECT_EQ(e.labels.at(0), std::string(99, 'x'));

  // A short body the jq program marked as cut stays marked.
  json marked = item();
  marked["body_truncated"] = true;
  EXPECT_TRUE(read(json::array({marked}))->events.at(0).body_truncated);
  json plain = item();
  plain["body"] = nullptr;
  EXPECT_EQ(read(json::array({plain}))->events.at(0).body, "");
  EXPECT_FALSE(read(json::array({plain}))->events.at(0).body_truncated);
}

}  // namespace
}  // namespace qh

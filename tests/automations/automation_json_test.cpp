/*
 * Tests the JSON encoding of automation configs and whole automations. It checks the exact key
 * order on write, round trips, the defaults the reader fills in for the optional trailing members,
 * the refusal messages and their line and column positions, and the decoding of a database row.
 * full_config sets every member to an edge value and feeds most tests. same compares two configs
 * by their serialized text. AutomationRowTest builds a one-row SELECT of literal values and hands
 * the stepped statement to automation_from_row.
 */
#include "automations/automation_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automations/automation_store.h"
#include "json/strict_reader.h"
#include "store/statement.h"
#include "support/automation_rows.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// Every member is set to a value that stresses the encoding: an interval at the u32 maximum, a
// negative first run time, a request that needs quote and newline escapes, non-ASCII name bytes,
// and a GitHub trigger with a label. The timeout of 0 is one that validate_automation_config
// refuses, yet RoundTrips expects the reader to accept it, so the JSON layer does no range
// validation.
AutomationConfig full_config() {
  AutomationConfig c;
  c.name = "Triage \xC3\xA9";
  c.execution = AgentExecution{"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"};
  c.request = "Look at \"new\" issues\n";
  c.interval_minutes = 4294967295u;
  c.first_run_at = -5;
  c.timeout_minutes = 0;
  c.enabled = true;
  c.trigger = GithubTrigger{{"origin", "acme/widget", GithubResource::PullRequest, GithubActivity::Updated, {"bug"}}};
  c.fork = {ForkPolicy::NewBranch, ForkCleanup::KeepOnFailure};
  c.post_to = {"#ops"};
  return c;
}

// Configs are compared through their serialized text, so equality covers every member the writer
// emits. This relies on the writer producing the same text for equal configs.
bool same(const AutomationConfig& a, const AutomationConfig& b) {
  return automation_config_to_json(a) == automation_config_to_json(b);
}

// A mostly default config still gets all ten keys in a fixed order. The empty request, firstRunAt
// 0, enabled false, the interval trigger, the in_place/always_keep fork and the empty postTo are
// all written out. Note that a default-constructed config has policy in_place, while a text with
// no fork reads back as NewWorktree (DefaultsOfTheLenientEdges).
TEST(AutomationJson, WritesEveryKeyInOrder) {
  AutomationConfig c;
  c.name = "n";
  c.execution = CommandExecution{"/bin/echo", {"a"}};
  c.interval_minutes = 60;
  c.timeout_minutes = 5;
  EXPECT_EQ(automation_config_to_json(c),
            R"({"name":"n","execution":{"kind":"command","program":"/bin/echo","args":["a"]},"request":"",)"
            R"("intervalMinutes":60,"firstRunAt":0,"timeoutMinutes":5,"enabled":false,"trigger":{"kind":"interval"},)"
            R"("fork":{"policy":"in_place","cleanup":"always_keep"},"postTo":[]})");
}

// The second config switches to command execution with no arguments, an interval trigger and no
// channels, so both variants of execution and of trigger go through the reader.
TEST(AutomationJson, RoundTrips) {
  for (const AutomationConfig& c : {full_config(), [] {
         AutomationConfig x = full_config();
         x.execution = CommandExecution{"/usr/bin/make", {}};
         x.trigger = IntervalTrigger{};
         x.post_to.clear();
         return x;
       }()}) {
    // Because the ASSERT sits inside the loop, the first config that fails to parse ends the test.
    auto back = automation_config_from_json(automation_config_to_json(c));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(same(*back, c)) << automation_config_to_json(*back);
  }
}

// The text carries only the seven required keys; trigger, fork and postTo are absent.
TEST(AutomationJson, DefaultsOfTheLenientEdges) {
  const std::string text = R"({"name":"n","execution":{"kind":"command","program":"/x","args":[]},"request":"",)"
                           R"("intervalMinutes":1,"firstRunAt":0,"timeoutMinutes":1,"enabled":true})";
  auto c = automation_config_from_json(text);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(std::holds_alternative<IntervalTrigger>(c->trigger));
  EXPECT_EQ(c->fork.policy, ForkPolicy::NewWorktree);
  EXPECT_EQ(c->fork.cleanup, ForkCleanup::AlwaysKeep);
  EXPECT_TRUE(c->post_to.empty());
  // Writing the defaulted config back produces all ten top-level keys, so the defaults become
  // explicit on the next write.
  EXPECT_EQ(nlohmann::json::parse(automation_config_to_json(*c)).size(), 10u);

  // Dropping the final brace and appending a fork with only cleanup and an unknown key checks two
  // things. The missing policy still defaults, and an unknown key inside fork is tolerated, unlike
  // an unknown key at the top level (the first Refusals case).
  auto only_cleanup = automation_config_from_json(
      text.substr(0, text.size() - 1) + R"(,"fork":{"cleanup":"always_delete","extra":1}})");
  ASSERT_TRUE(only_cleanup.ok()) << only_cleanup.error().to_string();
  EXPECT_EQ(only_cleanup->fork.policy, ForkPolicy::NewWorktree);
  EXPECT_EQ(only_cleanup->fork.cleanup, ForkCleanup::AlwaysDelete);
}

// Each case is put together from head, an execution object and rest. rest has no closing brace, so
// every case closes the object itself. Messages are matched as substrings, and each one must also
// carry a position.
TEST(AutomationJson, Refusals) {
  const std::string head = R"({"name":"n",)";
  const std::string rest = R"("request":"","intervalMinutes":1,"firstRunAt":0,"timeoutMinutes":1,"enabled":true)";
  const std::string command = R"("execution":{"kind":"command","program":"/x","args":[]},)";
  struct AutomationJsonCase {
    std::string text;
    std::string error;
  };
  // In the agent case, column 66 is the closing quote of the key `program`. The four pieces before
  // it are 12, 13, 15 and 17 characters long, so the key spans columns 58 to 66. Enum spellings
  // differ by field: resource uses camelCase (`pullRequest`) while activity values are lower case.
  // The 4294967296 case is one past the u32 maximum. The duplicate case appends a second `name`
  // after rest.
  const std::vector<AutomationJsonCase> cases = {
      {head + command + rest + R"(,"extra":1})", "unknown field `extra`"},
      {head + R"("execution":{"kind":"agent","revisionId":"r","program":"/x"},)" + rest + "}",
       "unknown field `program`, expected `kind` or `revisionId` at line 1 column 66"},
      {head + R"("execution":{"kind":"shell","program":"/x","args":[]},)" + rest + "}",
       "unknown variant `shell`, expected `agent` or `command`"},
      {head + command + rest + R"(,"trigger":{"kind":"github","watch":{"remote":"o","repository":"a/b",)"
                                R"("resource":"pull_request","activity":"opened","labels":[]}}})",
       "unknown variant `pull_request`, expected `issue` or `pullRequest`"},
      {head + command + rest + R"(,"trigger":{"kind":"github","watch":{"remote":"o","repository":"a/b",)"
                                R"("resource":"issue","activity":"Opened","labels":[]}}})",
       "unknown variant `Opened`, expected `opened` or `updated`"},
      {head + command + rest + R"(,"trigger":{"kind":"github","watch":{"remote":"o","repository":"a/b",)"
                                R"("resource":"issue","activity":"opened","labels":[],"x":1}}})",
       "unknown field `x`"},
      {head + command + rest + R"(,"trigger":{"kind":"github","watch":{"remote":"o","repository":"a/b",)"
                                R"("resource":"issue","activity":"opened","labels":[]},"x":1}})",
       "unknown field `x`, expected `kind` or `watch`"},
      {head + command + R"("request":"","intervalMinutes":-1,"firstRunAt":0,"timeoutMinutes":1,"enabled":true})",
       "invalid value: integer `-1`, expected u32 for field `intervalMinutes`"},
      {head + command +
           R"("request":"","intervalMinutes":4294967296,"firstRunAt":0,"timeoutMinutes":1,"enabled":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + command + R"("request":"","intervalMinutes":1,"firstRunAt":0,"timeoutMinutes":1,"enabled":1})",
       "invalid type: integer `1`, expected a boolean for field `enabled`"},
      {head + command + rest + R"(,"postTo":[1]})", "expected a string for field `postTo`"},
      {head + command + rest + R"(,"name":"again"})", "duplicate field `name`"},
      {head + command + R"("request":"","intervalMinutes":1,"firstRunAt":0,"timeoutMinutes":1})",
       "missing field `enabled`"},
  };
  // Only the table's text is varied; the reader is the only function under test here.
  for (const auto& c : cases) {
    auto r = automation_config_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    // Every refusal says where in the text it is.
    EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
  }
}

TEST(AutomationJson, ErrorPositionPointsIntoAMultiLineText) {
  const std::string text =
      "{\n  \"name\": \"n\",\n  \"execution\": {\"kind\": \"command\", \"program\": \"/x\", \"args\": []},\n"
      "  \"request\": \"\", \"intervalMinutes\": 1, \"firstRunAt\": 0,\n  \"timeoutMinutes\": true,\n"
      "  \"enabled\": true\n}";
  auto r = automation_config_from_json(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "invalid type: boolean `true`, expected u32 for field `timeoutMinutes` at line 5 column 24");
}

// At the automation level the unknown key "x" is tolerated, although unknown keys inside config
// are refused. The config is spliced in as a parsed object taken from automation_config_to_json.
// Erasing `deleted` shows that each of the six keys (id, workspace, version, nextRunAt, deleted,
// config) is required.
TEST(AutomationJson, AutomationIgnoresUnknownKeysAndNeedsAllSix) {
  Automation a;
  a.id = "i";
  a.workspace = "/w";
  a.version = 3;
  a.config = full_config();
  auto text = nlohmann::json::parse(R"({"id":"i","workspace":"/w","version":3,"nextRunAt":9,"deleted":false,"x":1})");
  text["config"] = nlohmann::json::parse(automation_config_to_json(a.config));
  auto read = deserialize_automation(text);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->next_run_at, 9);
  text.erase("deleted");
  EXPECT_FALSE(deserialize_automation(text).ok());
}

// nlohmann::json's default object type keeps its keys ordered, so iterating the returned value
// yields them alphabetically. The later checks pin the enum spellings in this form: resource is
// camelCase while fork policy is snake_case.
TEST(AutomationJson, ToolValueSortsKeys) {
  Automation a;
  a.id = "i";
  a.workspace = "/w";
  a.config = full_config();
  const nlohmann::json v = automation_to_json_value(a);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "deleted", "id", "nextRunAt", "version", "workspace"}));
  EXPECT_EQ(v["config"]["trigger"]["watch"]["resource"], "pullRequest");
  EXPECT_EQ(v["config"]["execution"]["kind"], "agent");
  EXPECT_EQ(v["config"]["fork"]["policy"], "new_branch");
}

// tmp_ is declared before store_ because store_'s initializer uses tmp_.path(). Members are
// initialized in declaration order, so swapping them would open the store in a directory that does
// not exist yet.
class AutomationRowTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  TaskStore store_ = test::open_test_store(tmp_.path());

  // The SELECT supplies id 'a-1', workspace '/w' and version 2 as literals, binds the config text
  // as column index 3 and the enabled flag as index 4, and appends two more literals. ASSERT_*
  // macros only work in functions returning void, so setup failures are recorded with EXPECT and
  // execution continues.
  Result<Automation> read_row(const std::string& config, int64_t enabled) {
    auto stmt = Statement::prepare(store_.get(), "SELECT 'a-1','/w',2,?1,?2,5,0");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_text(1, config).ok());
    EXPECT_TRUE(stmt->bind_int64(2, enabled).ok());
    EXPECT_TRUE(*stmt->step());
    return automation_from_row(*stmt);
  }
};

// The config text says enabled true, but the column holds 0 and the result is disabled. The
// enabled column overrides the flag stored inside the JSON.
TEST_F(AutomationRowTest, EnabledColumnDecides) {
  AutomationConfig c = full_config();
  c.enabled = true;
  auto a = read_row(automation_config_to_json(c), 0);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_FALSE(a->config.enabled);
  EXPECT_EQ(a->id, "a-1");
  EXPECT_EQ(a->version, 2);
}

// The config is valid JSON followed by a stray character. The error names the automation id and
// reports the failure as a conversion of the Text value at column index 3, which is where read_row
// binds the config.
TEST_F(AutomationRowTest, UndecodableConfigNamesTheAutomationAndThePlace) {
  auto trailing = read_row(automation_config_to_json(full_config()) + "x", 1);
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().to_string().find("Automation a-1 is unreadable: Conversion error from type Text at "
                                              "index: 3: trailing characters at line 1 column"),
            std::string::npos)
      << trailing.error().to_string();
  // Replacing the opening brace with `{"extra":true,` puts the unknown key first. Its quoted name
  // spans columns 2 to 8, hence column 8.
  auto unknown = read_row(R"({"extra":true,)" + automation_config_to_json(full_config()).substr(1), 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().to_string().find("unknown field `extra`"), std::string::npos);
  // Just after the offending key.
  EXPECT_TRUE(unknown.error().to_string().ends_with(" at line 1 column 8")) << unknown.error().to_string();
}

}  // namespace
}  // namespace qh

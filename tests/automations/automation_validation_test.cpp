/*
 * Tests validate_automation_config one rule at a time. It starts from a valid command config and
 * applies one change per case, comparing the returned message exactly; an empty expected message
 * means accepted. Later cases show which failure is reported when several apply. The second half
 * tests automation_first_due_at and automation_schedule_advance. Their times are milliseconds and
 * their intervals are minutes.
 */
#include "automations/automation_validation.h"

#include <gtest/gtest.h>

#include <functional>

namespace qh {
namespace {

// Milliseconds in one minute: 60 × 1000.
constexpr int64_t kMinute = 60000;

// This baseline passes every rule, so each case's result depends only on its own change.
AutomationConfig valid_command() {
  AutomationConfig c;
  c.name = "Nightly";
  c.execution = CommandExecution{"/usr/bin/make", {"test"}};
  c.interval_minutes = 60;
  c.first_run_at = 1704067200000;
  c.timeout_minutes = 30;
  c.enabled = true;
  return c;
}

// The repository contains a dot, an underscore and a hyphen to show that these characters are
// accepted in owner/name.
GithubWatch valid_watch() { return {"origin", "a.b/c_d-e", GithubResource::Issue, GithubActivity::Opened, {"bug"}}; }

std::string error_of(const AutomationConfig& c) {
  Status s = validate_automation_config(c);
  return s.ok() ? "" : s.error().to_string();
}

struct AutomationValidationCase {
  const char* what;
  std::function<void(AutomationConfig&)> change;
  std::string error;  // empty: accepted
};

// The messages contain en dashes and are compared byte for byte with what the validator returns.
const std::string kName = "Use a name of 1–160 bytes without control characters";
const std::string kPostTo = "postTo channels must be 1–80 bytes, at most 8 of them";
const std::string kInterval = "Run intervals must be 1 minute to 1 year";
const std::string kTimeout = "Time limits must be 1–120 minutes";
const std::string kFirstRun = "Choose a first run between 2000 and 2100";
const std::string kRequest = "Run request is limited to 8192 bytes without NUL";
const std::string kProgram = "Choose an absolute executable path";
const std::string kArgs = "Command arguments exceed the supported limits";
const std::string kRepo = "Choose a GitHub repository as owner/name";
const std::string kLabels =
    "Use at most 10 nonempty labels, each at most 100 bytes without commas or control characters";

// Besides installing the watch, the interval is set to 5, the smallest allowed for GitHub checks.
// That way a watch case fails only because of its change to the watch.
void with_watch(AutomationConfig& c, const std::function<void(GithubWatch&)>& f) {
  GithubWatch w = valid_watch();
  f(w);
  c.trigger = GithubTrigger{w};
  c.interval_minutes = 5;
}

// Blank names are refused even at a valid length. A tab or U+0085 (a C1 control) in a name is
// refused, while a no-break space inside a name is accepted. Channels accept a tab, so they are
// not checked for control characters. 525600 minutes is 365 × 24 × 60. Arguments are limited to
// 128 in number, 8192 bytes each and 32768 bytes in total: four arguments of 8192 fit exactly, and
// one extra byte fails. The program must start with '/', so "/" alone passes, and 4097 bytes or a
// 0x7f byte are refused.
TEST(ValidateAutomationConfig, EveryRuleAtItsBoundaries) {
  const std::vector<AutomationValidationCase> cases = {
      {"valid", [](AutomationConfig&) {}, ""},
      {"name 160", [](AutomationConfig& c) { c.name = std::string(160, 'n'); }, ""},
      {"name 161", [](AutomationConfig& c) { c.name = std::string(161, 'n'); }, kName},
      {"name blank", [](AutomationConfig& c) { c.name = "   "; }, kName},
      {"name empty", [](AutomationConfig& c) { c.name = ""; }, kName},
      {"name tab", [](AutomationConfig& c) { c.name = "a\tb"; }, kName},
      {"name U+0085", [](AutomationConfig& c) { c.name = "a\xC2\x85" "b"; }, kName},
      {"name U+00A0 inside", [](AutomationConfig& c) { c.name = "a\xC2\xA0" "b"; }, ""},
      {"8 channels", [](AutomationConfig& c) { c.post_to.assign(8, "c"); }, ""},
      {"9 channels", [](AutomationConfig& c) { c.post_to.assign(9, "c"); }, kPostTo},
      {"channel 80", [](AutomationConfig& c) { c.post_to = {std::string(80, 'c')}; }, ""},
      {"channel 81", [](AutomationConfig& c) { c.post_to = {std::string(81, 'c')}; }, kPostTo},
      {"channel blank", [](AutomationConfig& c) { c.post_to = {" "}; }, kPostTo},
      {"channel tab", [](AutomationConfig& c) { c.post_to = {"a\tb"}; }, ""},
      {"interval 0", [](AutomationConfig& c) { c.interval_minutes = 0; }, kInterval},
      {"interval year", [](AutomationConfig& c) { c.interval_minutes = 525600; }, ""},
      {"interval year+1", [](AutomationConfig& c) { c.interval_minutes = 525601; }, kInterval},
      {"timeout 0", [](AutomationConfig& c) { c.timeout_minutes = 0; }, kTimeout},
      {"timeout 120", [](AutomationConfig& c) { c.timeout_minutes = 120; }, ""},
      {"timeout 121", [](AutomationConfig& c) { c.timeout_minutes = 121; }, kTimeout},
      {"first 2000", [](AutomationConfig& c) { c.first_run_at = 946684800000; }, ""},
      {"first before 2000", [](AutomationConfig& c) { c.first_run_at = 946684799999; }, kFirstRun},
      {"first 2101", [](AutomationConfig& c) { c.first_run_at = 4133980800000; }, ""},
      {"first after 2101", [](AutomationConfig& c) { c.first_run_at = 4133980800001; }, kFirstRun},
      {"request 8192", [](AutomationConfig& c) { c.request = std::string(8192, 'r'); }, ""},
      {"request 8193", [](AutomationConfig& c) { c.request = std::string(8193, 'r'); }, kRequest},
      {"request NUL", [](AutomationConfig& c) { c.request = std::string("a\0b", 3); }, kRequest},
      {"program /", [](AutomationConfig& c) { c.execution = CommandExecution{"/", {}}; }, ""},
      {"program relative", [](AutomationConfig& c) { c.execution = CommandExecution{"make", {}}; }, kProgram},
      {"program empty", [](AutomationConfig& c) { c.execution = CommandExecution{"", {}}; }, kProgram},
      {"program 4097",
       [](AutomationConfig& c) { c.execution = CommandExecution{"/" + std::string(4096, 'p'), {}}; }, kProgram},
      {"program control", [](AutomationConfig& c) { c.execution = CommandExecution{"/bin/a\x7f", {}}; }, kProgram},
      {"128 args",
       [](AutomationConfig& c) { c.execution = CommandExecution{"/x", std::vector<std::string>(128, "a")}; }, ""},
      {"129 args",
       [](AutomationConfig& c) { c.execution = CommandExecution{"/x", std::vector<std::string>(129, "a")}; }, kArgs},
      {"args 32768",
       [](AutomationConfig& c) {
         c.execution = CommandExecution{"/x", std::vector<std::string>(4, std::string(8192, 'a'))};
       },
       ""},
      {"args 32769",
       [](AutomationConfig& c) {
         auto args = std::vector<std::string>(4, std::string(8192, 'a'));
         args.push_back("b");
         c.execution = CommandExecution{"/x", args};
       },
       kArgs},
      {"arg 8193", [](AutomationConfig& c) { c.execution = CommandExecution{"/x", {std::string(8193, 'a')}}; }, kArgs},
      {"arg NUL", [](AutomationConfig& c) { c.execution = CommandExecution{"/x", {std::string("a\0", 2)}}; }, kArgs},
      {"revision hyphenated",
       [](AutomationConfig& c) { c.execution = AgentExecution{"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"}; }, ""},
      {"revision simple",
       [](AutomationConfig& c) { c.execution = AgentExecution{"6f1c2b3a4d5e4f608a7b9c0d1e2f3a4b"}; }, ""},
      {"revision braced",
       [](AutomationConfig& c) { c.execution = AgentExecution{"{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}"}; }, ""},
      {"revision urn",
       [](AutomationConfig& c) { c.execution = AgentExecution{"urn:uuid:6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"}; }, ""},
      {"revision bad", [](AutomationConfig& c) { c.execution = AgentExecution{"rev-1"}; },
       "Choose a saved task revision: invalid UUID: rev-1"},
      {"github interval 4 and bad name",
       [](AutomationConfig& c) {
         // Only one message is reported. Here the GitHub interval error wins over the empty name,
         // and in the next case a bad repository wins over the short interval. So the watch is
         // checked before the GitHub interval, and the GitHub interval before the name.
         with_watch(c, [](GithubWatch&) {});
         c.interval_minutes = 4;
         c.name = "";
       },
       "GitHub checks must be at least 5 minutes apart"},
      {"github bad repository before interval",
       [](AutomationConfig& c) {
         with_watch(c, [](GithubWatch& w) { w.repository = "a/b/c"; });
         c.interval_minutes = 4;
       },
       kRepo},
      {"repository -a/b", [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.repository = "-a/b"; }); },
       kRepo},
      {"repository a/", [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.repository = "a/"; }); },
       kRepo},
      {"repository blank", [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.repository = "a b/c"; }); },
       kRepo},
      {"remote -origin", [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.remote = "-origin"; }); },
       "Choose a configured GitHub remote"},
      {"ten labels",
       [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.labels.assign(10, "l"); }); }, ""},
      {"eleven labels",
       [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.labels.assign(11, "l"); }); }, kLabels},
      {"label comma", [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.labels = {"ready,review"}; }); },
       kLabels},
      {"label 100",
       [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.labels = {std::string(100, 'l')}; }); }, ""},
      {"label 101",
       [](AutomationConfig& c) { with_watch(c, [](GithubWatch& w) { w.labels = {std::string(101, 'l')}; }); },
       kLabels},
  };
  // Each case starts from a fresh copy of the baseline, so changes never carry over between cases.
  for (const auto& c : cases) {
    AutomationConfig config = valid_command();
    c.change(config);
    EXPECT_EQ(error_of(config), c.error) << c.what;
  }
}

// With an interval trigger, a first run at or after now is kept. A past first run moves to the
// first slot first_run_at + k × interval that is strictly after now. From now − 90 minutes with a
// 60-minute interval, the slots are at −90, −30 and +30 minutes, giving +30. A GitHub trigger uses
// no grid: a past first run becomes now.
TEST(AutomationDueTimes, FirstDueTime) {
  const int64_t now = 1704067200000 + 1000 * kMinute;
  const AutomationTrigger interval = IntervalTrigger{};
  const AutomationTrigger github = GithubTrigger{valid_watch()};
  EXPECT_EQ(automation_first_due_at(interval, now + 5, 60, now), now + 5);
  EXPECT_EQ(automation_first_due_at(interval, now, 60, now), now);
  EXPECT_EQ(automation_first_due_at(interval, now - 90 * kMinute, 60, now), now + 30 * kMinute);
  // A slot equal to now is skipped.
  EXPECT_EQ(automation_first_due_at(interval, now - 120 * kMinute, 60, now), now + 60 * kMinute);
  EXPECT_EQ(automation_first_due_at(github, now - 120 * kMinute, 60, now), now);
  EXPECT_EQ(automation_first_due_at(github, now + 7, 60, now), now + 7);
}

// Being exactly at the slot misses nothing: scheduled_at is that slot, and the next run is one
// interval later. Arriving 3.5 intervals late passes the slots at +1, +2 and +3 intervals.
// missed_count counts 3, the run is scheduled at the latest passed slot (+3), and the next run
// lands at +4.
TEST(AutomationDueTimes, MissedSlotsAreCoalesced) {
  const int64_t next = 1704067200000;
  const int64_t interval = 60 * kMinute;
  ScheduleAdvance at_slot = automation_schedule_advance(next, 60, next);
  EXPECT_EQ(at_slot.missed_count, 0u);
  EXPECT_EQ(at_slot.scheduled_at, next);
  EXPECT_EQ(at_slot.next_run_at, next + interval);

  ScheduleAdvance late = automation_schedule_advance(next, 60, next + 3 * interval + interval / 2);
  EXPECT_EQ(late.missed_count, 3u);
  EXPECT_EQ(late.scheduled_at, next + 3 * interval);
  EXPECT_EQ(late.next_run_at, next + 4 * interval);

  // The whole signed range apart: no overflow, the latest slot and a
  // saturated next slot.
  const int64_t year = 525600 * kMinute;
  // The distance from INT64_MIN to INT64_MAX does not fit in int64_t. The test expects the latest
  // slot to be within one year-long interval of INT64_MAX, and the next slot, which would pass
  // INT64_MAX, to saturate at INT64_MAX.
  ScheduleAdvance far = automation_schedule_advance(INT64_MIN, 525600, INT64_MAX);
  EXPECT_GT(far.scheduled_at, INT64_MAX - year);
  EXPECT_EQ(far.next_run_at, INT64_MAX);
  // Adding one minute (60000 ms) to INT64_MAX − 10 would overflow, so the next run is clamped to
  // INT64_MAX.
  ScheduleAdvance saturated = automation_schedule_advance(INT64_MAX - 10, 1, INT64_MAX);
  EXPECT_EQ(saturated.next_run_at, INT64_MAX);
}

}  // namespace
}  // namespace qh

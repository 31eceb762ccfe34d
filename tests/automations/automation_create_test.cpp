// Settings of a new automation from a built-in template: finding the
// template, filling its placeholders, and the refusals before any store is
// touched.

#include "automations/automation_create.h"

#include <gtest/gtest.h>

#include "automations/automation_templates.h"

namespace qh {
namespace {

// Builds a New request with the given template and placeholders and /bin/true as its command. Each
// test then resets the command or adds fields to reach its own case.
AutomationCommand::New command_new(std::string id, std::vector<Placeholder> placeholders) {
  AutomationCommand::New n;
  n.template_id = std::move(id);
  n.placeholders = std::move(placeholders);
  n.command = "/bin/true";
  return n;
}

TEST(AutomationTemplates, LookupIgnoresAsciiCaseOnly) {
  // Lookup folds ASCII case only, so Lint-SWEEP finds lint-sweep, while an underscore spelling or
  // an empty id finds nothing.
  ASSERT_NE(automation_template_find("Lint-SWEEP"), nullptr);
  EXPECT_EQ(automation_template_find("Lint-SWEEP")->id, "lint-sweep");
  EXPECT_EQ(automation_template_find("lint_sweep"), nullptr);
  EXPECT_EQ(automation_template_find(""), nullptr);
  // Every built-in template's request holds {project}, so leaving it unfilled must be refused for
  // any of them.
  for (const auto& t : kAutomationTemplates) {
    EXPECT_NE(t.request.find("{project}"), std::string_view::npos) << t.id;
  }
}

TEST(AutomationTemplates, PlaceholdersFillInOrderWithoutRescanningTheirOwnText) {
  struct AutomationCreateCase {
    std::string request;
    std::vector<Placeholder> pairs;
    std::string filled;
  };
  const std::vector<AutomationCreateCase> cases = {
      {"{project} and {project}", {{"project", "demo"}}, "demo and demo"},
      {"{a}", {{"a", "{b}"}, {"b", "x"}}, "x"},          // a later pair sees an earlier pair's text
      {"{a}", {{"b", "x"}, {"a", "{b}"}}, "{b}"},        // but not the other way round
      {"{a}", {{"a", "{a}{a}"}}, "{a}{a}"},              // replaced text is not searched again
      {"{project}", {{"other", "x"}}, "{project}"},
      {"{}", {{"", "empty"}}, "empty"},
  };
  // Pairs apply in order, each over the output of those before it. The text a pair inserts is not
  // searched again by that same pair.
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.request, c.pairs), c.filled) << c.request;
}

TEST(AutomationCreate, ConfigFromTemplate) {
  // The pr-review template supplies the name, a 60-minute interval, a 20-minute timeout and an
  // interval trigger; first_run_at is the time passed in.
  AutomationCommand::New n = command_new("pr-review", {{"project", "demo"}});
  n.args = {"-v", "x"};
  auto config = automation_config_from_template(n, 1800000000000);
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config.value().name, "PR review");
  EXPECT_EQ(config.value().interval_minutes, 60u);
  EXPECT_EQ(config.value().timeout_minutes, 20u);
  EXPECT_EQ(config.value().first_run_at, 1800000000000);
  EXPECT_TRUE(config.value().enabled);
  EXPECT_TRUE(std::holds_alternative<IntervalTrigger>(config.value().trigger));
  EXPECT_TRUE(config.value().post_to.empty());
  const auto& command = std::get<CommandExecution>(config.value().execution);
  EXPECT_EQ(command.program, "/bin/true");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-v", "x"}));

  AutomationCommand::New agent = command_new("pr-review", {{"project", "demo"}});
  // Without a command, the revision selects an agent execution and the args are dropped.
  agent.command.reset();
  agent.args = {"ignored"};
  agent.revision = "rev-1";
  auto agent_config = automation_config_from_template(agent, 1800000000000);
  ASSERT_TRUE(agent_config.ok());
  EXPECT_EQ(std::get<AgentExecution>(agent_config.value().execution).revision_id, "rev-1");
}

TEST(AutomationCreate, RefusalsComeInStepOrder) {
  AutomationCommand::New neither = command_new("nope", {});
  neither.command.reset();
  struct AutomationCreateCase {
    AutomationCommand::New args;
    std::string error;
  };
  // The errors come in this order: unknown template, then the choice between command and revision,
  // then unfilled placeholders. A value that still leaves an opening brace is refused at that last
  // step too.
  const std::vector<AutomationCreateCase> cases = {
      {neither, "Unknown template 'nope'. Run `quillhart automation templates` to list them"},
      {[&] {
         auto n = command_new("lint-sweep", {});
         n.command.reset();
         return n;
       }(),
       "Choose exactly one of --revision or --command"},
      {command_new("lint-sweep", {}), "Fill in every {placeholder} before creating this automation (e.g. {project})"},
      {command_new("lint-sweep", {{"project", "{x"}}),
       "Fill in every {placeholder} before creating this automation (e.g. {project})"},
  };
  for (const auto& c : cases) {
    auto got = automation_config_from_template(c.args, 1800000000000);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace qh

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "decoded_line.h"

namespace qh {
namespace {

using namespace test;
using Texts = std::vector<std::string>;

MaintCommand maint(std::vector<std::string> args) {
  args.insert(args.begin(), "maint");
  return decoded<MaintCommand>(args);
}

TEST(MaintCommandLine, RunDecodes) {
  auto bare = alternative<RunArgs>(maint({"run", "--repo", "o/r", "--label", "maintenance"}));
  EXPECT_EQ(bare.repo, "o/r");
  EXPECT_EQ(bare.label, "maintenance");
  EXPECT_EQ(bare.issue, std::nullopt);
  EXPECT_EQ(bare.job_id, std::nullopt);
  EXPECT_FALSE(bare.json);
  EXPECT_EQ(bare.policy, std::nullopt);
  EXPECT_EQ(bare.intake, std::nullopt);
  EXPECT_EQ(bare.checkout, std::nullopt);
  EXPECT_FALSE(bare.allow_user_checkout);
  EXPECT_EQ(bare.provider_order, Texts{});

  auto full = alternative<RunArgs>(maint({"run", "--label=x", "--repo", "o/r", "--issue", "0", "--job-id",
                                          "job-0123456789ab", "--json", "--policy", "p.json", "--intake", "i.json",
                                          "--checkout", "/src/clone", "--allow-user-checkout"}));
  EXPECT_EQ(full.issue, 0u);
  EXPECT_EQ(full.job_id, "job-0123456789ab");
  EXPECT_TRUE(full.json);
  EXPECT_EQ(full.policy, std::filesystem::path("p.json"));
  EXPECT_EQ(full.intake, std::filesystem::path("i.json"));
  EXPECT_EQ(full.checkout, std::filesystem::path("/src/clone"));
  EXPECT_TRUE(full.allow_user_checkout);

  // Each value splits at commas; occurrences add up; nothing is de-duplicated.
  struct MaintCase {
    Texts options;
    Texts order;
  };
  const std::vector<MaintCase> orders = {
      {{"--provider-order", "claude,codex"}, {"claude", "codex"}},
      {{"--provider-order", "claude", "--provider-order", "codex"}, {"claude", "codex"}},
      {{"--provider-order", "claude,codex", "--provider-order", "codex"}, {"claude", "codex", "codex"}},
      {{"--provider-order=anything"}, {"anything"}},
  };
  for (const auto& c : orders) {
    Texts args = {"run", "--repo", "o/r", "--label", "x"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(alternative<RunArgs>(maint(args)).provider_order, c.order);
  }
}

TEST(MaintCommandLine, StatusJobRetryAndEventsDecode) {
  auto status = alternative<StatusArgs>(maint({"status"}));
  EXPECT_EQ(status.repo, std::nullopt);
  EXPECT_EQ(status.state, std::nullopt);
  EXPECT_EQ(status.limit, 50u);
  EXPECT_EQ(status.cursor, std::nullopt);
  EXPECT_FALSE(status.json);
  // Ranges named in help are the command's to check, not the parser's.
  auto paged = alternative<StatusArgs>(
      maint({"status", "--repo", "o/r", "--state", "no_such_state", "--limit", "1000", "--cursor", "c2", "--json"}));
  EXPECT_EQ(paged.repo, "o/r");
  EXPECT_EQ(paged.state, "no_such_state");
  EXPECT_EQ(paged.limit, 1000u);
  EXPECT_EQ(paged.cursor, "c2");
  EXPECT_TRUE(paged.json);
  EXPECT_EQ(alternative<StatusArgs>(maint({"status", "--limit", "0"})).limit, 0u);

  auto get = alternative<MaintCommand::Get>(maint({"get", "job-0123456789abcdef"}));
  EXPECT_EQ(get.args.job_id, "job-0123456789abcdef");
  EXPECT_FALSE(get.args.json);
  EXPECT_TRUE(alternative<MaintCommand::Get>(maint({"get", "--json", "job-1"})).args.json);
  EXPECT_TRUE(alternative<MaintCommand::Get>(maint({"get", "job-1", "--json"})).args.json);
  EXPECT_EQ(alternative<MaintCommand::Get>(maint({"get", "anything"})).args.job_id, "anything");
  auto cancel = alternative<MaintCommand::Cancel>(maint({"cancel", "job-7", "--json"}));
  EXPECT_EQ(cancel.args.job_id, "job-7");
  EXPECT_TRUE(cancel.args.json);

  auto retry = alternative<RetryArgs>(maint({"retry", "job-1", "--provider-order", "codex,claude", "--provider-order",
                                             "claude", "--json"}));
  EXPECT_EQ(retry.job_id, "job-1");
  EXPECT_EQ(retry.provider_order, (Texts{"codex", "claude", "claude"}));
  EXPECT_TRUE(retry.json);
  EXPECT_EQ(alternative<RetryArgs>(maint({"retry", "job-1"})).provider_order, Texts{});

  auto events = alternative<EventsArgs>(maint({"events", "job-0123456789ab"}));
  EXPECT_EQ(events.job_id, "job-0123456789ab");
  EXPECT_EQ(events.after, 0u);
  EXPECT_EQ(events.limit, 200u);
  EXPECT_FALSE(events.json);
  auto later = alternative<EventsArgs>(maint({"events", "--after", "+7", "job-1", "--limit", "18446744073709551615"}));
  EXPECT_EQ(later.after, 7u);
  EXPECT_EQ(later.limit, 18446744073709551615u);
}

TEST(MaintCommandLine, EnrollDecodes) {
  auto tmpl = alternative<EnrollArgs>(maint({"enroll", "--print-template"}));
  EXPECT_TRUE(tmpl.print_template);
  EXPECT_EQ(tmpl.repo, std::nullopt);
  EXPECT_EQ(tmpl.label, "maintenance");
  EXPECT_TRUE(tmpl.providers.empty());
  EXPECT_EQ(tmpl.reproduce, std::nullopt);
  EXPECT_TRUE(tmpl.checks.empty() && tmpl.allow_paths.empty() && tmpl.regression_tests.empty() &&
              tmpl.acceptance.empty());
  EXPECT_EQ(tmpl.max_handoffs, std::nullopt);
  EXPECT_EQ(tmpl.attempt_timeout, std::nullopt);
  EXPECT_EQ(tmpl.job_timeout, std::nullopt);
  EXPECT_EQ(tmpl.max_cost_usd, 0u);
  EXPECT_EQ(tmpl.revision, std::nullopt);
  EXPECT_FALSE(tmpl.dry_run || tmpl.force || tmpl.json);

  const std::string argv = R"(["python3","-m","pytest","tests/test_bug.py"])";
  auto full = alternative<EnrollArgs>(maint({"enroll", "--repo", "o/r", "--label", "bugs", "--provider", "codex",
                                             "--provider", "claude", "--reproduce", argv, "--check",
                                             R"(unit=["make","test"])", "--check", "lint=[]", "--allow-path", "src/",
                                             "--allow-path", "README.md", "--regression-test", "tests/test_bug.py",
                                             "--accept", "no crash", "--accept", "a, b", "--max-handoffs", "0",
                                             "--attempt-timeout", "4294967295", "--job-timeout", "60",
                                             "--max-cost-usd", "100", "--revision", "r1", "--dry-run", "--force",
                                             "--json"}));
  EXPECT_EQ(full.repo, "o/r");
  EXPECT_EQ(full.label, "bugs");
  EXPECT_EQ(full.providers, (std::vector<MaintProvider>{MaintProvider::Codex, MaintProvider::Claude}));
  EXPECT_EQ(full.reproduce, argv);
  EXPECT_EQ(full.checks, (Texts{R"(unit=["make","test"])", "lint=[]"}));
  EXPECT_EQ(full.allow_paths, (Texts{"src/", "README.md"}));
  EXPECT_EQ(full.regression_tests, Texts{"tests/test_bug.py"});
  EXPECT_EQ(full.acceptance, (Texts{"no crash", "a, b"}));
  // Zero given differs from not given: the configuration fills only the latter.
  EXPECT_EQ(full.max_handoffs, uint8_t{0});
  EXPECT_EQ(full.attempt_timeout, 4294967295u);
  EXPECT_EQ(full.job_timeout, 60u);
  EXPECT_EQ(full.max_cost_usd, 100u);
  EXPECT_EQ(full.revision, "r1");
  EXPECT_TRUE(full.dry_run && full.force && full.json);
  EXPECT_FALSE(full.print_template);

  // The narrower limits of the help texts belong to the policy validation.
  EXPECT_EQ(alternative<EnrollArgs>(maint({"enroll", "--print-template", "--max-handoffs", "2"})).max_handoffs,
            uint8_t{2});
  EXPECT_EQ(alternative<EnrollArgs>(maint({"enroll", "--print-template", "--max-handoffs", "255"})).max_handoffs,
            uint8_t{255});
}

TEST(MaintCommandLine, UsageErrors) {
  const Texts enrollable = {"maint", "enroll", "--repo", "o/r", "--reproduce", "[]", "--allow-path", "src/"};
  auto enroll_with = [&](Texts more) {
    Texts args = {"maint", "enroll", "--print-template"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  expect_refused({
      {{"maint", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"maint", "--json"}, "unexpected argument '--json' found"},
      {{"maint", "--log-format", "json"}, "a subcommand is required but one was not provided"},
      {{"maint", "cancel"}, "the following required arguments were not provided:\n  <JOB_ID>"},
      {{"maint", "get"}, "the following required arguments were not provided:\n  <JOB_ID>"},
      {{"maint", "get", "job-1", "job-2"}, "unexpected argument 'job-2' found"},
      {{"maint", "get", "job-1", "--json=true"}, "unexpected value 'true' for '--json' found"},
      {{"maint", "get", "job-1", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"maint", "run", "--label", "x"}, "the following required arguments were not provided:\n  --repo <REPO>"},
      {{"maint", "run", "--repo", "o/r"}, "the following required arguments were not provided:\n  --label <LABEL>"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--allow-user-checkout"},
       "the following required arguments were not provided:\n  --checkout <CHECKOUT>"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--issue", "-3"},
       "a value is required for '--issue <ISSUE>' but none was supplied"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--issue=-3"}, "invalid value '-3' for '--issue <ISSUE>'"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--issue", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--issue <ISSUE>'"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--repo", "a/b"},
       "the argument '--repo <REPO>' cannot be used multiple times"},
      {{"maint", "run", "--repo", std::string("o/\xff"), "--label", "x"}, "invalid value 'o/\xEF\xBF\xBD' for '--repo"},
      {{"maint", "run", "--repo", "o/r", "--label", "x", "--checkout", ""}, "invalid value '' for '--checkout"},
      {{"maint", "status", "--limit", "ten"}, "invalid value 'ten' for '--limit <LIMIT>'"},
      {{"maint", "status", "--limit", "1.5"}, "invalid value '1.5' for '--limit <LIMIT>'"},
      {{"maint", "status", "--page", "2"}, "unexpected argument '--page' found"},
      {{"maint", "retry"}, "the following required arguments were not provided:\n  <JOB_ID>"},
      {{"maint", "events"}, "the following required arguments were not provided:\n  <JOB_ID>"},
      {{"maint", "events", "job-1", "--after", "-1"}, "a value is required for '--after <AFTER>'"},
      {{"maint", "enroll"}, "--repo <REPO>"},
      {enrollable, "the following required arguments were not provided:\n  --regression-test <PATH>"},
      {enroll_with({"--provider", "Claude"}), "invalid value 'Claude' for '--provider <PROVIDERS>'\n  "
                                              "[possible values: claude, codex]"},
      {enroll_with({"--provider", "opencode"}), "[possible values: claude, codex]"},
      {enroll_with({"--provider", "claude,codex"}), "invalid value 'claude,codex' for '--provider <PROVIDERS>'"},
      {enroll_with({"--max-handoffs", "256"}), "invalid value '256' for '--max-handoffs <MAX_HANDOFFS>'"},
      {enroll_with({"--max-handoffs", "-1"}), "a value is required for '--max-handoffs <MAX_HANDOFFS>'"},
      {enroll_with({"--max-handoffs=-1"}), "invalid value '-1' for '--max-handoffs <MAX_HANDOFFS>'"},
      {enroll_with({"--attempt-timeout", "4294967296"}), "invalid value '4294967296' for '--attempt-timeout <SECONDS>'"},
      {enroll_with({"--job-timeout", "1h"}), "invalid value '1h' for '--job-timeout <SECONDS>'"},
      {enroll_with({"--max-cost-usd", "1.5"}), "invalid value '1.5' for '--max-cost-usd <USD>'"},
      {enroll_with({"--label", "a", "--label", "b"}), "the argument '--label <LABEL>' cannot be used multiple times"},
  });
  // Each of the four is named when it alone is missing.
  for (const std::string missing : {"--repo <REPO>", "--reproduce <ARGV_JSON>", "--allow-path <PATH>"}) {
    Texts args = {"maint", "enroll", "--regression-test", "t.py"};
    if (missing.rfind("--repo", 0) != 0) args.insert(args.end(), {"--repo", "o/r"});
    if (missing.rfind("--reproduce", 0) != 0) args.insert(args.end(), {"--reproduce", "[]"});
    if (missing.rfind("--allow-path", 0) != 0) args.insert(args.end(), {"--allow-path", "src/"});
    expect_refused({{args, "the following required arguments were not provided:\n  " + missing + "\n"}});
  }
}

TEST(MaintCommandLine, HelpListsTheSevenSubcommandsAndTheirTexts) {
  const auto bare = early_exit({"maint"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("Run a headless maintenance job from labeled issues through a draft pull request\n", 0), 0u);
  const Texts seven = {"run", "status", "get", "cancel", "retry", "events", "enroll", "help"};
  EXPECT_EQ(listed_subcommands(bare.text), seven);
  EXPECT_EQ(listed_subcommands(help_page({"maint", "--help"})), seven);

  const std::string get = help_page({"maint", "get", "-h"});
  EXPECT_EQ(get.rfind("Show one job: state, provider attempts, failure, evidence and draft PR\n\nUsage: quillhart "
                      "maint get [OPTIONS] <JOB_ID>\n",
                      0),
            0u)
      << get;
  EXPECT_NE(get.find("<JOB_ID>  Job ID, `job-…`"), std::string::npos) << get;
  const std::string status = help_page({"maint", "status", "-h"});
  EXPECT_NE(status.find("Jobs per page (1–100) [default: 50]"), std::string::npos) << status;
  const std::string enroll = help_page({"maint", "enroll", "--help"});
  EXPECT_NE(help_line(enroll, "--reproduce <ARGV_JSON>")
                .find("Reproduction as a JSON argv array, e.g. '[\"python3\",\"-m\",\"pytest\",\"tests/test_bug.py\"]'"),
            std::string::npos)
      << enroll;
  EXPECT_NE(enroll.find("--check <ID=ARGV_JSON>"), std::string::npos);
  EXPECT_NE(enroll.find("[possible values: claude, codex]"), std::string::npos);
}

// The decoder's safeguards, reached through a tree that disagrees with it.
TEST(MaintDecoding, SafeguardsWhenTreeAndDecoderDisagree) {
  CommandSpec root("quillhart");
  root.subcommand(CommandSpec("maint")
                      .subcommand(CommandSpec("list"))
                      .subcommand(CommandSpec("events")
                                      .arg(ArgSpec::positional("job_id", text_value()))
                                      .arg(ArgSpec::option("after", u64_value()))
                                      .arg(ArgSpec::option("limit", u64_value()))
                                      .arg(ArgSpec::flag("json"))));
  struct MaintCase {
    Texts args;
    std::string message;
  };
  const std::vector<MaintCase> cases = {
      {{"maint"}, "a subcommand is required but one was not provided"},
      {{"maint", "list"}, "the subcommand 'list' wasn't recognized"},
      {{"maint", "events"}, "the following required argument was not provided: job_id"},
      {{"maint", "events", "job-1"}, "the following required argument was not provided: after"},
  };
  for (const auto& c : cases) {
    ParseOutcome parsed = parse_command_line(root, c.args, "quillhart");
    ASSERT_EQ(parsed.kind, ParseOutcome::Kind::Matched) << parsed.text;
    auto sub = parsed.matches.remove_subcommand();
    ASSERT_TRUE(sub);
    auto decoded = maint_command_from_arg_matches(sub->second);
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace qh

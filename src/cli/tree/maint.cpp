// maint: headless maintenance jobs from labelled issues to draft pull
// requests. Ranges named in help texts (jobs per page, events, handoffs, the
// cost cap) are the maintenance command's to check; the parser checks only
// that numbers fit their type.

#include "cli/tree/maint.h"

#include "cli/decode_rules.h"
#include "cli/tree/families.h"
#include "cli/value_parsers.h"
#include "cli/values.h"

namespace qh {

namespace {

// Help text shared by every job id positional, so `get`, `cancel`, `retry` and `events` describe
// the id the same way.
constexpr const char* kJobIdHelp = "Job ID, `job-…`";

// The positional uses the id "job_id", the same id `run` gives its optional job option; they sit
// on different subcommands, so no single decoder sees both.
ArgSpec job_id_positional() {
  return ArgSpec::positional("job_id", text_value()).make_required().with_help(kJobIdHelp);
}

// The value is repeatable and split at commas, so one value `claude,codex` and two values `claude`
// then `codex` both decode to the list {claude, codex}; run and retry each pass their own help
// text.
ArgSpec provider_order_option(std::string help) {
  return ArgSpec::option("provider_order", text_value()).make_repeatable().with_delimiter(',').with_help(std::move(help));
}

// repo and label are made required, and allow_user_checkout carries requires_arg("checkout"), so
// it is accepted only together with a checkout path. The other options are optional and passed on
// for the command to check, such as the one-issue-per-run rule that the checkout help names.
CommandSpec build_run_args(CommandSpec run) {
  return run
      .arg(ArgSpec::option("repo", text_value()).make_required().with_help("Enrolled repository, `owner/name`"))
      .arg(ArgSpec::option("label", text_value())
               .make_required()
               .with_help("Issue label that admits a job. The pilot uses `maintenance`"))
      .arg(ArgSpec::option("issue", u64_value()).with_help("Run only this issue. It must be open and carry the label"))
      .arg(ArgSpec::option("job_id", text_value())
               .with_help("Run this existing job (for example one created over MCP)"))
      .arg(json_flag().with_help("Print one JSON document with every job instead of the step tables"))
      .arg(ArgSpec::option("policy", path_value())
               .with_help("Controller policy JSON. Defaults to "
                          "`$QUILLHART_HOME/maintenance/<owner>--<name>/policy.json`"))
      .arg(ArgSpec::option("intake", path_value())
               .with_help("Regression paths and acceptance criteria. Defaults to `intake.json` beside the policy"))
      .arg(ArgSpec::option("checkout", path_value())
               .with_help("Use this checkout instead of a private clone. It must be clean; one issue per run"))
      .arg(ArgSpec::flag("allow_user_checkout")
               .requires_arg("checkout")
               .with_help("Allow --checkout to name a checkout Quillhart did not create. The job creates branch "
                          "`quillhart/issue-<n>` there and commits to it"))
      .arg(provider_order_option(
          "This job's providers, for example `claude` or `claude,codex`: an ordered subset of the policy's order. "
          "Kept on the job for its retries; without it the job uses the order a retry set, else the policy's"));
}

// Only limit has a default, "50"; the help's 1–100 range is not enforced here, so a limit of 0 or
// 500 parses as long as it fits u64.
CommandSpec build_status_args(CommandSpec status) {
  return status.arg(ArgSpec::option("repo", text_value()).with_help("Only jobs of this repository, `owner/name`"))
      .arg(ArgSpec::option("state", text_value())
               .with_help("Only jobs in this state, for example `blocked` or `waiting_for_provider`"))
      .arg(ArgSpec::option("limit", u64_value()).with_default("50").with_help("Jobs per page (1–100)"))
      .arg(ArgSpec::option("cursor", text_value()).with_help("`next_cursor` of the previous page"))
      .arg(json_flag());
}

// Retry takes the job id and an optional new provider order, which the help says is kept on the
// job.
CommandSpec build_retry_args(CommandSpec retry) {
  return retry.arg(job_id_positional())
      .arg(provider_order_option("The providers its next run may use, for example `codex`: an ordered subset of the "
                                 "policy's order. Kept on the job"))
      .arg(json_flag());
}

// after defaults to "0", so without it every event after sequence 0 is asked for; limit defaults
// to "200", and its 1–500 range is left to the command.
CommandSpec build_events_args(CommandSpec events) {
  return events.arg(job_id_positional())
      .arg(ArgSpec::option("after", u64_value()).with_default("0").with_help("Only events after this sequence number"))
      .arg(ArgSpec::option("limit", u64_value()).with_default("200").with_help("At most this many events (1–500)"))
      .arg(json_flag());
}

// Only repo and label go through take_required_into, matching the two options the builder makes
// required; every other field is read as optional, and the flags default to false.
Result<RunArgs> run_args_from_arg_matches(ArgMatches& m) {
  RunArgs out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "repo", out.repo));
  QH_TRY_STATUS(take_required_into<std::string>(m, "label", out.label));
  out.issue = m.remove_one<uint64_t>("issue");
  out.job_id = m.remove_one<std::string>("job_id");
  out.json = m.get_flag("json");
  out.policy = m.remove_one<std::filesystem::path>("policy");
  out.intake = m.remove_one<std::filesystem::path>("intake");
  out.checkout = m.remove_one<std::filesystem::path>("checkout");
  out.allow_user_checkout = m.get_flag("allow_user_checkout");
  // An absent provider order decodes to an empty list; per the run help, the job then uses the
  // order a retry set, else the policy's.
  out.provider_order = m.remove_many<std::string>("provider_order");
  return out;
}

// limit always has a value through its "50" default, so taking it as required also works for a
// bare `maint status`.
Result<StatusArgs> status_args_from_arg_matches(ArgMatches& m) {
  StatusArgs out;
  out.repo = m.remove_one<std::string>("repo");
  out.state = m.remove_one<std::string>("state");
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "limit", out.limit));
  out.cursor = m.remove_one<std::string>("cursor");
  out.json = m.get_flag("json");
  return out;
}

Result<RetryArgs> retry_args_from_arg_matches(ArgMatches& m) {
  RetryArgs out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "job_id", out.job_id));
  out.provider_order = m.remove_many<std::string>("provider_order");
  out.json = m.get_flag("json");
  return out;
}

// Both numbers fall back to their defaults when omitted: a bare `maint events job-1` decodes to
// after 0 and limit 200.
Result<EventsArgs> events_args_from_arg_matches(ArgMatches& m) {
  EventsArgs out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "job_id", out.job_id));
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "after", out.after));
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "limit", out.limit));
  out.json = m.get_flag("json");
  return out;
}

// repo is read as optional because the builder requires it only unless print_template is set;
// label and max_cost_usd are taken as required because their defaults, "maintenance" and "0",
// always supply them.
Result<EnrollArgs> enroll_args_from_arg_matches(ArgMatches& m) {
  EnrollArgs out;
  out.repo = m.remove_one<std::string>("repo");
  QH_TRY_STATUS(take_required_into<std::string>(m, "label", out.label));
  // These are spec ids, not long flags: "providers" is given on the command line as --provider,
  // and checks, allow_paths, regression_tests and acceptance likewise carry their own long names.
  out.providers = m.remove_many<MaintProvider>("providers");
  out.reproduce = m.remove_one<std::string>("reproduce");
  out.checks = m.remove_many<std::string>("checks");
  out.allow_paths = m.remove_many<std::string>("allow_paths");
  out.regression_tests = m.remove_many<std::string>("regression_tests");
  out.acceptance = m.remove_many<std::string>("acceptance");
  // u8 only checks that the value fits 0–255; the 0-or-1 rule, and the need for two providers when
  // it is 1, are left to the command.
  out.max_handoffs = m.remove_one<uint8_t>("max_handoffs");
  out.attempt_timeout = m.remove_one<uint32_t>("attempt_timeout");
  out.job_timeout = m.remove_one<uint32_t>("job_timeout");
  // The value is in whole US dollars; 250 parses here even though the help allows 0–100.
  QH_TRY_STATUS(take_required_into<uint64_t>(m, "max_cost_usd", out.max_cost_usd));
  out.revision = m.remove_one<std::string>("revision");
  out.dry_run = m.get_flag("dry_run");
  out.force = m.get_flag("force");
  out.json = m.get_flag("json");
  out.print_template = m.get_flag("print_template");
  return out;
}

}  // namespace

// Shared by `get` and `cancel`, which take exactly a job id and the JSON flag.
CommandSpec build_job_args(CommandSpec command) {
  return command.arg(job_id_positional()).arg(json_flag());
}

// needed_for_enrollment marks repo, reproduce, allow_paths and regression_tests as required unless
// print_template is given, so asking only for the template parses without any of them; without
// print_template, leaving any of the four out is a parse error.
CommandSpec build_enroll_args(CommandSpec enroll) {
  // Everything an enrollment needs, unless only the template is wanted.
  auto needed_for_enrollment = [](ArgSpec a) { return a.required_unless("print_template"); };
  return enroll
      .arg(needed_for_enrollment(ArgSpec::option("repo", text_value()).with_help("Repository to enroll, as owner/name")))
      .arg(ArgSpec::option("label", text_value())
               .with_default("maintenance")
               .with_help("Issue label `maint run` picks up (used in the next steps)"))
      .arg(ArgSpec::option("providers", maint_provider_value_parser())
               .with_long("provider")
               .make_repeatable()
               .with_help("Provider, first choice first; repeat for a fallback. Default: config `providers.priority`"))
      .arg(needed_for_enrollment(
          ArgSpec::option("reproduce", text_value())
              .with_value_name("ARGV_JSON")
              .with_help("Reproduction as a JSON argv array, e.g. "
                         "'[\"python3\",\"-m\",\"pytest\",\"tests/test_bug.py\"]'")))
      .arg(ArgSpec::option("checks", text_value())
               .with_long("check")
               .with_value_name("ID=ARGV_JSON")
               .make_repeatable()
               .with_help("Required check as ID='<argv JSON>'; repeat. Default: the reproduction itself"))
      .arg(needed_for_enrollment(ArgSpec::option("allow_paths", text_value())
                                     .with_long("allow-path")
                                     .with_value_name("PATH")
                                     .make_repeatable()
                                     .with_help("Path a fix may change: a directory with a trailing slash (src/) or "
                                                "an exact file; repeat. No globs")))
      .arg(needed_for_enrollment(
          ArgSpec::option("regression_tests", text_value())
              .with_long("regression-test")
              .with_value_name("PATH")
              .make_repeatable()
              .with_help("Existing regression test the reproduction runs; repeat. Must sit inside an --allow-path")))
      .arg(ArgSpec::option("acceptance", text_value())
               .with_long("accept")
               .with_value_name("TEXT")
               .make_repeatable()
               .with_help("Acceptance criterion every job prompt carries; repeat"))
      .arg(ArgSpec::option("max_handoffs", u8_value())
               .with_help("Provider handoffs allowed (0 or 1; 1 needs two providers). Default: config "
                          "`jobs.max_handoffs`"))
      .arg(ArgSpec::option("attempt_timeout", u32_value())
               .with_value_name("SECONDS")
               .with_help("Per-attempt limit. Default: config `providers.timeout_seconds`"))
      .arg(ArgSpec::option("job_timeout", u32_value())
               .with_value_name("SECONDS")
               .with_help("Whole-job limit. Default: config `jobs.timeout_seconds`"))
      .arg(ArgSpec::option("max_cost_usd", u64_value())
               .with_value_name("USD")
               .with_default("0")
               .with_help("Aggregate provider cost cap in whole USD (0–100)"))
      .arg(ArgSpec::option("revision", text_value())
               .with_help("Policy revision; jobs bind to it. Default: enroll-<UTC timestamp>"))
      .arg(ArgSpec::flag("dry_run").with_help("Validate and print the enrollment without writing it"))
      .arg(ArgSpec::flag("force").with_help("Replace an existing enrollment, keeping the old files as .bak"))
      .arg(json_flag())
      .arg(ArgSpec::flag("print_template")
               .with_help("Print an example policy.json and intake.json to edit by hand, then exit"));
}

// Adds the seven subcommands to the spec it is given and sets each one's about text; it sets
// neither the parent's about text nor a required subcommand, which the no-argument form below
// adds.
CommandSpec build_maint_command(CommandSpec maint) {
  return maint
      .subcommand(build_run_args(CommandSpec("run"))
                      .with_about("Turn labeled issues into jobs and finish each with a draft pull request"))
      .subcommand(build_status_args(CommandSpec("status"))
                      .with_about("List jobs, newest first, with state, provider and PR link (offline)"))
      .subcommand(build_job_args(CommandSpec("get"))
                      .with_about("Show one job: state, provider attempts, failure, evidence and draft PR"))
      .subcommand(build_job_args(CommandSpec("cancel"))
                      .with_about("Cancel a job. A running job stops at its next checkpoint and keeps its evidence"))
      .subcommand(build_retry_args(CommandSpec("retry"))
                      .with_about("Queue a failed, timed-out, cancelled, blocked or waiting job again"))
      .subcommand(build_events_args(CommandSpec("events")).with_about("Print a job's event history, oldest first"))
      .subcommand(build_enroll_args(CommandSpec("enroll"))
                      .with_about("Enroll a repository: write its validated policy.json and intake.json"));
}

// Builds on the form above, then calls require_subcommand so that a bare `maint` asks for a
// subcommand.
CommandSpec build_maint_command() {
  CommandSpec maint = build_maint_command(CommandSpec("maint"));
  maint.require_subcommand().with_about(
      "Run a headless maintenance job from labeled issues through a draft pull request");
  return maint;
}

// Declared in maint.h for reuse; reads the required job id and the JSON flag.
Result<JobArgs> job_args_from_arg_matches(ArgMatches& m) {
  JobArgs out;
  QH_TRY_STATUS(take_required_into<std::string>(m, "job_id", out.job_id));
  out.json = m.get_flag("json");
  return out;
}

// Each name decodes through its own helper, and lift turns that helper's Result into the
// MaintCommand result returned here.
Result<MaintCommand> maint_command_from_arg_matches(ArgMatches& m) {
  QH_TRY_ASSIGN(sub, take_subcommand(m));
  auto& [name, args] = sub;
  if (name == "run") return lift<MaintCommand>(run_args_from_arg_matches(args));
  if (name == "status") return lift<MaintCommand>(status_args_from_arg_matches(args));
  // get and cancel both wrap JobArgs, so they are not sent through lift; the args are decoded once
  // and the name picks the Get or the Cancel record.
  if (name == "get" || name == "cancel") {
    QH_TRY_ASSIGN(job, job_args_from_arg_matches(args));
    if (name == "get") return MaintCommand{MaintCommand::Get{std::move(job)}};
    return MaintCommand{MaintCommand::Cancel{std::move(job)}};
  }
  if (name == "retry") return lift<MaintCommand>(retry_args_from_arg_matches(args));
  if (name == "events") return lift<MaintCommand>(events_args_from_arg_matches(args));
  // Names outside these seven return invalid_subcommand_error.
  if (name == "enroll") return lift<MaintCommand>(enroll_args_from_arg_matches(args));
  return invalid_subcommand_error(name);
}

}  // namespace qh

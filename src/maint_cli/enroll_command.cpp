/*
 * Implements `maint enroll`. It turns the options into a MaintenancePolicy and an Intake, taking
 * its defaults from configuration, and asks `gh` for the repository's numeric id. Unless this is a
 * dry run, it then writes both documents, and it reports the result as pretty JSON or an aligned
 * text summary. The option checks all run before the `gh` call, so a bad option fails without
 * running it. Full policy and intake validation runs after the call, once the id is known. With
 * --print-template it prints an example pair of documents instead and loads no configuration.
 */
#include "maint_cli/enroll_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <ostream>

#include "maintenance/policy/intake.h"
#include "maintenance/policy/policy_json.h"
#include "maintenance/policy/policy_rules.h"
#include "maintenance/policy/provider_order.h"
#include "maintenance/process/process_runner.h"
#include "config/config_loader.h"
#include "core/clock.h"
#include "core/decimal_parse.h"
#include "core/text.h"
#include "maintenance/enrollment/enroll_options.h"
#include "maintenance/enrollment/enroll.h"
#include "maint_cli/json_output.h"
#include "process_group/child_command.h"

namespace qh {

namespace fs = std::filesystem;

namespace {

// Used by the template and whenever no --acceptance is given, so the intake built here never has
// empty acceptance criteria.
constexpr std::string_view kDefaultAcceptance = "The reproduction and every required check pass after the fix.";
// Upper bound on a command's default timeout, which is the smaller of this and the attempt
// timeout; e.g. an attempt timeout of 1800 s gives commands 600 s, and one of 300 s gives 300 s.
constexpr uint32_t kCommandTimeoutCap = 600;
// Named in the error shown when gh cannot be run at all.
constexpr std::string_view kGhDownload = "https://cli.github.com";

// Whole seconds since the epoch, in compact UTC form. One stamp serves both the default revision
// and maintenance_enroll's backups.
std::string utc_stamp() { return utc_compact_stamp(clock_now_ms() / 1000); }

// The documents as printed: objects key-sorted at every level.
nlohmann::json command_json(const MaintenanceCommand& c) {
  // nlohmann::json's default object type keeps keys in sorted order, which is what makes the
  // printed documents key-sorted.
  return {
      {"id", c.id}, {"program", c.program}, {"args", c.args}, {"cwd", c.cwd}, {"timeoutSeconds", c.timeout_seconds}};
}

nlohmann::json policy_json_value(const MaintenancePolicy& p) {
  nlohmann::json paths = nlohmann::json::array();
  // Each allowed path becomes an object with its kind spelled out by allowed_path_kind_name.
  for (const auto& a : p.allowed_paths) paths.push_back({{"path", a.path}, {"kind", allowed_path_kind_name(a.kind)}});
  nlohmann::json commands = nlohmann::json::array();
  for (const auto& c : p.commands) commands.push_back(command_json(c));
  nlohmann::json providers = nlohmann::json::array();
  for (PolicyProvider provider : p.providers) providers.push_back(policy_provider_json_name(provider));
  const MaintenanceBudget& b = p.budget;
  return {
      {"revision", p.revision},
      {"repository", {{"id", p.repository.id}, {"name", p.repository.name}}},
      {"allowedPaths", std::move(paths)},
      {"commands", std::move(commands)},
      {"reproductionIds", p.reproduction_ids},
      {"requiredCheckIds", p.required_check_ids},
      {"providers", std::move(providers)},
      {"budget",
       {{"attemptTimeoutSeconds", b.attempt_timeout_seconds},
        {"jobTimeoutSeconds", b.job_timeout_seconds},
        {"maxCostMicrousd", b.max_cost_microusd},
        {"maxCodeRepairIterations", b.max_code_repair_iterations},
        {"maxTestRepairIterations", b.max_test_repair_iterations},
        {"maxReviewRepairIterations", b.max_review_repair_iterations},
        {"maxHandoffs", b.max_handoffs}}},
  };
}

nlohmann::json intake_json_value(const Intake& intake) {
  return {{"regressionTestPaths", intake.regression_test_paths}, {"acceptanceCriteria", intake.acceptance_criteria}};
}

// The two documents go to ctx.out and the instructions to ctx.err, so the JSON alone can be
// redirected into a file. repository.id is 0 in the template, and the hint says how to fill it in.
Status print_template(const EnrollArgs& args, CommandContext& ctx) {
  // With no --repo, the placeholder OWNER/NAME appears in the documents, in the hint and in the
  // suggested directory name.
  const std::string repo = args.repo.value_or("OWNER/NAME");
  MaintenancePolicy p;
  p.revision = "v1";
  p.repository = {0, repo};
  p.allowed_paths = {{"src", AllowedPathKind::Directory}, {"tests/test_bug.py", AllowedPathKind::File}};
  p.commands = {{"reproduce", "/usr/bin/python3", {"-m", "pytest", "tests/test_bug.py"}, ".", 600}};
  p.reproduction_ids = {"reproduce"};
  p.required_check_ids = {"reproduce"};
  p.providers = {PolicyProvider::Claude};
  p.budget = {1800, 3600, 0, 2, 1, 1, 0};
  Intake intake{{"tests/test_bug.py"}, {std::string(kDefaultAcceptance)}};
  QH_TRY_STATUS(
      print_pretty_json(ctx.out, {{"intake.json", intake_json_value(intake)}, {"policy.json", policy_json_value(p)}}));
  ctx.err << fmt::format(
      "Set repository.id to `gh api repos/{0} --jq .id`, save each document under "
      "$QUILLHART_HOME/maintenance/{1}/, then run `quillhart up --repo {0}` to validate.\n",
      repo, maintenance_repo_dir_name(repo));
  return ok_status();
}

// Maps each configured name exactly, case-sensitive, keeping order and duplicates. The first
// unknown name fails the whole list.
Result<std::vector<PolicyProvider>> configured_providers(const std::vector<std::string>& priority) {
  std::vector<PolicyProvider> out;
  for (const auto& name : priority) {
    if (name == "claude") {
      out.push_back(PolicyProvider::Claude);
    } else if (name == "codex") {
      out.push_back(PolicyProvider::Codex);
    } else {
      return AppError(fmt::format("unknown provider {} in config providers.priority", name));
    }
  }
  return out;
}

// The providers named on the command line, else those the configuration
// lists in order.
Result<std::vector<PolicyProvider>> enroll_providers(const EnrollArgs& args, const ProviderSettings& settings) {
  // Providers given on the command line are taken as they are, without consulting the
  // configuration's list.
  if (args.providers.empty()) return configured_providers(settings.provider_priority);
  return std::vector<PolicyProvider>(args.providers.begin(), args.providers.end());
}

struct ParsedCheck {
  std::string id;
  RawCommand raw;
};

// Splits at the first '=', so the id cannot contain '=' but the JSON after it may; e.g.
// unit='["cargo","test"]' gives id unit and a two-word argv. JSON errors are labelled with the id.
Result<ParsedCheck> parse_check(const std::string& value) {
  const size_t eq = value.find('=');
  if (eq == std::string::npos) {
    return AppError(fmt::format("--check {}: expected ID='<argv JSON>', e.g. unit='[\"cargo\",\"test\"]'", value));
  }
  ParsedCheck check;
  check.id = value.substr(0, eq);
  QH_TRY_ASSIGN(
      raw,
      enroll_parse_command_json(std::string_view(value).substr(eq + 1)).context(fmt::format("--check {}", check.id)));
  check.raw = std::move(raw);
  return check;
}

std::vector<std::string> provider_words(const std::vector<PolicyProvider>& providers) {
  std::vector<std::string> out;
  for (PolicyProvider p : providers) out.emplace_back(provider_short_name(p));
  return out;
}

// The human summary. Command ids are left-aligned in 11 columns to line up with the other labels,
// directories get a trailing '/', and paths are escaped before printing.
std::string enrollment_text(const std::string& repo, const MaintenancePolicy& p, const Intake& intake,
                            const fs::path& dir, const std::vector<fs::path>& backups, bool dry_run,
                            const std::vector<std::string>& next_steps) {
  // A dry run has still looked up the id, but only a real run prints the next steps.
  std::string out = dry_run ? fmt::format("dry run: {} would be enrolled (nothing written)\n", repo)
                            : fmt::format("enrolled {} (GitHub id {})\n", repo, p.repository.id);
  out += fmt::format("  dir         {}\n", escape_control_chars(display_path(dir)));
  out += fmt::format("  revision    {}\n", p.revision);
  // Plural by count: 1 prints "1 handoff", while 0 or 2 print "handoffs".
  const uint8_t handoffs = p.budget.max_handoffs;
  out += fmt::format("  providers   {} ({} handoff{})\n", fmt::join(provider_words(p.providers), " then "), handoffs,
                     handoffs == 1 ? "" : "s");
  for (const auto& c : p.commands) {
    std::vector<std::string> words{c.program};
    words.insert(words.end(), c.args.begin(), c.args.end());
    out += fmt::format("  {:<11} {}\n", c.id, fmt::join(words, " "));
  }
  out += fmt::format("  checks      {}\n", fmt::join(p.required_check_ids, ", "));
  std::vector<std::string> paths;
  for (const auto& a : p.allowed_paths) paths.push_back(a.kind == AllowedPathKind::Directory ? a.path + "/" : a.path);
  out += fmt::format("  may change  {}\n", fmt::join(paths, ", "));
  out += fmt::format("  tests       {}\n", fmt::join(intake.regression_test_paths, ", "));
  // Integer division drops the fraction, so a cap of 2500000 microusd shows as $2.
  out += fmt::format("  budget      attempt {}s, job {}s, cost cap ${}\n", p.budget.attempt_timeout_seconds,
                     p.budget.job_timeout_seconds, p.budget.max_cost_microusd / 1000000);
  for (const auto& b : backups) out += fmt::format("  kept        {}\n", escape_control_chars(display_path(b)));
  if (!dry_run) {
    out += "next:\n";
    for (const auto& step : next_steps) out += fmt::format("  {}\n", step);
  }
  return out;
}

}  // namespace

// Runs gh with the given limit and no stop request. A timeout keeps its own error, with the
// command added. Any other failure to run gh is reported as gh not being installed.
Result<uint64_t> enroll_github_repository_id(const std::string& repo, uint64_t limit_secs) {
  ChildCommand gh("gh");
  gh.args({"api", "repos/" + repo, "--jq", ".id"});
  auto run = run_tool_timed(gh, limit_secs, StopToken{});
  if (!run.ok()) {
    AppError error = std::move(run).error();
    if (error.payload<ToolTimedOut>() != nullptr) {
      return std::move(error).context(fmt::format("gh api repos/{} --jq .id", repo));
    }
    return std::move(error).context(
        fmt::format("gh is not installed ({}); maint enroll looks up the repository id with it", kGhDownload));
  }
  // What gh printed reaches the user's terminal in the error: line by line
  // through the control-character rule, so that it cannot drive the
  // terminal. After several lines the advice takes a line of its own.
  if (run->wait_status != 0) {
    // utf8_lossy and then trim: invalid bytes cannot reach the message, and a trailing newline
    // does not make one line look like several when one_line is decided.
    const std::string said = escape_control_chars_by_line(trim(utf8_lossy(run->err)));
    const std::string_view advice = "check the name and run `gh auth status`";
    const bool one_line = said.find('\n') == std::string::npos;
    return AppError(fmt::format("gh api repos/{} failed: {}{}{}", repo, said, one_line ? "; " : "\n", advice));
  }
  // Trimmed first so gh's trailing newline does not fail the parse. Anything the parse rejects
  // becomes an error quoting the escaped output.
  const std::string output(trim(utf8_lossy(run->out)));
  auto id = parse_u64_decimal_or_error(output);
  if (!id.ok()) {
    return std::move(id).error().context(
        fmt::format("gh returned no repository id for {}: {}", repo, escape_control_chars(output)));
  }
  return *id;
}

// The label appears verbatim in the label-creation line and in the run line.
std::vector<std::string> enroll_next_steps(std::string_view repo, std::string_view label) {
  return {
      fmt::format("quillhart up --repo {}", repo),
      fmt::format("gh label create {} --repo {}   # skip if the label exists", label, repo),
      fmt::format("quillhart maint run --repo {} --label {}   # after labelling an issue", repo, label),
  };
}

Status enroll_command_run(const EnrollArgs& args, CommandContext& ctx) {
  // The template path returns before configuration is loaded, so it needs no configuration.
  if (args.print_template) return print_template(args, ctx);

  QH_TRY_ASSIGN(config, load_config_for_command(ctx.data_home, ctx.cwd, ctx.env));
  const ProviderSettings settings = provider_settings_from_config(config.entries);
  QH_TRY_ASSIGN(providers, enroll_providers(args, settings));
  // One handoff per provider beyond the first, capped by the configured maximum. For example, 2
  // providers with a maximum of 3 give 1, and 1 provider gives 0. An empty list gives 0 rather
  // than wrapping below zero.
  const uint8_t default_handoffs =
      static_cast<uint8_t>(std::min<size_t>(providers.empty() ? 0 : providers.size() - 1, settings.max_handoffs));
  const uint8_t max_handoffs = args.max_handoffs.value_or(default_handoffs);
  // The cap is checked in whole dollars, before the conversion to microdollars below.
  if (args.max_cost_usd > 100) return AppError("--max-cost-usd is capped at 100 during the pilot");
  const std::string stamp = utc_stamp();
  // The default revision reuses the stamp later handed to maintenance_enroll, giving "enroll-"
  // followed by that stamp.
  const std::string revision = args.revision.value_or("enroll-" + stamp);

  // A missing --reproduce is parsed as an empty string, so its error comes from the JSON parse,
  // labelled --reproduce.
  QH_TRY_ASSIGN(reproduce, enroll_parse_command_json(args.reproduce.value_or("")).context("--reproduce"));
  std::vector<ParsedCheck> checks;
  for (const auto& value : args.checks) {
    QH_TRY_ASSIGN(check, parse_check(value));
    checks.push_back(std::move(check));
  }
  Intake intake{args.regression_tests, args.acceptance};
  if (intake.acceptance_criteria.empty()) intake.acceptance_criteria = {std::string(kDefaultAcceptance)};
  MaintenanceBudget budget;
  // Timeouts not given on the command line fall back to the configuration's provider and job
  // timeouts.
  budget.attempt_timeout_seconds = args.attempt_timeout.value_or(settings.provider_timeout_secs);
  budget.job_timeout_seconds = args.job_timeout.value_or(settings.job_timeout_secs);
  // Dollars to microdollars: 5 becomes 5000000. The repair limits below are fixed, and no option
  // sets them.
  budget.max_cost_microusd = args.max_cost_usd * 1000000;
  budget.max_code_repair_iterations = 2;
  budget.max_test_repair_iterations = 1;
  budget.max_review_repair_iterations = 1;
  budget.max_handoffs = max_handoffs;

  const std::string repo = args.repo.value_or("");
  // The repo name is validated before it is used in paths or in gh's "repos/<repo>" argument.
  QH_TRY_STATUS(maintenance_repository_validate(repo).context(fmt::format("--repo {}", repo)));
  std::vector<AllowedPath> allowed;
  for (const auto& value : args.allow_paths) {
    QH_TRY_ASSIGN(entry, enroll_parse_allow_path(value));
    allowed.push_back(std::move(entry));
  }
  // Every --regression-test must lie under some --allow-path. The check runs here for a pointed
  // message, before the intake validation that follows the gh lookup.
  for (const auto& test : intake.regression_test_paths) {
    if (!allowed_paths_cover(allowed, test)) {
      return AppError(fmt::format(
          "--regression-test {} is not inside any --allow-path (directories end with '/', e.g. --allow-path tests/)",
          test));
    }
  }
  // When the context has no environment reader, PATH is passed as absent to
  // maintenance_command_build.
  const std::optional<std::string> path_env = ctx.env ? ctx.env("PATH") : std::nullopt;
  const uint32_t default_timeout = std::min(budget.attempt_timeout_seconds, kCommandTimeoutCap);
  std::vector<MaintenanceCommand> commands;
  QH_TRY_ASSIGN(reproduce_command,
                maintenance_command_build(reproduce, "reproduce", path_env, default_timeout).context("--reproduce"));
  commands.push_back(std::move(reproduce_command));
  std::vector<std::string> required;
  for (const auto& check : checks) {
    // The id "reproduce" is taken: the --reproduce command is always stored under it, first in the
    // command list.
    if (check.id == "reproduce") {
      return AppError("--check reproduce=…: `reproduce` names the --reproduce command; pick another id");
    }
    // Duplicates are found by a linear scan of the ids accepted so far, so the second use of an id
    // fails.
    if (std::find(required.begin(), required.end(), check.id) != required.end()) {
      return AppError(fmt::format("--check {} is given twice", check.id));
    }
    QH_TRY_ASSIGN(command, maintenance_command_build(check.raw, check.id, path_env, default_timeout)
                               .context(fmt::format("--check {}", check.id)));
    commands.push_back(std::move(command));
    required.push_back(check.id);
  }
  // With no --check, the reproduction itself is the single required check.
  if (required.empty()) required = {"reproduce"};
  // Handoffs must be fewer than providers; e.g. 2 providers allow at most 1. With no provider at
  // all, even 0 fails here.
  if (max_handoffs >= providers.size()) {
    return AppError(fmt::format(
        "--max-handoffs {} needs a second provider; pass --provider claude --provider codex, or --max-handoffs 0",
        max_handoffs));
  }
  if (budget.job_timeout_seconds < budget.attempt_timeout_seconds) {
    return AppError(fmt::format(
        "the job timeout ({}s) must cover one attempt ({}s); raise --job-timeout or lower --attempt-timeout",
        budget.job_timeout_seconds, budget.attempt_timeout_seconds));
  }
  // Reached only after every option check above, and in a dry run too.
  QH_TRY_ASSIGN(repository_id, enroll_github_repository_id(repo, kEnrollGhLimitSecs));

  MaintenancePolicy policy;
  policy.revision = revision;
  policy.repository = {repository_id, repo};
  policy.allowed_paths = std::move(allowed);
  policy.commands = std::move(commands);
  policy.reproduction_ids = {"reproduce"};
  policy.required_check_ids = std::move(required);
  policy.providers = std::move(providers);
  policy.budget = budget;
  // Both documents are validated whole, after the piecemeal option checks.
  QH_TRY_STATUS(maintenance_policy_validate(policy).context("the policy is invalid"));
  QH_TRY_STATUS(
      maintenance_intake_validate(policy.allowed_paths, intake.regression_test_paths, intake.acceptance_criteria)
          .context("the intake is invalid"));
  std::vector<fs::path> backups;
  // Only a real run writes. args.force and the stamp go to maintenance_enroll, which returns the
  // paths of the files it kept.
  if (!args.dry_run) {
    QH_TRY_ASSIGN(kept, maintenance_enroll(policy, intake, ctx.data_home, args.force, stamp));
    backups = std::move(kept);
  }
  // Reported even in a dry run, where the directory may not exist yet.
  const fs::path dir = maintenance_repo_dir(ctx.data_home, repo);
  const std::vector<std::string> next_steps = enroll_next_steps(repo, args.label);
  // The keys of this outer object are snake_case, unlike the camelCase keys inside the policy and
  // intake documents.
  if (args.json) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& b : backups) kept.push_back(display_path(b));
    return print_pretty_json(ctx.out, {
                                          {"backups", std::move(kept)},
                                          {"directory", display_path(dir)},
                                          {"dry_run", args.dry_run},
                                          {"intake", intake_json_value(intake)},
                                          {"next_steps", next_steps},
                                          {"policy", policy_json_value(policy)},
                                          {"repo", repo},
                                          {"repository_id", repository_id},
                                          {"written", !args.dry_run},
                                      });
  }
  ctx.out << enrollment_text(repo, policy, intake, dir, backups, args.dry_run, next_steps);
  return ok_status();
}

}  // namespace qh

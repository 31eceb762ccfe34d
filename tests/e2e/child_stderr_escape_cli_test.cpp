// What a child program says on standard error, where quillhart passes it on
// in a message, keeps its lines and shows every control character as text:
// no carriage return, colour, terminal title or bell reaches the terminal
// or the records. For each such place, through the real binary, the program
// (curl, git or gh) fails one call with a hostile standard error (the
// failing-tool stand-in or the stand-in gh first on PATH), and the whole
// message the user gets (on standard error, in a record, or in an MCP tool's
// error) is compared. The hostile text holds a tab, trailing blanks and a
// blank line too, which only the rule for a child's lines changes, so a
// place without it fails even where the error line escapes again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automations/automation_records.h"
#include "support/automation_rows.h"
#include "support/control_bytes.h"
#include "support/conversation_rows.h"
#include "support/failing_tool.h"
#include "support/gh_standin.h"
#include "support/maint_journey.h"
#include "support/mcp_stdio_server.h"
#include "support/pr_fix_project.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts the failing-tool stand-in first on the sandbox's PATH as `program`:
// the calls matching `match` (every call when empty) print kHostileChildText
// on standard error and exit with `status`, after reading their standard
// input when `drain` is set; other calls reach the real program.
void fail_calls(Sandbox& sb, const std::string& program, const std::string& match, int status, bool drain = false) {
  const fs::path dir = sb.dir() / "failing";
  install_failing_tool(dir, {program, kHostileChildText, status, match, drain});
  if (!sb.env["PATH"].starts_with(dir.string() + ':'))
    sb.env["PATH"] = fmt::format("{}:{}", dir.string(), sb.env["PATH"]);
}

// What the user got, and the maintenance job it concerns (if any).
struct Seen {
  std::string message;
  std::string job;
};

// The failure a `maint run` of issue 7 of the enrolled octo/app recorded for
// its job, as `maint get` shows it, after `arrange` made a call fail.
Seen maint_run_failure(const std::function<void(MaintJourney&)>& arrange) {
  MaintJourney w;
  w.enroll();
  arrange(w);
  w.issue(7);
  const RunResult r = w.run({"--issue", "7"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string job = MaintJourney::job_id_of(r.out);
  if (job.empty()) return {fmt::format("no job in: {}{}", r.out, r.err), ""};
  const nlohmann::json got = w.job_json(job);
  if (!got.is_object() || !got["job"]["failure"]["detail"].is_string())
    return {fmt::format("no failure in: {}", got.dump()), job};
  return {got["job"]["failure"]["detail"].get<std::string>(), job};
}

// The same with the git calls matching `match` failing.
Seen maint_run_failure_by_git(const std::string& match) {
  return maint_run_failure([&match](MaintJourney& w) { fail_calls(w.sb_, "git", match, 128); });
}

// The same with the gh calls matching `match` failing.
Seen maint_run_failure_by_gh(const std::string& match) {
  return maint_run_failure(
      [&match](MaintJourney& w) { w.github_again({gh_call(match).stderr_text(kHostileChildText).exit(1)}); });
}

// What `quillhart pr fix 7` says on standard error after `arrange` made a
// call fail.
Seen pr_fix_failure(const std::function<void(Sandbox&, PrFixProject&)>& arrange) {
  Sandbox sb;
  PrFixProject project(sb);
  arrange(sb, project);
  RunOptions o;
  o.args = {"pr", "fix", "7"};
  o.env = project.install_agent("claude");
  o.cwd = project.project;
  return Seen{sb.run(std::move(o)).err, ""};
}

// Stand-in claude and codex for `quillhart do` in the project: claude plans
// the task for codex, which changes nothing. The variables that find them.
std::map<std::string, std::string> dot_agents(PrFixProject& project) {
  const nlohmann::json plan = {{"project", project.project.string()},
                               {"agent", "codex"},
                               {"prompt", "tidy the widget"},
                               {"done_when", "the widget is tidy"},
                               {"test_command", nullptr}};
  std::map<std::string, std::string> env = project.install_agent("claude", {{"STANDIN_RUN_RESULT", plan.dump()}});
  env.merge(project.install_agent("codex", {{"STANDIN_RUN_RESULT", "Nothing to change."}}));
  return env;
}

// `quillhart do` of one task in the project, with `more` arguments before it.
RunResult run_dot_task(Sandbox& sb, PrFixProject& project, const std::map<std::string, std::string>& agents,
                       const std::vector<std::string>& more = {}) {
  RunOptions o;
  o.args = {"do"};
  o.args.insert(o.args.end(), more.begin(), more.end());
  o.args.insert(o.args.end(), {"--brain", "claude", "--agent", "codex", "tidy", "the", "widget"});
  o.env = agents;
  o.cwd = project.project;
  o.timeout = 120s;
  return sb.run(std::move(o));
}

// One place that passes a child's standard error on, and how to make the
// child fail there.
struct Place {
  const char* name;
  // The message with {shown} for kHostileChildTextShown and {job} for the job id.
  std::string expected;
  std::function<Seen()> provoke;
};

TEST(ChildStderrEscape, EveryPlaceShowsTheLinesWithTheirControlCharactersEscaped) {
  // After a publishing step's own message, the job's failure adds the way on.
  const std::string published = "{shown}; the verified fix is kept, publish it with `quillhart maint retry {job}`";
  const std::vector<Place> places = {
      {"webhook delivery by curl", "quillhart: webhook delivery failed: {shown}\n",
       [] {
         Sandbox sb;
         fail_calls(sb, "curl", "", 22, /*drain=*/true);
         RunOptions o;
         o.args = {"mcp", "notify", "--url", "http://127.0.0.1:9/hook", "--secret-env", "HOOK_SECRET", "--test"};
         o.env = {{"HOOK_SECRET", "hook-secret-value"}};
         return Seen{sb.run(std::move(o)).err, ""};
       }},
      {"release source by curl", "quillhart: could not download http://127.0.0.1:9/releases/latest.json: {shown}\n",
       [] {
         Sandbox sb;
         fail_calls(sb, "curl", "", 7);
         return Seen{sb.run({"update", "--check", "--base-url", "http://127.0.0.1:9"}).err, ""};
       }},
      {"git preparing an automation run", "Git could not prepare this run: {shown}",
       [] {
         Sandbox sb;
         const fs::path project = fs::canonical(sb.work()) / "project";
         sb.git_init(project);
         const fs::path store_dir = make_store_dir(sb.data_home());
         fail_calls(sb, "git", "* worktree add *", 128);
         const AutomationRun run = queued_run(command_automation(project, "/bin/true"));
         {
           TaskStore store = open_test_store(store_dir);
           store_run(store, run);
         }
         LeasedWorker worker({"--quillhart-automation-worker", store_dir.string(), run.id}, sb.env, sb.work());
         EXPECT_EQ(worker.wait(120s), 0) << worker.output();
         TaskStore store = open_test_store(store_dir);
         return Seen{load_run(store, run.id).error.value_or("<no error>"), ""};
       }},
      {"task worktrees' git runner, for pr fix", "quillhart: Command failed (exit 128): {shown}\n",
       [] { return pr_fix_failure([](Sandbox& sb, PrFixProject&) { fail_calls(sb, "git", "*remote", 128); }); }},
      {"pull request by gh, for pr fix", "quillhart: Command failed (exit 1): {shown}\n",
       [] {
         return pr_fix_failure([](Sandbox&, PrFixProject& project) {
           project.gh.answer(gh_call("pr view 7 *").stderr_text(kHostileChildText).exit(1));
         });
       }},
      {"dot's task worktree, for do", "Got it. Thinking...\nquillhart: Command failed (exit 128): {shown}\n",
       [] {
         Sandbox sb;
         PrFixProject project(sb);
         const auto agents = dot_agents(project);
         fail_calls(sb, "git", "* worktree add *", 128);
         return Seen{run_dot_task(sb, project, agents).err, ""};
       }},
      {"task worktree diff, for the get_diff tool", "Command failed (exit 128): {shown}",
       [] {
         Sandbox sb;
         PrFixProject project(sb);
         const auto agents = dot_agents(project);
         const RunResult done = run_dot_task(sb, project, agents, {"--json"});
         const nlohmann::json report = nlohmann::json::parse(done.out, nullptr, false);
         if (!report.is_object() || !report["id"].is_string()) {
           return Seen{fmt::format("no task in: {}{}", done.out, done.err), ""};
         }
         fail_calls(sb, "git", "* worktree list *", 128);
         McpStdioServer server(sb, McpStdioOptions{{"--scope", "read"}, agents, std::nullopt, std::nullopt});
         const nlohmann::json result =
             server.call("get_diff", {{"project", project.project.string()}, {"task_id", report["id"]}});
         const nlohmann::json message = result.value("structuredContent", nlohmann::json::object())
                                            .value("error", nlohmann::json::object())
                                            .value("message", nlohmann::json());
         if (!message.is_string()) return Seen{fmt::format("no error in: {}", result.dump()), ""};
         return Seen{message.get<std::string>(), ""};
       }},
      {"maintenance gh runner",
       "quillhart: gh issue list --repo octo/app --label maintenance --state open --limit 20 --json number "
       "failed: {shown}\n",
       [] {
         MaintJourney w;
         w.enroll();
         w.gh_.answer(gh_call("issue list *").stderr_text(kHostileChildText).exit(1));
         return Seen{w.run().err, ""};
       }},
      {"maintenance clone by gh", "gh repo clone failed: {shown}",
       [] { return maint_run_failure_by_gh("repo clone *"); }},
      {"maintenance git runner", "git fetch origin main failed: {shown}",
       [] { return maint_run_failure_by_git("* fetch origin *"); }},
      {"maintenance workspace git", "git checkout -f origin/main failed: {shown}",
       [] { return maint_run_failure_by_git("* checkout -f *"); }},
      {"publishing by git push", fmt::format("git push failed: {}", published),
       [] { return maint_run_failure_by_git("* push *"); }},
      {"publishing by gh pr create", fmt::format("gh pr create failed: {}", published),
       [] { return maint_run_failure_by_gh("pr create *"); }},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    const Seen seen = place.provoke();
    EXPECT_EQ(seen.message, fmt::format(fmt::runtime(place.expected), fmt::arg("shown", kHostileChildTextShown),
                                        fmt::arg("job", seen.job)));
  }
}

}  // namespace
}  // namespace qh::test

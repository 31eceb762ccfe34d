// The engine tools in-process: the dispatch, the job tools for the caller's
// tenant only, maint_run_task with the stand-in gh, and the `maint run`
// children with their argv, environment, session, log and reaper.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "mcp_server/maint_tools/maint_run_child.h"
#include "mcp_server/maint_tools/engine_fixture.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t kMinuteMs = 60'000;

class EngineJobTools : public EngineToolsTest {
 protected:
  // gh answers issue 7 of octo/app as open and labelled.
  void issue_is_open(uint64_t issue = 7, std::string_view labels = R"([{"name": "Maintenance"}])") {
    gh_.answer(gh_call("issue view " + std::to_string(issue) + " --repo octo/app --json state,labels")
                   .stdout_text(fmt::format(R"({{"state": "OPEN", "labels": {}}})", labels)));
  }
  // `lstat` reports on a symlink itself, and the mask keeps only the permission and special bits.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(EngineJobTools, ForeignMalformedAndUnknownJobIdsAnswerAlike) {
  const std::string foreign = create_job("acme").job_id;
  // Covers another tenant's real job, a malformed id and a well-formed unknown id; all three must
  // give identical text.
  for (const std::string& id : {foreign, std::string("job-XYZ"), std::string("job-0123456789abcdef")}) {
    for (const char* tool : {"get_job", "cancel_job", "get_job_events", "get_evidence", "retry_job", "status"}) {
      EXPECT_EQ(error_text(call(tool, {{"job_id", id}})), "not_found: unknown job_id " + id) << tool;
    }
    EXPECT_EQ(error_text(call("maint_handoff", {{"job_id", id}, {"to_provider", "codex"}})),
              "not_found: unknown job_id " + id);
  }
  // The failed calls from the wrong tenant, cancel and retry among them, left the job unchanged.
  EXPECT_EQ(job(foreign, "acme").state, JobState::Queued);  // nothing changed for its owner
  EXPECT_EQ(answer(call("get_job", {{"job_id", foreign}}, principal("acme")))["job"]["job_id"], foreign);
}

TEST_F(EngineJobTools, WithoutAStoreJobToolsAnswerUnknownAndCreateNothing) {
  for (const char* tool : {"get_job", "cancel_job", "get_job_events", "retry_job", "get_evidence"}) {
    EXPECT_EQ(error_text(call(tool, {{"job_id", "job-0123456789ab"}})), "not_found: unknown job_id job-0123456789ab")
        << tool;
  }
  EXPECT_EQ(error_text(call("maint_handoff", {{"job_id", "job-0123456789ab"}, {"to_provider", "codex"}})),
            "not_found: unknown job_id job-0123456789ab");
  // Checks that a lookup that finds nothing does not create store directories.
  EXPECT_FALSE(fs::exists(home() / "maintenance-claims"));
}

TEST_F(EngineJobTools, DispatchStatusAndEvents) {
  // Calls `run_engine_tool` directly to test dispatch of a catalogued tool that has no engine
  // behind it.
  EXPECT_EQ(error_text(run_engine_tool(*mcp_find_tool("stop_run"), Json::object(), principal(), paths_)),
            "unsupported: stop_run is not available on this build yet");
  // A numeric `job_id` is treated as missing.
  EXPECT_EQ(error_text(call("status", {{"job_id", 7}})), "invalid_params: job_id is required");
  std::vector<std::string> ids;
  for (uint64_t issue = 1; issue <= 22; ++issue) ids.push_back(create_job("local", issue).job_id);
  const Json listed = answer(call("status", {{"repo", "nobody/else"}, {"state", "failed"}}));
  // The answer is one page of 20 out of 22 jobs, with a cursor for the rest.
  EXPECT_EQ(listed["jobs"].size(), 20u);
  EXPECT_FALSE(listed["next_cursor"].is_null());
  EXPECT_EQ(answer(call("status", {{"job_id", ids[0]}}))["job"]["job_id"], ids[0]);

  const std::string id = ids[0];
  struct Case {
    Json args;
    size_t events;
    Json next;
  };
  // The new job has one event, at seq 1. A limit of 0 is raised to 1, and a full page gives cursor
  // 1. String values are read as absent. `after_seq` 1 skips the only event.
  const Case cases[] = {
      {{{"limit", 0}}, 1, 1}, {{{"limit", 1}}, 1, 1}, {{{"limit", 10000}}, 1, nullptr},
      {{{"limit", "50"}}, 1, nullptr}, {{{"after_seq", "12"}}, 1, nullptr}, {{{"after_seq", 1}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["job_id"] = id;
    const Json got = answer(call("get_job_events", args));
    EXPECT_EQ(got["events"].size(), c.events) << c.args;
    EXPECT_EQ(got["next_after_seq"], c.next) << c.args;
    EXPECT_EQ(got["job_id"], id);
  }
  const Json first = answer(call("get_job_events", {{"job_id", id}}))["events"][0];
  EXPECT_EQ(first["kind"], "created");
  EXPECT_EQ(first["from"], nullptr);
  EXPECT_EQ(first["to"], "queued");
}

TEST_F(EngineJobTools, CancelAnswersTheJobAndItsCancellation) {
  const std::string id = create_job().job_id;
  const Json got = answer(call("cancel_job", {{"job_id", id}}));
  EXPECT_EQ(got["cancellation"], "cancelled");
  EXPECT_EQ(got["job"]["state"], "cancelled");
  // nlohmann's default object keeps keys sorted, so "cancellation" comes before "job" in the dump.
  EXPECT_TRUE(got.dump().starts_with(R"({"cancellation":)"));
  const Json again = answer(call("cancel_job", {{"job_id", id}}));  // a finished job stays as it is
  EXPECT_EQ(again["cancellation"], "cancelled");
  // A second cancel of a cancelled job does not touch its update time.
  EXPECT_EQ(again["job"]["updated_at_ms"], got["job"]["updated_at_ms"]);
}

TEST_F(EngineJobTools, RetryStartsAChildOnlyForRequeuedOrAbandonedJobs) {
  enroll();
  struct Case {
    std::string state;
    int64_t age_ms;
    std::string outcome;  // "started", the runner detail, or the error
    bool requeued;
  };
  // A failed job is requeued and started. A running job gives a conflict. A queued job 30 seconds
  // old is left alone, but one 5 minutes old counts as abandoned and is started without
  // requeueing. A completed job is only reported.
  const Case cases[] = {
      {"failed", kMinuteMs, "started", true},
      {"running", kMinuteMs,
       "conflict: the job is running and a running provider is never interrupted; cancel it or wait until it stops",
       false},
      {"queued", kMinuteMs / 2, "the job is queued; no run was started", false},
      {"queued", 5 * kMinuteMs, "started", false},
      {"completed", kMinuteMs, "the job is completed; no run was started", false},
  };
  // Each case gets its own issue number, so each creates a new job.
  uint64_t issue = 100;
  for (const auto& c : cases) {
    const std::string id = create_job("local", ++issue).job_id;
    // Backdating `updated_at_ms` sets the job's age for the case.
    set_job(id, c.state, clock_now_ms() - c.age_ms);
    const size_t runs_before = standin_runs();
    const EngineResult r = call("retry_job", {{"job_id", id}});
    if (c.outcome.starts_with("conflict")) {
      EXPECT_EQ(error_text(r), c.outcome);
      continue;
    }
    const Json got = answer(r);
    EXPECT_EQ(got["requeued"], c.requeued) << c.state;
    if (c.outcome == "started") {
      EXPECT_EQ(got["runner"]["detail"], "quillhart maint run started for this job") << c.state;
      // Waits for the child, since it is started without waiting.
      EXPECT_TRUE(wait_until([&] { return standin_runs() == runs_before + 1; }, std::chrono::seconds(20)));
      // Index 9 of the run argv ("maint", "run", "--repo", r, "--label", l, "--issue", n,
      // "--job-id", id, ...) is the job id.
      EXPECT_EQ(standin_calls().back()[9], id);
    } else {
      EXPECT_EQ(got["runner"], (Json{{"detail", c.outcome}, {"started", false}})) << c.state;
    }
  }
  // A job whose repository is not enrolled.
  const std::string stray = create_job("local", 300, "other/repo").job_id;
  EXPECT_EQ(error_text(call("retry_job", {{"job_id", stray}})),
            "invalid_params: other/repo is not enrolled on this machine; its owner enrolls it first (`quillhart up "
            "--repo other/repo`)");
}

TEST_F(EngineJobTools, HandoffNeedsAProviderOrderCapableEngine) {
  enroll();
  const std::string id = create_job().job_id;
  set_job(id, "failed", clock_now_ms());
  // No help file has been written, so the probe finds no provider-order flag and the handoff
  // changes nothing.
  EXPECT_EQ(error_text(call("maint_handoff", {{"job_id", id}, {"to_provider", "codex"}})),
            "unsupported: maint_handoff cannot move a job to codex on this engine build: `quillhart maint run` has "
            "no --provider-order, so nothing was changed. Use retry_job to restart the job with its policy's "
            "providers");
  // The job is still failed, as the refusal text says.
  EXPECT_EQ(job(id).state, JobState::Failed);
  // The probe was made once.
  EXPECT_EQ(standin_probes(), 1u);

  // The answer is remembered: a capable engine needs another executable path.
  fs::copy_file(*paths_.own_executable, tmp_ / "bin" / "capable");
  // The probe answer is cached per executable path, so a new path gets a new probe.
  paths_.own_executable = tmp_ / "bin" / "capable";
  standin_write("help", "Usage: quillhart maint run ... --provider-order <names>\n");
  const Json got = answer(call("maint_handoff", {{"job_id", id}, {"to_provider", "codex"}}));
  EXPECT_EQ(got["deprecated"], "maint_handoff is retry_job with provider_order [to_provider]");
  EXPECT_EQ(got["requeued"], true);
  EXPECT_EQ(got["runner"]["started"], true);
  ASSERT_TRUE(wait_until([&] { return standin_runs() == 1; }, std::chrono::seconds(20)));
  for (const auto& c : standin_calls()) {
    // Skips probe calls and checks that each real run ends with the requested order.
    if (c[2] != "--help") {
      EXPECT_EQ(std::vector<std::string>(c.end() - 2, c.end()),
                (std::vector<std::string>{"--provider-order", "codex"}));
    }
  }
}

TEST_F(EngineJobTools, ProbeRunsOnceForConcurrentFirstAsksAndForgetsFailures) {
  standin_write("help", "--provider-order\n");
  // Two first callers at once must share a single probe.
  std::thread a([&] { EXPECT_TRUE(maint_run_supports_provider_order(paths_)); });
  std::thread b([&] { EXPECT_TRUE(maint_run_supports_provider_order(paths_)); });
  a.join();
  b.join();
  EXPECT_TRUE(maint_run_supports_provider_order(paths_));
  // The later call used the cached yes, so the count is still one.
  EXPECT_EQ(standin_probes(), 1u);

  fs::copy_file(*paths_.own_executable, tmp_ / "bin" / "hangs");
  paths_.own_executable = tmp_ / "bin" / "hangs";
  // Saved so the normal limit can be restored below.
  const uint64_t usual_limit = paths_.limits.probe_timeout_secs;
  paths_.limits.probe_timeout_secs = 1;
  // With this file present and a one-second limit, both probes below time out and return false.
  standin_write("help-hang", "");
  EXPECT_FALSE(maint_run_supports_provider_order(paths_));
  EXPECT_FALSE(maint_run_supports_provider_order(paths_));
  // 1 + 2 = 3, because each timed-out probe was repeated instead of cached.
  EXPECT_EQ(standin_probes(), 3u);  // a timed-out probe is asked again
  fs::remove(standin("help-hang"));
  paths_.limits.probe_timeout_secs = usual_limit;
  EXPECT_TRUE(maint_run_supports_provider_order(paths_));
  EXPECT_TRUE(maint_run_supports_provider_order(paths_));
  // Only one more probe, because a success is cached.
  EXPECT_EQ(standin_probes(), 4u);
  paths_.own_executable = tmp_ / "bin" / "missing";
  // A missing executable answers false instead of failing.
  EXPECT_FALSE(maint_run_supports_provider_order(paths_));
}

TEST_F(EngineJobTools, RunTaskStartsTheChildInItsOwnSessionWithItsLog) {
  ScopedEnv token("QUILLHART_MCP_TOKEN", "secret");
  enroll();
  issue_is_open();
  standin_write("lines", "child says hello\n");
  // The repo and label are given in mixed case; the child's argv below gets them in lower case.
  const Json got = answer(call("maint_run_task", {{"repo", "OCTO/app"}, {"issue", 7}, {"label", "MAINTENANCE"}}));
  EXPECT_EQ(got["created"], true);
  EXPECT_EQ(got["runner"], (Json{{"detail", "quillhart maint run started for this job"}, {"started", true}}));
  const std::string id = got["job"]["job_id"];
  EXPECT_EQ(got["job"]["repository"], "octo/app");
  EXPECT_EQ(got["job"]["branch"], "quillhart/issue-7");
  // The local tenant's jobs are created by the local operator.
  EXPECT_EQ(got["job"]["created_by"], "local-operator");
  const fs::path log = home() / "maintenance-runs" / (id + ".log");
  ASSERT_TRUE(wait_until([&] { return read_all(log).find("child says hello") != std::string::npos; },
                         std::chrono::seconds(20)));
  // The runs directory and the log are private to the owner.
  EXPECT_EQ(mode_of(home() / "maintenance-runs"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);
  ASSERT_EQ(standin_calls().size(), 1u);  // no provider order: no probe
  EXPECT_EQ(standin_calls()[0], (std::vector<std::string>{"maint", "run", "--repo", "octo/app", "--label",
                                                          "maintenance", "--issue", "7", "--job-id", id, "--json"}));
  const auto env = standin_env()[0];
  // The caller's token variable is not passed on to the child.
  EXPECT_EQ(std::count(env.begin(), env.end(), "QUILLHART_MCP_TOKEN"), 0);
  // The engine adds the home and job variables after the inherited environment.
  EXPECT_EQ(env[env.size() - 2], "QUILLHART_HOME=" + home().string());
  EXPECT_EQ(env.back(), "QUILLHART_MCP_JOB=" + id);
  std::ifstream sessions(standin("sessions"));
  std::string pid, sid;
  sessions >> pid >> sid;
  // The child calls setsid, so its pid equals its session id.
  EXPECT_EQ(pid, sid);  // a session leader
  EXPECT_EQ(gh_.calls()[0], (std::vector<std::string>{"issue", "view", "7", "--repo", "octo/app", "--json",
                                                       "state,labels"}));
}

TEST_F(EngineJobTools, TheReaperFailsAnUntouchedJobAndTwoChildrenShareOneLog) {
  enroll();
  issue_is_open();
  standin_write("lines", "first line\nfatal: no such repository\n");
  standin_write("exit", "3");
  const std::string id = answer(call("maint_run_task", {{"repo", "octo/app"}, {"issue", 7}}))["job"]["job_id"];
  // The child exits 3 without touching the job, so the reaper fails the job from the queued state.
  ASSERT_TRUE(wait_left_queued(id));
  const JobRecord failed = job(id);
  EXPECT_EQ(failed.state, JobState::Failed);
  // The failure detail takes the last log line.
  EXPECT_EQ(failed.failure->detail, "the runner exited with 3 before it started the job: fatal: no such repository");

  fs::remove(standin("exit"));
  standin_write("signal", "KILL");
  // The retry requeues the failed job and starts a second child that is killed by a signal.
  const Json retried = answer(call("retry_job", {{"job_id", id}}));
  EXPECT_EQ(retried["requeued"], true);
  ASSERT_TRUE(wait_until([&] { return job(id).state != JobState::Queued; }, std::chrono::seconds(20)));
  EXPECT_EQ(job(id).failure->detail, "the runner exited with a signal before it started the job: fatal: no such "
                                     "repository");
  const std::string log = read_all(home() / "maintenance-runs" / (id + ".log"));
  // The second child appends to the first child's log instead of truncating it.
  EXPECT_EQ(log, "first line\nfatal: no such repository\nfirst line\nfatal: no such repository\n");
}

TEST_F(EngineJobTools, RunTaskRefusals) {
  enroll();
  issue_is_open();
  // Issues 8 to 11 fail in different ways: closed, not exactly labelled, gh error, and non-JSON
  // output.
  gh_.answer(gh_call("issue view 8 *").stdout_text(R"({"state": "CLOSED", "labels": []})"));
  gh_.answer(gh_call("issue view 9 *").stdout_text(R"({"state": "open", "labels": [{"name": "maintenance-x"}]})"));
  gh_.answer(gh_call("issue view 10 *").stderr_text("GraphQL: Could not resolve\n").exit(1));
  gh_.answer(gh_call("issue view 11 *").stdout_text("not json"));
  struct Case {
    Json args;
    std::string tenant;
    std::string error;
  };
  // Each case is refused before a job is written. A string issue counts as absent, a null
  // idempotency key counts as present, and the other tenant may not file issues from a prompt.
  const Case cases[] = {
      {{{"issue", 7}}, "local", "invalid_params: repo is required"},
      {{{"repo", "nobody/here"}, {"issue", 7}}, "local",
       "invalid_params: nobody/here is not enrolled on this machine; its owner enrolls it first (`quillhart up "
       "--repo nobody/here`)"},
      {{{"repo", "octo/app"}, {"issue", 7}, {"label", "enhancement"}}, "local",
       "invalid_params: label enhancement is not octo/app's admission label (maintenance)"},
      {{{"repo", "octo/app"}, {"issue", 7}, {"provider_order", {"goose"}}}, "local",
       "invalid_params: provider_order: goose is not in octo/app's policy (claude, codex)"},
      {{{"repo", "octo/app"}, {"issue", 12}, {"prompt", "x"}}, "local",
       "invalid_params: pass exactly one of issue or prompt"},
      {{{"repo", "octo/app"}, {"issue", "12"}}, "local", "invalid_params: pass exactly one of issue or prompt"},
      {{{"repo", "octo/app"}, {"prompt", "fix it"}}, "acme",
       "denied: only the machine owner may create issues; pass issue"},
      {{{"repo", "octo/app"}, {"prompt", "fix it"}, {"idempotency_key", nullptr}}, "local",
       "invalid_params: idempotency_key needs issue: creating an issue from prompt is not idempotent"},
      {{{"repo", "octo/app"}, {"issue", 8}}, "local", "invalid_params: issue #8 is closed"},
      {{{"repo", "octo/app"}, {"issue", 9}}, "local",
       "invalid_params: issue #9 does not carry the maintenance label; a collaborator with triage access adds it"},
      {{{"repo", "octo/app"}, {"issue", 10}}, "local",
       "not_found: issue #10 of octo/app could not be read: GraphQL: Could not resolve"},
      {{{"repo", "octo/app"}, {"issue", 11}}, "local",
       "not_found: issue #11 of octo/app could not be read: gh returned something other than JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call("maint_run_task", c.args, principal(c.tenant))), c.error) << c.args;
  EXPECT_FALSE(fs::exists(home() / "maintenance-claims"));  // no refusal wrote a job
  // No refusal started a child or probe.
  EXPECT_EQ(standin_calls().size(), 0u);
}

TEST_F(EngineJobTools, RunTaskFromAPromptFilesTheIssueFirst) {
  enroll();
  gh_.answer(gh_call("issue create *").stdout_text("https://github.com/octo/app/issues/123\n"));
  issue_is_open(123);
  // The non-string label is ignored and the policy label is used; this is not refused.
  const Json got = answer(call("maint_run_task", {{"repo", "octo/app"}, {"prompt", "Fix crash\r\nDetails"},
                                                  {"provider_order", Json::array()}, {"label", 5}}));
  // The job uses the number parsed from the URL that `issue create` printed.
  EXPECT_EQ(got["job"]["issue_number"], 123);
  const auto create = gh_.calls()[0];  // the body's line break ends the stand-in's record
  EXPECT_EQ(std::vector<std::string>(create.begin(), create.begin() + 7),
            (std::vector<std::string>{"issue", "create", "--repo", "octo/app", "--title", "Fix crash", "--body"}));
  // An empty provider order still asks the probe, which says no here.
  EXPECT_EQ(got["runner"]["detail"], "this engine build has no `maint run --provider-order`; the run was not started");
  // Because the probe said no, the created job is failed instead of left queued.
  EXPECT_EQ(got["job"]["state"], "failed");
}

TEST_F(EngineJobTools, OneIdempotencyKeyMakesOneJobAndOneChild) {
  enroll();
  issue_is_open();
  const Json args = {{"repo", "octo/app"}, {"issue", 7}, {"idempotency_key", "chat-1"}};
  // Eight threads send the same request at once.
  std::vector<Json> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = answer(call("maint_run_task", args)); });
  }
  for (auto& t : threads) t.join();
  size_t created = 0;
  for (const auto& a : answers) {
    // Exactly one answer may report creation; all of them must name the same job.
    created += a["created"] == true;
    EXPECT_EQ(a["job"]["job_id"], answers[0]["job"]["job_id"]);
    if (a["created"] == false) {
      EXPECT_EQ(a["runner"], (Json{{"detail", "an existing job for this request was returned; no second run was "
                                              "started"},
                                   {"started", false}}));
    }
  }
  EXPECT_EQ(created, 1u);
  // Only one child runs for the one job.
  ASSERT_TRUE(wait_until([&] { return standin_runs() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(answer(call("maint_run_task", args))["created"], false);
  issue_is_open(8);
  // Reusing the key for another issue is refused, not mapped to the old job.
  EXPECT_EQ(error_text(call("maint_run_task", {{"repo", "octo/app"}, {"issue", 8}, {"idempotency_key", "chat-1"}})),
            "conflict: idempotency_key already names " + answers[0]["job"]["job_id"].get<std::string>() +
                ", a job for another repository or issue; use a new key");
}

TEST_F(EngineJobTools, ALinkedRunsDirectoryOrLogIsNeverFollowed) {
  enroll();
  issue_is_open();
  fs::create_directories(tmp_ / "elsewhere");
  // The runs directory is a symlink, which must make the start fail.
  fs::create_symlink(tmp_ / "elsewhere", home() / "maintenance-runs");
  const Json got = answer(call("maint_run_task", {{"repo", "octo/app"}, {"issue", 7}}));
  EXPECT_EQ(got["runner"]["started"], false);
  EXPECT_TRUE(got["runner"]["detail"].get<std::string>().starts_with("the runner could not start: ")) << got;
  EXPECT_EQ(job(got["job"]["job_id"]).state, JobState::Failed);
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));

  fs::remove(home() / "maintenance-runs");
  fs::create_directories(home() / "maintenance-runs");
  const JobRecord next = create_job("local", 8);
  // Now the directory is real but the job's log is a symlink to a file that does not exist yet.
  fs::create_symlink(tmp_ / "elsewhere" / "target.log", home() / "maintenance-runs" / (next.job_id + ".log"));
  MaintRunLaunch launch{"octo/app", "maintenance", next.job_id, "local", 8, std::nullopt};
  // Calls the launcher directly with the job already in the store, so only the log check can stop
  // it.
  const Json runner = start_maint_run_child(paths_, launch);
  EXPECT_EQ(runner["started"], false);
  // The link target was never created, so the log was not opened through the link.
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "target.log"));
  EXPECT_EQ(job(next.job_id).state, JobState::Failed);
  // The refusal happens before any child is started.
  EXPECT_EQ(standin_runs(), 0u);
}

}  // namespace
}  // namespace qh::test

#pragma once
// A maintenance job ready for the driver: a real git repository with a bug
// (src/app.txt says "broken"), a reproduction program that fails until the
// file says "fixed", a unit check, stand-in claude and codex programs driven
// by a settings file, a job admitted in a fresh job store, and the run's
// context. The evidence and publishing steps are doubles that record a
// fixed reference and pull request.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "maintenance/job/job_driver.h"
#include "maintenance/job_store/job_attempts.h"
#include "maintenance/job_store/job_store_fixture.h"
#include "maintenance/job_store/maintenance_claims.h"
#include "maintenance/policy/policy_fixture.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"

namespace qh::test {

// The whole content of a file ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& p) {
  // The stream is opened in binary mode so no newline translation happens. If the file cannot be
  // opened, the stream is in a failed state and the iterator range reads nothing.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits, in short polls, until the file exists and is not empty.
inline bool file_appears(const std::filesystem::path& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The deadline comes from the steady clock, so changes to the wall clock neither shorten nor
  // stretch the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    // Both calls use their error_code forms, so polling never throws if the file is missing or
    // vanishes between the two checks. Requiring a size above zero waits until a writer has put
    // bytes in the file, not just created it.
    if (std::filesystem::exists(p, ec) && std::filesystem::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Evidence and publishing as the next steps will do them, reduced to what
// the driver relies on.
class PublishDouble : public JobPublishSteps {
 public:
  // Records the call and the fix head, and reads the job's current provider from the store while
  // the run is still open. If evidence_failure is set, it stops there. Otherwise it moves the job
  // to EvidenceGenerating, marks the claimed attempt Succeeded, and records evidence under fixed
  // values.
  StepOutcome evidence(MaintenanceRunContext& ctx, JobRunState& run, const JobFixRuns& fix) override {
    ++evidence_calls;
    fix_head = fix.head_sha;
    // provider_while_running is set only when the lookup succeeds and finds a job; otherwise it
    // keeps its earlier value.
    if (auto job = job_store_get_checked(*ctx.store, ctx.lease.tenant_id, ctx.job_id); job.ok() && *job) {
      provider_while_running = (*job)->current_provider;
    }
    // Stopping here comes before the transition and before the attempt result is written, so the
    // job never reaches EvidenceGenerating from this double.
    if (evidence_failure) return step_stop(*evidence_failure);
    JobTransition t;
    t.event_detail = "writing the evidence";
    // Either QH_TRY_STATUS returns its error from the step at once, so a failed transition leaves
    // the attempt result unwritten.
    QH_TRY_STATUS(maintenance_job_transition(ctx, run, JobState::EvidenceGenerating, t));
    QH_TRY_STATUS(maintenance_attempt_set_result(ctx.claims_db(), *run.claim_key, ctx.job_id, run.attempt_number,
                                                 MaintenanceAttemptResult::Succeeded));
    // The attempt is marked closed in the run state only after its Succeeded result is stored.
    run.attempt_open = false;
    // The reference always names attempt-1, and the digest is of the literal "evidence", so tests
    // compare against known values rather than real evidence files.
    run.evidence = RecordedEvidence{"maintenance-evidence/" + ctx.job_id + "/attempt-1", sha256_hex("evidence")};
    return step_continue();
  }
  // Records base and head and sets a fixed pull request address; the store is not touched.
  StepOutcome publish(MaintenanceRunContext&, JobRunState& run, std::string_view base,
                      std::string_view head) override {
    ++publish_calls;
    published_base = std::string(base);
    published_head = std::string(head);
    run.pr_url = "https://github.com/octo/app/pull/9";
    return step_continue();
  }

  // These counters let tests assert that each step ran once or not at all.
  int evidence_calls = 0;
  int publish_calls = 0;
  std::string fix_head;
  std::optional<std::string> provider_while_running;
  std::string published_base;
  std::string published_head;
  // Set before drive() to make the evidence step stop with this failure.
  std::optional<StepFailure> evidence_failure;
};

class DriverTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    namespace fs = std::filesystem;
    // The sandbox path is resolved with canonical, so lane executables and pinned command paths
    // are free of symlinks in their parent directories.
    bin_ = fs::canonical(sb_.dir().path()) / "bin";
    fs::create_directories(bin_);
    for (const char* agent : {"claude", "codex"}) {
      fs::create_symlink(fixtures_dir() / "bin" / "agent-standin", bin_ / agent);
    }
    // The reproduction exits 0 only once src/app.txt contains "fixed". At the base commit the file
    // says "broken", so the reproduction fails there.
    write_program("repro", "if grep -q fixed src/app.txt; then echo reproduction passes; exit 0; fi\n"
                           "echo 'bug: app is broken'; exit 1\n");
    write_program("unit", "echo unit ok\n");
    settings_ = sb_.dir().path() / "standin.conf";
    write_file(settings_, "");
    // The environment holders are fixture members, so the variables stay set for the whole test.
    config_env_.emplace("STANDIN_CONFIG", settings_.string());
    turn_env_.emplace("STANDIN_TURN_FILE", (sb_.dir().path() / "turns").string());

    repo_ = sb_.work();
    sb_.git_init(repo_);
    fs::create_directories(repo_ / "src");
    fs::create_directories(repo_ / "tests");
    fs::create_directories(repo_ / "docs");
    write_file(repo_ / "src" / "app.txt", "broken\n");
    write_file(repo_ / "tests" / "check.txt", "app must say fixed\n");
    write_file(repo_ / "docs" / "guide.txt", "guide\n");
    sb_.git({"add", "-A"}, repo_);
    sb_.git({"commit", "-q", "-m", "the bug"}, repo_);
    // base_ is the commit that holds the bug; admit() uses it as the contract's base_sha.
    base_ = git_head();

    policy_ = sample_policy();
    // Only the src directory and the single check file are admitted. docs/guide.txt is committed
    // but lies outside both.
    policy_.allowed_paths = {{"src", AllowedPathKind::Directory}, {"tests/check.txt", AllowedPathKind::File}};
    policy_.commands = {{"reproduce", (bin_ / "repro").string(), {}, ".", 60},
                        {"unit", (bin_ / "unit").string(), {}, ".", 60}};
    // Listing two providers also allows one handoff, through set_providers().
    set_providers({PolicyProvider::Claude, PolicyProvider::Codex});
  }

  // Adds a shell shebang and marks the file executable (0755), so the pinned command can run it
  // directly.
  void write_program(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\n" + body);
    ::chmod((bin_ / name).c_str(), 0755);
  }

  // trunc makes each write replace the whole earlier content.
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  // Settings of the stand-in agents (NAME=value lines).
  void standin(const std::map<std::string, std::string>& settings) {
    // std::map iterates in key order, so the file's lines always come out sorted by setting name.
    std::string text;
    for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
    write_file(settings_, text);
  }

  // A script the stand-in runs in the workspace during its turn.
  std::string script(const std::string& name, const std::string& body) {
    // Scripts live in the sandbox directory, outside the work repository, so they do not show up
    // as changes in the worktree.
    const auto path = sb_.dir().path() / (name + ".sh");
    write_file(path, body);
    return path.string();
  }

  void set_providers(std::vector<PolicyProvider> providers) {
    policy_.providers = std::move(providers);
    // One handoff is allowed only when there is more than one provider. For example, {Claude,
    // Codex} gives 1 and {Codex} gives 0.
    policy_.budget.max_handoffs = policy_.providers.size() > 1 ? 1 : 0;
  }

  // The rev-parse output ends in a newline, which trim_nl strips so the sha compares equal to shas
  // from elsewhere.
  std::string git_head() { return std::string(trim_nl(sb_.git({"rev-parse", "HEAD"}, repo_))); }
  static std::string trim_nl(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // An admitted job and the context the driver receives.
  void admit() {
    // The contract is rebuilt from the current policy_ on every admit().
    contract_ = sample_contract(policy_);
    contract_.base_sha = base_;
    contract_.regression_test_paths = {"tests/check.txt"};
    // An id missing from the policy yields a default-constructed MaintenanceCommand rather than an
    // error.
    const auto by_id = [&](const std::string& id) {
      for (const auto& c : policy_.commands) {
        if (c.id == id) return c;
      }
      return MaintenanceCommand{};
    };
    // front() requires the policy to name at least one reproduction id.
    contract_.reproduction = by_id(policy_.reproduction_ids.front());
    contract_.checks.clear();
    for (const auto& id : policy_.required_check_ids) contract_.checks.push_back(by_id(id));
    job_ = create();
    lease_ = lease(job_);
    // A failed ASSERT here returns only from admit(), not from the calling test.
    auto moved = job_store_transition_job(store(), lease_, JobState::Admitted, JobTransition{}, kT0);
    ASSERT_TRUE(moved.ok()) << moved.error().to_string();
    // ctx_ is reset first, so a second admit() does not append lanes to those of an earlier one.
    ctx_ = MaintenanceRunContext{};
    for (PolicyProvider p : policy_.providers) {
      ProviderLane lane;
      // Lanes follow the policy's provider order. Each lane's executable is the bin_ symlink named
      // by agent_kind_name.
      lane.agent = p == PolicyProvider::Claude ? AgentKind::Claude : AgentKind::Codex;
      lane.executable = bin_ / std::string(agent_kind_name(lane.agent));
      lane.installation = std::string(agent_kind_name(lane.agent)) + " 1.2.3";
      // Every lane reports installed, flags accepted and signed in, with no limit time.
      lane.readiness = [agent = lane.agent] {
        return std::optional<ProviderReadiness>(ProviderReadiness{agent, true, true, true, std::nullopt});
      };
      ctx_.provider_lanes.push_back(std::move(lane));
    }
    ctx_.lease = lease_;
    ctx_.store = &store();
    ctx_.job_id = job_.job_id;
    ctx_.data_home = home();
    ctx_.workspace = repo_;
    ctx_.branch = "quillhart/issue-7";
    ctx_.evidence_dir = home() / "maintenance-evidence" / job_.job_id;
    ctx_.actor = "octocat";
    ctx_.policy = policy_;
    ctx_.contract = contract_;
    ctx_.started_at_ms = kT0;
  }

  // The driver is always given "main" as the base branch.
  Result<JobRunResult> drive() { return run_maintenance_job(ctx_, "main", publish_); }

  // Drives and expects a recorded end.
  JobRunResult drive_ok() {
    // On error the failure is recorded and a default JobRunResult is returned, so the test can go
    // on to inspect state.
    auto r = drive();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : JobRunResult{};
  }

  std::vector<JobAttemptRow> attempts() {
    // Attempts are listed under the "local" tenant.
    auto rows = job_store_list_attempts(store(), "local", job_.job_id);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<JobAttemptRow>{};
  }

  // "name status detail" for each step.
  static std::vector<std::string> step_lines(const std::vector<JobStep>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) {
      // Any status other than Pass or Fail prints as "skip".
      const char* status = s.status == JobStepStatus::Pass ? "pass" : s.status == JobStepStatus::Fail ? "fail" : "skip";
      out.push_back(s.name + " " + status + " " + s.detail);
    }
    return out;
  }

  // The states the job's transition events reached, in order.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : events(job_)) {
      // Only transition events that carry a target state count; notes and other kinds are skipped.
      if (e.kind == JobEventKind::Transition && e.to_state) out.emplace_back(job_state_display(*e.to_state));
    }
    return out;
  }

  Sandbox sb_;
  std::filesystem::path bin_;
  std::filesystem::path settings_;
  std::filesystem::path repo_;
  std::optional<ScopedEnv> config_env_;
  std::optional<ScopedEnv> turn_env_;
  std::string base_;
  MaintenancePolicy policy_;
  MaintenanceContract contract_;
  JobRecord job_;
  JobLease lease_;
  MaintenanceRunContext ctx_;
  PublishDouble publish_;
};

}  // namespace qh::test

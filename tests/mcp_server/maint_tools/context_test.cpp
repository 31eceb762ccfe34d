// What every engine tool shares: the argument readers, the mapping of job
// store failures, the enrollment lookup, the provider-order check and the
// `gh` runner.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "maintenance/job_store/job_model.h"
#include "mcp_server/maint_tools/context.h"
#include "mcp_server/maint_tools/engine_fixture.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

// Tests the helpers shared by the engine tools. The argument readers turn loosely typed JSON
// arguments into counts, sequence numbers, flags, required strings and provider lists, falling
// back to defaults where a value is wrong. Job store errors are mapped to tool error codes and
// messages. The enrollment lookup finds a repository's policy in the home directory and checks it.
// A provider order is checked against the policy's provider list. The `gh` runner turns exit
// codes, stderr, timeouts and start failures into short messages. The fixture supplies the home
// directory, enrollments and scripted `gh` answers.
TEST(EngineArgs, CountsSequencesFlagsAndRequiredText) {
  struct Case {
    Json value;
    uint64_t count;  // default 100, maximum 500
    uint64_t seq;
  };
  // The count is clamped to 1..max: 0 gives 1 and 10000 gives 500. Negatives, numeric strings,
  // fractions and null give the default. The sequence number has no cap but falls back to 0 for
  // the same bad inputs.
  const Case cases[] = {
      {0, 1, 0}, {10000, 500, 10000}, {-3, 100, 0}, {"50", 100, 0}, {2.5, 100, 0}, {nullptr, 100, 0}, {42, 42, 42},
      {"12", 100, 0},
  };
  for (const auto& c : cases) {
    const Json args = {{"n", c.value}};
    EXPECT_EQ(engine_optional_count(args, "n", 100, 500), c.count) << c.value;
    EXPECT_EQ(engine_optional_seq(args, "n"), c.seq) << c.value;
  }
  EXPECT_EQ(engine_optional_count(Json::array({1}), "n", 20, 100), 20u);  // not an object: no members
  EXPECT_TRUE(engine_optional_flag({{"probe", true}}, "probe"));
  // Only a JSON `true` counts; the string `yes` is false.
  EXPECT_FALSE(engine_optional_flag({{"probe", "yes"}}, "probe"));
  // Null, an empty string and a non-string value all produce the same InvalidParams refusal.
  for (const Json& bad : {Json(), Json(""), Json(7)}) {
    auto r = engine_required_text({{"repo", bad}}, "repo");
    ASSERT_EQ(r.index(), 1u) << bad;
    EXPECT_EQ(std::get<ControlError>(r).message, "repo is required");
    EXPECT_EQ(std::get<ControlError>(r).code, ControlErrorCode::InvalidParams);
  }
  EXPECT_EQ(std::get<std::string>(engine_required_text({{"repo", "a/b"}}, "repo")), "a/b");
}

TEST(EngineArgs, StoreRefusalsMapToToolErrors) {
  struct Case {
    JobStoreError error;
    std::optional<std::string_view> job_id;
    ControlErrorCode code;
    std::string message;
  };
  // A tenant mismatch maps to NotFound with the same message as an unknown job, and a missing job
  // id is shown as `(none)`. Lease, state and idempotency refusals map to Conflict with text that
  // names the states or limits involved.
  const Case cases[] = {
      {{JobStoreError::NotFound{}}, "job-abc", ControlErrorCode::NotFound, "unknown job_id job-abc"},
      {{JobStoreError::TenantMismatch{}}, std::nullopt, ControlErrorCode::NotFound, "unknown job_id (none)"},
      {{JobStoreError::IdempotencyConflict{"job-0123456789ab"}}, std::nullopt, ControlErrorCode::Conflict,
       "idempotency_key already names job-0123456789ab, a job for another repository or issue; use a new key"},
      {{JobStoreError::InvalidTransition{JobState::Completed, JobState::Queued}}, "j", ControlErrorCode::Conflict,
       "a job cannot move from completed to queued"},
      {{JobStoreError::LeaseHeld{}}, "j", ControlErrorCode::Conflict, "another process is working on this job"},
      {{JobStoreError::LeaseLost{}}, "j", ControlErrorCode::Conflict,
       "the job changed while this call ran; read it again"},
      {{JobStoreError::Running{}}, "j", ControlErrorCode::Conflict,
       "the job is running and a running provider is never interrupted; cancel it or wait until it stops"},
      {{JobStoreError::RetryLimit{5}}, "j", ControlErrorCode::Conflict, "the job reached its retry limit of 5 attempts"},
      {{JobStoreError::NotActionable{JobState::WaitingForProvider}}, "j", ControlErrorCode::Conflict,
       "the job is waiting_for_provider; nothing to do"},
  };
  for (const auto& c : cases) {
    const ControlError e = job_store_error_to_tool_error(job_store_error(c.error), c.job_id);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  // Any other store error becomes Internal, prefixed `job store: `, with its context placed before
  // its cause.
  const ControlError other = job_store_error_to_tool_error(AppError("disk I/O error").context("cannot read"), "j");
  EXPECT_EQ(other.code, ControlErrorCode::Internal);
  EXPECT_EQ(other.message, "job store: cannot read: disk I/O error");
}

class EngineContext : public EngineToolsTest {
 protected:
  // Flattens the lookup result into one comparable string: `code: message` for an error, `not
  // enrolled`, or the record's repository, id, policy revision, providers and label.
  std::string lookup(std::string_view repo) const {
    auto r = enrollment_lookup(home(), repo);
    if (auto* e = std::get_if<ControlError>(&r)) return std::string(control_error_code_name(e->code)) + ": " + e->message;
    const auto& found = std::get<std::optional<EnrollmentRecord>>(r);
    if (!found) return "not enrolled";
    return found->repository + " " + std::to_string(found->repository_id) + " " + found->policy_revision + " " +
           fmt::format("{}", fmt::join(found->providers, ",")) + " " + found->label;
  }
};

TEST_F(EngineContext, EnrollmentLookupFoldsCaseAndNeedsIntakeAndAMatchingPolicy) {
  MaintenancePolicy acme = sample_policy();
  acme.repository = {7, "Acme/Widget"};
  enroll(acme);
  // Matching ignores case, but the result keeps the spelling stored in the policy.
  EXPECT_EQ(lookup("acme/widget"), "Acme/Widget 7 r1 claude,codex maintenance");
  EXPECT_EQ(lookup("Acme/Widget"), "Acme/Widget 7 r1 claude,codex maintenance");
  EXPECT_EQ(lookup("acme/widge"), "not enrolled");

  // Without an intake file the repository counts as not enrolled.
  enroll(sample_policy(), std::nullopt, /*with_intake=*/false);
  EXPECT_EQ(lookup("octo/app"), "not enrolled");

  MaintenancePolicy other = sample_policy();
  other.repository = {9, "other/repo"};
  // The directory name (`owner--name`) says mixed/up while the policy names other/repo. That
  // mismatch reads as not enrolled, not as an error.
  enroll(other, "mixed--up");
  EXPECT_EQ(lookup("mixed/up"), "not enrolled");

  // A policy that fails validation is reported as an internal error, unlike an absent enrollment.
  tmp_.write("home/maintenance/broken--one/policy.json", "{\"revision\": 1}");
  tmp_.write("home/maintenance/broken--one/intake.json", "{}");
  EXPECT_TRUE(lookup("broken/one").starts_with("internal: the enrollment policy of broken/one does not validate: "))
      << lookup("broken/one");
  EXPECT_EQ(lookup("nobody/here"), "not enrolled");
}

TEST_F(EngineContext, ProviderOrderMustNameThePolicysProviders) {
  EnrollmentRecord record;
  record.repository = "octo/app";
  record.providers = {"claude", "codex"};
  // An empty order or a subset of the policy's providers passes, which shows up as no error.
  EXPECT_FALSE(engine_provider_order_check({}, record));
  EXPECT_FALSE(engine_provider_order_check({"codex"}, record));
  // Only the first unknown provider, `goose`, is named; `x` is never reached. The message lists
  // the policy's providers.
  auto refused = engine_provider_order_check({"codex", "goose", "x"}, record);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "provider_order: goose is not in octo/app's policy (claude, codex)");
  // Provider names are compared case-sensitively, unlike repository names.
  EXPECT_TRUE(engine_provider_order_check({"Codex"}, record));

  // A string instead of an array yields no list. Non-string array elements are dropped.
  EXPECT_FALSE(engine_provider_order_arg({{"provider_order", "codex"}}));
  EXPECT_EQ(*engine_provider_order_arg({{"provider_order", Json::array()}}), std::vector<std::string>{});
  EXPECT_EQ(*engine_provider_order_arg({{"provider_order", {"codex", 3, "claude"}}}),
            (std::vector<std::string>{"codex", "claude"}));
}

TEST_F(EngineContext, OpeningForReadsCreatesNothing) {
  // On a fresh home, success returns an empty optional rather than a store, and no claims
  // directory is created.
  auto opened = engine_open_existing_job_store(paths_);
  ASSERT_EQ(opened.index(), 0u);
  EXPECT_FALSE(std::get<0>(opened).has_value());
  EXPECT_FALSE(std::filesystem::exists(home() / "maintenance-claims"));
}

TEST_F(EngineContext, GhRunnerReportsTheFirstVisibleErrorLine) {
  // The reported error is the first non-blank stderr line. The lines after it are dropped.
  gh_.answer(gh_call("issue view 1 *").stderr_text("\n  \nrepository not found\nmore\n").exit(1));
  // A failing `gh` with empty stderr gets the generic `gh failed`.
  gh_.answer(gh_call("issue view 2 *").exit(1));
  // A token-shaped string in stderr must not appear in the returned message.
  gh_.answer(gh_call("issue view 3 *").stderr_text("bad token ghp_" + std::string(36, 'a') + "\n").exit(1));
  gh_.answer(gh_call("issue view 4 *").hangs());
  gh_.answer(gh_call("issue view 5 *").stdout_text("{\"ok\":1}"));
  auto run = [&](int n) {
    auto r = run_gh(paths_, {"issue", "view", std::to_string(n), "--repo", "o/r"});
    // Index 0 holds stdout and is prefixed `out ` so it cannot be mistaken for an error message.
    return r.index() == 0 ? "out " + std::get<0>(r) : std::get<1>(r);
  };
  EXPECT_EQ(run(1), "repository not found");
  EXPECT_EQ(run(2), "gh failed");
  EXPECT_EQ(run(3).find("ghp_aaaa"), std::string::npos) << run(3);
  const uint64_t usual_limit = paths_.limits.gh_timeout_secs;
  // A one-second limit makes the hanging answer hit the timeout quickly.
  paths_.limits.gh_timeout_secs = 1;
  EXPECT_EQ(run(4), "gh timed out");
  // Back to the usual limit: on a busy machine the stand-in may take longer
  // than a second to answer even at once.
  paths_.limits.gh_timeout_secs = usual_limit;
  EXPECT_EQ(run(5), "out {\"ok\":1}");
  // A `gh` path that does not exist fails at start, reported with its own prefix.
  paths_.gh = tmp_ / "no-such-gh";
  EXPECT_TRUE(run(5).starts_with("gh could not start: ")) << run(5);
}

}  // namespace
}  // namespace qh::test

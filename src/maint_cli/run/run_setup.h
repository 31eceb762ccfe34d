#pragma once
// What `maint run` prepares before the job driver takes a job over: the
// steps it records itself, failing a job with a category, the private clone
// brought up to the base branch, and the provider lanes of the job's order.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "maintenance/job/run_context.h"
#include "maintenance/job_records.h"
#include "maintenance/job_store/job_lease.h"
#include "maintenance/maint_provider.h"
#include "maintenance/process/stop_signal.h"

namespace qh {

// Limits of the private clone's refresh.
inline constexpr uint64_t kCloneLimitSecs = 900;
inline constexpr uint64_t kFetchLimitSecs = 300;

// A real step with the two texts.
JobStep job_step_new(std::string name, JobStepStatus status, std::string detail);

// Moves the leased job to `failed` with the category's retry advice and
// action, the detail and the current time; nothing else of the job changes.
Status fail_job_with_category(JobStore& store, const JobLease& lease, FailureCategory category, std::string detail);

// Records the step as failed with the error's whole text and fails the job
// with `category` and that text; the step is recorded even when failing
// the job does not work, whose error is returned.
Status fail_admission_step(JobStore& store, const JobLease& lease, std::vector<JobStep>& log, std::string_view step,
                           FailureCategory category, const AppError& error);

// Brings the private clone at `checkout` to origin's `base`: cloned with
// `gh repo clone` when it has no `.git` directory (its parents created
// private), its git configuration saved beside the workspace lock right
// after; then, the configuration found unchanged, `git fetch origin <base>`
// (the only git call with the GitHub token), `checkout -f`, `reset --hard`
// and `clean -fd -e .quillhart`. Errors: the parent's creation; "could not
// clone the repository" around a start failure or time-out; "gh repo clone
// failed: {standard error}" (its lines as escape_control_chars_by_line shows
// them); the guard's refusal; the first git failure.
Status refresh_private_clone(const std::string& repo, const std::filesystem::path& checkout, const std::string& base,
                             const std::filesystem::path& data_home, const StopToken& stop);

// One lane per provider, in order, each with its agent's program when
// installed (a provider without one still gets a lane; its turns refuse).
std::vector<ProviderLane> build_job_provider_lanes(const std::filesystem::path& data_home,
                                                   const std::vector<MaintProvider>& order);

}  // namespace qh

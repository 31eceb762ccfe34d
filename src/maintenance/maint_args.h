#pragma once
// The argument records of `quillhart maint run|status|get|cancel|retry|events`.
// Optional fields carry no fallbacks: the maintenance command applies the
// policy and configuration values the help texts name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// `maint run`: turn labelled issues of an enrolled repository into jobs.
struct RunArgs {
  std::string repo;   // `owner/name` of an enrolled repository
  std::string label;  // the issue label that admits a job
  std::optional<uint64_t> issue;
  std::optional<std::string> job_id;  // run this existing job
  bool json = false;
  std::optional<std::filesystem::path> policy;
  std::optional<std::filesystem::path> intake;
  std::optional<std::filesystem::path> checkout;  // instead of a private clone
  bool allow_user_checkout = false;
  std::vector<std::string> provider_order;  // already split at ','; empty when not given
};

// `maint status`: one page of jobs, newest first.
struct StatusArgs {
  std::optional<std::string> repo;
  std::optional<std::string> state;  // any text; the job store knows the names
  uint64_t limit = 0;
  std::optional<std::string> cursor;  // `next_cursor` of the previous page
  bool json = false;
};

// `maint get` and `maint cancel`: one job by its id.
struct JobArgs {
  std::string job_id;  // `job-…`, not checked here
  bool json = false;
};

// `maint retry`: queue a job again.
struct RetryArgs {
  std::string job_id;
  std::vector<std::string> provider_order;
  bool json = false;
};

// `maint events`: a job's event history, oldest first.
struct EventsArgs {
  std::string job_id;
  uint64_t after = 0;  // event sequence number
  uint64_t limit = 0;
  bool json = false;
};

}  // namespace qh

#pragma once
// Automation definitions and their runs, as the automation store keeps them:
// the saved definition with its settings, the task revision an agent run
// works from, the GitHub watch with its observed events and poll state, and
// the record of one run. Every record owns its texts and lists; a run holds
// its own copies of the definition, the revision and the event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/agent_kind.h"
#include "task_store/task_revision.h"

namespace qh {

enum class GithubResource : uint8_t { Issue, PullRequest };
enum class GithubActivity : uint8_t { Opened, Updated };

struct GithubWatch {
  std::string remote;
  std::string repository;
  GithubResource resource = GithubResource::Issue;
  GithubActivity activity = GithubActivity::Opened;
  std::vector<std::string> labels;
};

struct GithubEvent {
  std::string key;
  std::string repository;
  GithubResource resource = GithubResource::Issue;
  GithubActivity activity = GithubActivity::Opened;
  uint64_t number = 0;
  std::string title;
  std::string body;
  bool body_truncated = false;
  std::string url;
  std::string author;
  std::vector<std::string> labels;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct CommandExecution {
  std::string program;
  std::vector<std::string> args;
};
struct AgentExecution {
  std::string revision_id;
};
using AutomationExecution = std::variant<CommandExecution, AgentExecution>;

struct IntervalTrigger {};
struct GithubTrigger {
  GithubWatch watch;
};
using AutomationTrigger = std::variant<IntervalTrigger, GithubTrigger>;

enum class ForkPolicy : uint8_t { InPlace, NewWorktree, NewBranch };
enum class ForkCleanup : uint8_t { AlwaysKeep, KeepOnFailure, AlwaysDelete };

// The readers give a missing policy as NewWorktree and a missing cleanup as
// AlwaysKeep, whatever a default-made value holds.
struct ForkSettings {
  ForkPolicy policy = ForkPolicy::InPlace;
  ForkCleanup cleanup = ForkCleanup::AlwaysKeep;
};

struct AutomationConfig {
  std::string name;
  AutomationExecution execution;
  std::string request;
  uint32_t interval_minutes = 0;
  int64_t first_run_at = 0;
  uint32_t timeout_minutes = 0;
  bool enabled = false;
  AutomationTrigger trigger;
  ForkSettings fork;
  std::vector<std::string> post_to;
};

struct Automation {
  std::string id;
  std::string workspace;
  int64_t version = 0;
  AutomationConfig config;
  int64_t next_run_at = 0;
  bool deleted = false;
};

// Why a run was queued; its text ("manual", "schedule", "github") is the
// run record's `trigger`.
enum class RunTriggerKind : uint8_t { Manual, Schedule, Github };

// The watch state of one automation with a GitHub trigger.
struct PollState {
  std::string automation_id;
  std::string generation;  // the current watch generation, a UUID
  int64_t activated_at = 0;
  int64_t cursor_at = 0;
  std::optional<int64_t> last_checked_at;
  std::optional<std::string> error;
  uint32_t failures = 0;
  uint32_t pending = 0;
  std::optional<std::string> etag;
  std::optional<std::string> etag_endpoint;
};

// The statuses of a run that is still to finish.
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";

struct AutomationRun {
  std::string id;
  Automation automation;
  std::optional<TaskRevision> revision;
  std::string trigger;
  int64_t scheduled_at = 0;
  uint64_t missed_count = 0;
  std::string status;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<int32_t> exit_code;
  std::optional<std::string> error;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  std::optional<std::string> base_head;
  std::string changes;
  bool changes_truncated = false;
  bool read = false;
  bool cancel_requested = false;
  std::optional<GithubEvent> trigger_event;
};

}  // namespace qh

#pragma once
// The failover policy: whether work moves on when an agent reaches its limit,
// in which order the other agents are tried, and whether busy ones are passed
// over. A global `policy.toml` in the data home, which the `policy` command
// writes, and an optional one in the project's `.quillhart/`, which only
// people write and which overrides the global one key by key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"
#include "base/result.h"
#include "policy/failover_mode.h"

namespace qh {

struct Policy {
  FailoverMode mode = FailoverMode::Suggest;
  std::vector<AgentKind> order{kAllAgents.begin(), kAllAgents.end()};
  bool skip_busy = true;

  bool operator==(const Policy&) const = default;
};

// A project file as read: each key may be absent.
struct PartialPolicy {
  std::optional<FailoverMode> mode;
  std::optional<std::vector<AgentKind>> order;
  std::optional<bool> skip_busy;

  bool operator==(const PartialPolicy&) const = default;
};

// `policy.toml` in the data home.
std::filesystem::path global_policy_path(const std::filesystem::path& data_home);
// `<project>/.quillhart/policy.toml`.
std::filesystem::path project_policy_path(const std::filesystem::path& project_dir);

// Keeps the first occurrence of each agent in the order, dropping repeats.
void dedupe_policy_order(Policy& policy);

// Reads one file's keys. Keys other than the three are ignored; a value of
// the wrong type or an unknown mode or agent name is an error (the cause
// behind "corrupt policy file at {}").
Result<PartialPolicy> parse_policy_text(std::string_view text, std::string_view source_name);

// The global policy with defaults for absent keys, the order as written
// (repeats kept); a missing file gives the defaults. Errors: "could not read
// {path}", "corrupt policy file at {path}", each with its cause.
Result<Policy> load_global_policy(const std::filesystem::path& path);

// The global policy with the project file's keys applied over it, the order
// without repeats. A broken global file fails even when the project file
// would override every key.
Result<Policy> load_effective_policy(const std::filesystem::path& data_home, const std::filesystem::path& project_dir);

// The file text: three lines, `mode = "..."`, `order = [...]`, `skip_busy = ...`.
std::string render_policy_toml(const Policy& policy);

// Replaces the global file (order without repeats) through a private
// `policy.<uuid>.tmp` beside it and a rename. Errors: "create policy
// directory", "write temporary policy file {tmp}", "install policy file {path}".
Status save_global_policy(const std::filesystem::path& data_home, const Policy& policy);

}  // namespace qh

#pragma once
// Checkpoints: short status files a running agent writes about its own
// session on request, shown in a later handoff only when they provably belong
// to that session and workspace and are recent.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_kind.h"
#include "base/result.h"

namespace qh {

// The first bytes of a checkpoint's marker line; the identity's JSON and
// " -->" follow.
inline constexpr std::string_view kCheckpointMarkerPrefix = "<!-- quillhart-checkpoint: ";
// How old a checkpoint may be and still be shown.
inline constexpr int64_t kCheckpointMaxAgeSecs = 7200;
// How much of a checkpoint file is shown.
inline constexpr size_t kCheckpointMaxBytes = 8192;

// Ties a checkpoint to one session of one agent in one workspace.
struct CheckpointIdentity {
  uint32_t version = 1;
  AgentKind provider = AgentKind::Claude;
  std::string session_id;
  std::filesystem::path workspace;

  // Workspaces compare component by component.
  bool operator==(const CheckpointIdentity& other) const;
};

// The identity the system builds: version 1, the session id exactly as
// given, the workspace with "~" expanded, made absolute and normalised
// lexically (symbolic links are not resolved).
CheckpointIdentity checkpoint_identity_new(const std::filesystem::path& workspace, AgentKind provider,
                                           std::string session_id);

// The stem of the session's checkpoint. Fails with "checkpoint requires an
// exact native session id" for a blank session id.
Result<std::string> checkpoint_identity_for_session(const std::filesystem::path& workspace,
                                                    AgentKind provider, std::string_view session_id);

// "{provider}-{sha256 of the identity's JSON}".
Result<std::string> checkpoint_file_stem(const CheckpointIdentity& id);
// ".quillhart/checkpoints/{stem}.md", relative to the workspace.
Result<std::filesystem::path> checkpoint_relative_path(const CheckpointIdentity& id);
// The compact JSON object {version, provider, session_id, workspace}.
Result<std::string> checkpoint_identity_to_json(const CheckpointIdentity& id);
// Reads that object (keys in any order) or a four-element array in the same
// order; a missing, repeated or unknown key, a version beyond 32 bits and an
// unknown agent are errors.
Result<CheckpointIdentity> checkpoint_identity_from_json(std::string_view text);

// The text that asks an agent to write its checkpoint.
Result<std::string> checkpoint_request_prompt(const CheckpointIdentity& id);

// The body of the checkpoint the source agent wrote for exactly this session
// and workspace within the last two hours, cut to fit 8192 bytes; nothing
// when there is none or it does not pass every check. Never fails.
std::optional<std::string> read_agent_checkpoint(const std::filesystem::path& project, AgentKind agent,
                                                 std::string_view session_id);

// When a checkpoint was last requested for a session.
struct CheckpointMark {
  float pct = 0;         // context-window use in per cent at the request
  uint64_t at_unix = 0;  // when, in Unix seconds
};
// Checkpoint stem to its last request.
using CheckpointState = std::map<std::string, CheckpointMark>;

// Reads `.quillhart/checkpoint-state.json` of the workspace; a missing or
// blank file is an empty state.
Result<CheckpointState> load_checkpoint_state(const std::filesystem::path& workspace);
// Replaces that file through a private temporary file and a rename (missing
// directories are created 0700; a failure leaves no temporary file). A
// percentage that is not a finite number is stored as the nearest finite
// value (NaN as 0), so the file always reads back.
Status save_checkpoint_state(const std::filesystem::path& workspace, const CheckpointState& state);

}  // namespace qh

#pragma once
// The remote Hermes lane: loading the SSH lane of hermes.toml for a run and
// checking, without connecting, that the lane and a local ssh client exist.

#include <filesystem>
#include <optional>

#include "adapters/hermes/hermes_config.h"
#include "base/result.h"
#include "provider_driver/capability_check.h"

namespace qh {

struct HermesLaneCheck {
  CapabilityCheck check;
  // Both present exactly when the check is ok.
  std::optional<std::filesystem::path> ssh_client;
  std::optional<std::filesystem::path> lane_dir;
};

// The valid SSH lane of `dir`/hermes.toml. Errors: the reader's own, "no
// Hermes SSH lane configured; run `quillhart hermes ssh --host ...`", or
// "Hermes SSH lane in hermes.toml is invalid ({}); fix it with `quillhart
// hermes ssh --host ...`".
Result<SshLane> load_hermes_ssh_lane(const std::filesystem::path& dir);

// Never fails; reads only the lane file and looks for ssh.
HermesLaneCheck verify_hermes_ssh_lane(const std::filesystem::path& dir);

}  // namespace qh

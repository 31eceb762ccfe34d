/*
 * Loads and checks the remote Hermes lane. load_hermes_ssh_lane reads hermes.toml from a directory
 * and accepts it only when it has an SSH lane that validate_ssh_lane passes.
 * verify_hermes_ssh_lane turns that result, plus a lookup of a local ssh client, into a
 * CapabilityCheck. A failure at either step becomes a refusal built by lane_refusal. Success fills
 * the check and records the client path and lane directory, and no connection is made at any
 * point.
 */
#include "provider_driver/hermes_lane.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "logging/logging.h"
#include "process_group/resolve_executable.h"

namespace qh {

namespace {

// Every refusal has the same shape: ok is false, the detail says no prompt was submitted, and the
// time is stamped now.
CapabilityCheck lane_refusal(std::string_view reason) {
  CapabilityCheck c;
  c.agent = AgentKind::Hermes;
  c.ok = false;
  c.detail = fmt::format("hermes cannot run this automation: {}. No model prompt was submitted.", reason);
  c.checked_at = rfc3339_utc_offset_now();
  return c;
}

}  // namespace

Result<SshLane> load_hermes_ssh_lane(const std::filesystem::path& dir) {
  QH_TRY_ASSIGN(config, load_hermes_config(dir / "hermes.toml"));
  // An absent config and a config without an SSH lane give the same error.
  if (!config || !config->ssh) {
    return AppError("no Hermes SSH lane configured; run `quillhart hermes ssh --host ...`");
  }
  if (auto valid = validate_ssh_lane(*config->ssh); !valid.ok()) {
    return AppError(fmt::format(
        "Hermes SSH lane in hermes.toml is invalid ({}); fix it with `quillhart hermes ssh --host ...`",
        valid.error().message()));
  }
  return *config->ssh;
}

HermesLaneCheck verify_hermes_ssh_lane(const std::filesystem::path& dir) {
  HermesLaneCheck result;
  auto lane = load_hermes_ssh_lane(dir);
  if (!lane.ok()) {
    // The full error string goes only to the debug log; the refusal shows just the message.
    log_record(LogLevel::Debug, fmt::format("Hermes lane check: {}", lane.error().to_string()));
    result.check = lane_refusal(lane.error().message());
    return result;
  }
  auto ssh = resolve_executable("ssh", {"/usr/bin/ssh"});
  // A missing client refuses even when the lane itself is valid.
  if (!ssh) {
    result.check = lane_refusal("no ssh client found on PATH");
    return result;
  }
  const std::string host(trim(lane->host));
  result.check.agent = AgentKind::Hermes;
  result.check.ok = true;
  result.check.version = fmt::format("ssh {}", host);
  result.check.detail = fmt::format(
      "hermes (ssh {}): the SSH lane in hermes.toml is valid. Runs execute `hermes chat -q` on {} over batch-mode "
      "SSH, which needs key or agent authentication and a known host key. This check reads only the lane file; the "
      "run is the first connection. Authentication and the remote Hermes install can still block execution; this "
      "check does not assess task completion.",
      host, host);
  result.check.checked_at = rfc3339_utc_offset_now();
  // ssh_client and lane_dir are set only on this path, so they are present exactly when check.ok
  // is true.
  result.ssh_client = ssh->path;
  result.lane_dir = dir;
  return result;
}

}  // namespace qh

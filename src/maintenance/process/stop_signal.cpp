/*
 * Turns a job's stop token into a stop reason, and a reason into an error carrying a Stopped
 * payload.
 */
#include "maintenance/process/stop_signal.h"

namespace qh {

AppError stopped_error(StopReason reason) {
  return AppError(reason == StopReason::Cancelled ? "the job was cancelled" : "the job ran past its deadline")
      .with_payload(Stopped{reason});
}

const Stopped* stopped_of(const AppError& error) { return error.payload<Stopped>(); }

std::optional<StopReason> stop_signal_reason(const StopToken& stop) {
  if (stop.cancelled()) return StopReason::Cancelled;
  // A token without a deadline never stops by time, and the deadline counts as reached at
  // equality.
  if (stop.deadline && std::chrono::steady_clock::now() >= *stop.deadline) return StopReason::Deadline;
  return std::nullopt;
}

}  // namespace qh

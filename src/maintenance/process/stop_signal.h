#pragma once
// How a maintenance job stops: its StopToken holds the job's own cancel flag
// (raised by another thread when the job store reports a cancellation
// request) and its deadline on the monotonic clock; the stop is carried as an
// error value whose reason the job driver recognises.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "process_group/child_run.h"

namespace qh {

enum class StopReason : uint8_t { Cancelled, Deadline };

// The payload of the error that ends a run early.
struct Stopped {
  StopReason reason = StopReason::Cancelled;
};

// "the job was cancelled" or "the job ran past its deadline", carrying Stopped.
AppError stopped_error(StopReason reason);
// The stop an error carries, or nullptr.
const Stopped* stopped_of(const AppError& error);

// The cancel flag first (it wins over the deadline), then the deadline once
// the monotonic clock has reached it; nothing while the job may go on.
std::optional<StopReason> stop_signal_reason(const StopToken& stop);

}  // namespace qh

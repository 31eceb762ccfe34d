#pragma once
// When a maintenance job must stop: its cancel flag (set by another thread
// when the job store reports a cancellation request) and its deadline on the
// monotonic clock. The stop is carried as an error value whose reason the
// job driver recognises.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "process_group/child_run.h"

namespace qh {

struct StopSignal {
  // Shared with the thread that sets it; read with acquire ordering.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // A fresh flag that is never set, and no deadline: for runs without a job.
  static StopSignal never() { return StopSignal{}; }
  bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
  void request_cancel() const { cancel->store(true, std::memory_order_release); }
  // The same flag and deadline for the child runner; valid while this
  // signal (or a copy sharing its flag) lives.
  StopToken token() const { return StopToken{cancel.get(), deadline}; }
};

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
std::optional<StopReason> stop_signal_reason(const StopSignal& stop);

}  // namespace qh

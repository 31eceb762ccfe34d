#pragma once

#include <cstdint>

namespace qh {

// The states of a maintenance job, in the order their stored indexes use.
enum class JobState : uint8_t {
  Queued,
  Admitted,
  Claimed,
  Preparing,
  Reproducing,
  Running,
  WaitingForProvider,
  LimitDetected,
  HandingOff,
  Resumed,
  Checking,
  EvidenceGenerating,
  OpeningPr,
  Completed,
  Failed,
  Cancelled,
  TimedOut,
  Blocked,
};

}  // namespace qh

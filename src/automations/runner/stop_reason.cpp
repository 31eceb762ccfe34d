/*
 * Maps how a capture ended to the status names stored in run records; a child that exited by
 * itself gets no name.
 */
#include "automations/runner/stop_reason.h"

namespace qh {

std::optional<std::string_view> capture_stop_name(CaptureStop stop) {
  switch (stop) {
    case CaptureStop::TimedOut: return "timedOut";
    case CaptureStop::OutputLimit: return "outputLimit";
    case CaptureStop::Cancelled: return "cancelled";
    case CaptureStop::Exited: break;
  }
  return std::nullopt;
}

}  // namespace qh
